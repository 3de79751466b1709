#include "convert/conversion_run.h"

#include "convert/convert_one.h"

#include <memory>

namespace chenglan {

RunJob make_conversion_job(std::vector<std::string> task_items, ConversionSettings settings,
                           OutputPlanner& planner, ImageFilter keep) {
    auto captured = std::make_shared<const ConversionSettings>(std::move(settings));
    auto items = std::make_shared<const std::vector<std::string>>(std::move(task_items));
    RunJob job;
    job.out_dir = captured->out_dir;
    job.workers = captured->workers;
    std::string upper = captured->fmt;
    for (char& c : upper) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    job.fields = {{"FMT", upper}};
    job.prepare = [captured, items, &planner, keep = std::move(keep)](const std::atomic<bool>& stop) {
        return prepare_conversion(*items, *captured, stop, planner, keep);
    };
    job.process = [captured, &planner](const WorkItem& item, const std::atomic<bool>& stop) {
        // A name taken after planning (by another run or program) gives way to the next one the run has
        // not reserved.
        ItemResult result =
            convert_one_file(item.in_file, item.out_path, *captured, stop,
                             [&planner](const std::string& taken) { return planner.next_free_after(taken); });
        if (result.ok && !result.out_path.empty()) {
            result.written = {result.out_path};
        }
        return result;
    };
    return job;
}

} // namespace chenglan
