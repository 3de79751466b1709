// A LIVP run as the runner takes it, built the same way by the window and the command line.
#pragma once

#include "base/job_runner.h"
#include "livp/unpack_settings.h"

#include <mutex>
#include <string>
#include <vector>

namespace chenglan {

// What an unpacking run says: its messages, log lines and the name of its error report.
RunTexts livp_run_texts();

// The captured archives (the work list, in list order) bound to the unpacking of one archive under
// `output_lock`, which must outlive the run.
RunJob make_unpack_job(std::vector<std::string> archives, UnpackSettings settings, std::mutex& output_lock);

} // namespace chenglan
