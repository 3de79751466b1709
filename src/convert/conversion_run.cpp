#include "convert/conversion_run.h"

#include "base/numbers.h"
#include "base/text.h"
#include "convert/convert_one.h"

#include <memory>

namespace chenglan {

RunTexts converter_run_texts() {
    return {
        .empty_list = "请先添加文件或文件夹。",
        .no_items = "未发现可处理的图片文件。",
        .start_status = "开始处理：{total} 个文件 / {workers} 线程",
        .first_log_line = "输出格式：{FMT}；并发数量：{workers}；待处理：{total} 个文件",
        .success_line = "完成：{name} → {out_name}",
        .all_done = "全部转换完成。",
        .report_file = "convert_errors.txt",
        .failure_keeps_out_path = true,
        .processors_busy = "其他程序正占用处理器，转换较慢",
    };
}

std::string conversion_totals_text(std::uint64_t bytes_in, std::uint64_t bytes_out) {
    return "共 " + byte_size_text(bytes_in) + " → " + byte_size_text(bytes_out);
}

RunJob make_conversion_job(std::vector<std::string> task_items, ConversionSettings settings,
                           OutputPlanner& planner, ImageFilter keep) {
    auto captured = std::make_shared<const ConversionSettings>(std::move(settings));
    auto items = std::make_shared<const std::vector<std::string>>(std::move(task_items));
    RunJob job;
    job.out_dir = captured->out_dir;
    job.workers = captured->workers;
    job.fields = {{"FMT", ascii_upper(captured->fmt)}};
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
