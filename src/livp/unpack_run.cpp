#include "livp/unpack_run.h"

#include "livp/unpack.h"

#include <memory>

namespace chenglan {

RunTexts livp_run_texts() {
    return {
        .empty_list = "请先添加 .LIVP 文件或文件夹。",
        .no_items = "未发现可处理的 LIVP 文件。",
        .start_status = "开始解包：{total} 个文件 / {workers} 线程",
        .first_log_line = "并发数量：{workers}；待解包：{total} 个 LIVP",
        .success_line = "完成：{name}",
        .all_done = "全部解包完成。",
        .report_file = "livp_errors.txt",
        .failure_keeps_out_path = false,
        .processors_busy = "其他程序正占用处理器，解包较慢",
    };
}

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
