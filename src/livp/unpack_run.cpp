#include "livp/unpack_run.h"

#include "livp/unpack.h"

#include <memory>

namespace chenglan {

RunJob make_unpack_job(std::vector<std::string> archives, UnpackSettings settings, std::mutex& output_lock) {
    auto captured = std::make_shared<const UnpackSettings>(std::move(settings));
    auto items = std::make_shared<const std::vector<std::string>>(std::move(archives));
    RunJob job;
    job.out_dir = captured->out_dir;
    job.workers = captured->workers;
    job.prepare = [items](const std::atomic<bool>&) {
        std::vector<WorkItem> work;
        work.reserve(items->size());
        for (const std::string& archive : *items) {
            work.push_back({archive, {}});
        }
        return work;
    };
    // Free names found in the output folders during this run, so that many files of one name cost one
    // test each; used only under the output lock.
    auto names = std::make_shared<FreeNames>();
    job.process = [captured, names, &output_lock](const WorkItem& item, const std::atomic<bool>& stop) {
        return unpack_one_file(item.in_file, *captured, stop, output_lock, names.get());
    };
    return job;
}

} // namespace chenglan
