// A conversion run as the runner takes it, built the same way by the window and the command line.
#pragma once

#include "base/job_runner.h"
#include "convert/planning.h"

#include <cstdint>
#include <string>
#include <vector>

namespace chenglan {

// What a conversion run says: its messages, log lines and the name of its error report.
RunTexts converter_run_texts();

// What a run's converted files came to, added after its end text: "共 1.24 GB → 186 MB".
std::string conversion_totals_text(std::uint64_t bytes_in, std::uint64_t bytes_out);

// The captured list and settings bound to the preparation (enumeration and planning with `planner`, which
// must outlive the run, of the images `keep` accepts: all when it is empty) and to the conversion of one
// file. A successful result lists its output in `written`.
RunJob make_conversion_job(std::vector<std::string> task_items, ConversionSettings settings,
                           OutputPlanner& planner, ImageFilter keep = {});

} // namespace chenglan
