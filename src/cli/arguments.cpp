/*
 * Turns a command's words into options and paths, checks typed values against option specs, and
 * builds the help text. An OptionSet says which names exist; parse_arguments sorts the words by
 * it, and the later readers look the results up by long name and check them. Convert's option
 * list, its typed readers and its help section walk the same option tables, so an option added to
 * a table is accepted, read and explained together. Bad input ends in a UsageError; nothing here
 * prints or exits.
 */
#include "cli/arguments.h"

#include "base/job_runner.h"
#include "base/numbers.h"
#include "convert/format_table.h"
#include "convert/formats.h"
#include "convert/general_options.h"
#include "livp/unpack_settings.h"

#include <glib.h>

#include <algorithm>
#include <climits>

namespace chenglan::cli {

namespace {

// Shared by both commands, so -f is rewritten for livp too; there --format is in no list and the
// word is refused as an unknown option.
const std::map<std::string, std::string> COMMON_ALIASES{
    {"-o", "--out"}, {"-j", "--workers"}, {"-f", "--format"}, {"-q", "--quiet"}};
const std::vector<std::string> COMMON_VALUE_OPTIONS{"--out", "--workers", "--files-from", "--shard"};
const std::vector<std::string> COMMON_FLAGS{"--keep-dates", "--null",  "--dry-run",
                                            "--json",       "--quiet", "--background"};

OptionSet with_common(std::vector<std::string> values, std::vector<std::string> flags) {
    values.insert(values.end(), COMMON_VALUE_OPTIONS.begin(), COMMON_VALUE_OPTIONS.end());
    flags.insert(flags.end(), COMMON_FLAGS.begin(), COMMON_FLAGS.end());
    return {COMMON_ALIASES, std::move(values), std::move(flags)};
}

// Every flag of the format table once (two formats may share a flag's spelling only if they mean it
// alike), with the option it stands for.
std::vector<const OptionSpec*> table_options() {
    // The entries point into the format table rather than copy it, so they are good only while the
    // table's storage lasts.
    std::vector<const OptionSpec*> out;
    for (const FormatSpec& format : format_table()) {
        for (const OptionSpec& option : format.options) {
            // Compared by the flag's spelling alone: the first format with a flag supplies its
            // kind and help, and later ones are passed over.
            if (std::none_of(out.begin(), out.end(),
                             [&](const OptionSpec* o) { return o->flag == option.flag; })) {
                out.push_back(&option);
            }
        }
    }
    return out;
}

// Columns of the help: an entry's description starts at column 28 (a Chinese character takes two); an
// entry too long for that is followed by three spaces.
std::string help_entry(const std::string& left, const std::string& description) {
    std::string line = "  " + left;
    long columns = 0;
    // Steps by whole characters, which needs valid UTF-8, and looks at each lead byte: below 0x80
    // is ASCII and one column wide, the rest count two.
    for (const char* p = line.c_str(); *p != '\0'; p = g_utf8_next_char(p)) {
        columns += static_cast<unsigned char>(*p) < 0x80 ? 1 : 2;
    }
    // The two leading spaces are in the count. "-f, --format 格式" gives 2 + 13 + 4 = 19 columns and
    // so 9 spaces; from 26 columns on, the fixed three keep the two parts apart.
    line += columns <= 25 ? std::string(static_cast<std::size_t>(28 - columns), ' ') : std::string(3, ' ');
    return line + description + "\n";
}

std::string option_help(const OptionSpec& spec) {
    std::string left(spec.flag);
    std::string description(spec.help);
    switch (spec.kind) {
    case OptionKind::INTEGER:
        if (spec.size_in_kb) {
            left += " 大小";
            description += "，如 200K、1.5M 或字节数（默认 0）";
            break;
        }
        left += " N";
        // INT_MAX stands for no upper limit. With min 1, max 100 and default 95 this adds
        // "，1–100（默认 95）"; with max INT_MAX the range reads "1 起".
        description += "，" + std::to_string(spec.min) +
                       (spec.max == INT_MAX ? " 起" : "–" + std::to_string(spec.max)) + "（默认 " +
                       std::to_string(spec.default_value) + "）";
        break;
    case OptionKind::CHOICE: {
        std::string names;
        for (const OptionChoice& choice : spec.choices) {
            if (!names.empty()) {
                names += '|';
            }
            names += choice.cli;
        }
        left += " " + names;
        // For a choice, default_value is an index into choices, so it must lie within that list.
        description +=
            "（默认 " + std::string(spec.choices[static_cast<std::size_t>(spec.default_value)].cli) + "）";
        break;
    }
    case OptionKind::SIZES:
        left += " 文本";
        description += "（默认 " + std::string(spec.default_text) + "）";
        break;
    case OptionKind::TEXT:
        left += " 文本";
        break;
    case OptionKind::BOOLEAN:
        break;
    }
    return help_entry(left, description);
}

} // namespace

// Expects the long name: parse_arguments stores options after resolving aliases, so asking for
// "-q" finds nothing.
bool Arguments::flag(const std::string& name) const {
    return std::find(flags.begin(), flags.end(), name) != flags.end();
}

// nullopt means the option was not given; one given as "--out=" comes back as an empty string.
std::optional<std::string> Arguments::value(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Sorts each word into paths, valued options or flags in one pass. Only names are checked here;
// values are kept as typed for the readers below.
Arguments parse_arguments(const std::vector<std::string>& args, const OptionSet& options) {
    const auto& aliases = options.aliases;
    const auto& value_options = options.value_options;
    const auto& flag_options = options.flags;
    auto takes_value = [&](const std::string& name) {
        return std::find(value_options.begin(), value_options.end(), name) != value_options.end();
    };
    auto is_flag = [&](const std::string& name) {
        return std::find(flag_options.begin(), flag_options.end(), name) != flag_options.end();
    };
    Arguments out;
    bool only_paths = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        // A lone "-" and an empty word count as paths, and after "--" so does everything, whatever
        // it begins with.
        if (only_paths || arg.empty() || arg[0] != '-' || arg == "-") {
            out.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            only_paths = true;
            continue;
        }
        std::optional<std::string> inline_value;
        // Only long options split at "=", and at the first one: "--out=a=b" gives --out the value
        // "a=b". The value is taken before arg is cut down to the name.
        if (std::size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        if (auto alias = aliases.find(arg); alias != aliases.end()) {
            arg = alias->second;
        }
        if (takes_value(arg)) {
            if (!inline_value) {
                if (i + 1 >= args.size()) {
                    throw UsageError("选项 " + arg + " 需要一个值。");
                }
                // The next word is taken whatever it looks like, so "--out -x" names a folder
                // "-x"; advancing i keeps it from being read again as an option.
                inline_value = args[++i];
            }
            // A repeated option keeps its last value.
            out.values[arg] = *inline_value;
        } else if (is_flag(arg) && !inline_value) {
            // A flag written with "=value" falls through to the error below.
            out.flags.push_back(arg);
        } else {
            throw UsageError("未知选项：" + args[i]);
        }
    }
    return out;
}

OptionSet convert_options() {
    std::vector<std::string> values{"--format", std::string(RESIZE_LONGER_OPTION.flag)};
    std::vector<std::string> flags{"--preserve-tree", "--no-metadata", "--no-white-background"};
    // The option's kind picks the list its flag goes into: BOOLEAN takes no value, the other kinds
    // do.
    for (const OptionSpec& option : general_options()) {
        (option.kind == OptionKind::BOOLEAN ? flags : values).emplace_back(option.flag);
    }
    for (const OptionSpec* option : table_options()) {
        (option->kind == OptionKind::BOOLEAN ? flags : values).emplace_back(option->flag);
    }
    return with_common(std::move(values), std::move(flags));
}

OptionSet livp_options() {
    return with_common({std::string(COVER_LONGER_OPTION.flag), std::string(COVER_QUALITY_OPTION.flag)},
                       {"--no-cover"});
}

// Only std::invalid_argument becomes a usage error, with its text unchanged; other exceptions pass
// through.
OptionValue checked_value(const OptionSpec& spec, const std::string& text) {
    try {
        return parse_argument(spec, text);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

FormatOptions format_options_from(const Arguments& args, std::string_view fmt) {
    // Every format's values are checked, so that a typing error is caught whatever format was chosen.
    FormatOptions chosen;
    for (const FormatSpec& format : format_table()) {
        FormatOptions options(format.options);
        for (const OptionSpec& option : format.options) {
            const std::string flag(option.flag);
            if (option.kind == OptionKind::BOOLEAN) {
                if (args.flag(flag)) {
                    // A flag means the opposite of the default: with default_value 0 it sets true,
                    // with 1 it sets false, which is how a "--no-..." flag works.
                    options.set(option.name, option.default_value == 0);
                }
            } else if (std::optional<std::string> text = args.value(flag)) {
                options.set(option.name, checked_value(option, *text));
            }
        }
        if (format.key == fmt) {
            chosen = std::move(options);
        }
    }
    // Still default-constructed when no format has the key fmt.
    return chosen;
}

// Unlike format_options_from, this does not start from the specs' defaults: only options that were
// typed are set.
FormatOptions general_options_from(const Arguments& args) {
    FormatOptions given;
    for (const OptionSpec& option : general_options()) {
        if (option.kind == OptionKind::BOOLEAN) {
            if (args.flag(std::string(option.flag))) {
                given.set(option.name, option.default_value == 0);
            }
        } else if (std::optional<std::string> text = args.value(std::string(option.flag))) {
            given.set(option.name, checked_value(option, *text));
        }
    }
    return given;
}

// Needs a spec whose values parse to int: std::get throws for a value of another type.
int integer_option(const Arguments& args, const OptionSpec& spec) {
    std::optional<std::string> text = args.value(std::string(spec.flag));
    return text ? std::get<int>(checked_value(spec, *text)) : spec.default_value;
}

int workers_option(const Arguments& args) {
    std::string choice = args.value("--workers").value_or("auto");
    // A Workers without a count resolves to the recommendation: 16 processors give 8, an unknown
    // number gives 4.
    if (choice == "auto") {
        return Workers{}.resolve();
    }
    std::optional<long long> count = parse_whole_number(choice);
    // Compared as long long, before the cast to int, so a huge number is refused rather than
    // narrowed; the clamp in resolve then has nothing left to change.
    if (!count || *count < 1 || *count > MAX_WORKERS) {
        throw UsageError("--workers 应为 auto 或 1 到 " + std::to_string(MAX_WORKERS) + " 之间的整数：" +
                         choice);
    }
    return Workers{static_cast<int>(*count)}.resolve();
}

namespace {

// The sections of the help, each ending in a line break; a command's help is the sections it has.
constexpr const char* USAGE_CONVERT =
    "  chenglan-cli convert [选项] 路径...   把图片（或文件夹中的所有图片）转换为指定格式\n";
constexpr const char* USAGE_LIVP = "  chenglan-cli livp [选项] 路径...      "
                                   "解包 LIVP 实况照片和动态照片（或文件夹中的所有 .livp 与动态照片）\n";
constexpr const char* USAGE_FORMATS = "  chenglan-cli formats                  列出本机可输出的格式\n";

// Fixed text: the 32 in it repeats MAX_WORKERS and the options repeat the COMMON_ lists, so a
// change there has to be made here too.
constexpr const char* COMMON_SECTION = R"(通用选项：
  -o, --out 目录            输出目录（默认与窗口中建议的相同）
  -j, --workers auto|N      并发数量：auto（即“自动推荐”）或 1 到 32（默认 auto）
  --keep-dates              保留文件时间：输出沿用输入的修改时间（LIVP：视频和图片用其条目的，封面用压缩包的）
  --files-from 文件         另从文件读入路径，每行一个（- 表示标准输入），与参数中的路径一样收录
  --null                    --files-from 的路径以 NUL 字符分隔（配合 find -print0），路径中可以有换行
  --dry-run                 试运行：照常规划，列出每个输入将得到的输出名，不写任何文件也不建目录
  --json                    标准输出改为 JSON Lines：每个处理完的文件一个对象，最后是汇总对象
  -q, --quiet               只输出最后的状态行；失败的文件仍写入错误报告，并逐条写到标准错误
  --shard K/N               只处理分给第 K 份的文件（共 N 份，K 从 0 数起），让 N 个进程不经协调分担一批
  --background              后台运行：处理线程的优先级低于其他程序（与窗口中的相同），但从不停下
  --                        其后的参数都是路径（路径以 - 开头时用）
  -h, --help                只列出这个命令的用法和选项
)";

constexpr const char* JSON_AND_SHARD_SECTIONS =
    R"(JSON 输出：每行一个对象，type 为 item（一个处理完的文件）或 summary（最后的汇总）。
  item 的字段               input, output, outputs, status, message, bytes_in, bytes_out, ms
  有大小限制时              另有 quality（所用质量）；缩小了的图片还有 width, height（输出尺寸）
  status                    done 完成，failed 失败，skipped 跳过；试运行时为 planned
  output                    转换写出的文件（没有写出时和 livp 为 null）；outputs 列出本项写出的全部文件
  summary 的字段            command, dry_run, total, done, failed, skipped, planned, missing, bytes_in, bytes_out, ms, workers, shard, stopped, message, exit_status, error_report
  不是 UTF-8 的路径         字段中无效的字节换成 U+FFFD，另有名为原字段加 _base64 的字段（如 input_base64）以 Base64（RFC 4648）给出原始字节

分片：--shard K/N 把一批文件分成 N 份，本进程只处理第 K 份。
  怎样分                    文件相对于其所在输入项的路径（输入项本身是文件时取其文件名）的 64 位 FNV-1a 哈希，除以 N 余 K 的归第 K 份
  用法                      N 个进程给相同的输入项、相同的输出目录，K 分别为 0 到 N-1；各份互不重叠，合起来正好是整批
  错误报告                  每份一个，如 convert_errors.shard-K-of-N.txt 和 livp_errors.shard-K-of-N.txt
  重名                      写出时从不覆盖：两份在同一个名字上相遇时，后写的一份取“ (n)”名
  没有分到文件的份          以 0 退出
)";

constexpr const char* PRIORITY_SECTION =
    R"(优先级：命令行按启动时的优先级运行，与同级的其他程序平分处理器。要让它让着其他程序，可加 --background，或用 nice 启动。
  nice -n 10 chenglan-cli …   整个程序低于其他程序，仍一直在处理
  chrt -i 0 chenglan-cli …    只在处理器空闲时运行：旁边有任何忙碌的程序时会完全停住
  处理变慢时                其他程序占住处理器、几秒没有文件处理完时，终端上的进度条后会注明
)";

constexpr const char* EXIT_SECTION =
    "退出状态：0 全部完成；1 有失败、找不到的输入或没有可处理的文件；2 用法错误或无法开始；130 被中断。"
    "试运行的退出状态与正式运行开始时相同。\n";

// The resize option goes through help_entry, so its line shows only the spec's help text, without
// the range and default that option_help adds.
std::string convert_section() {
    std::string text =
        "convert 选项：\n" + help_entry("-f, --format 格式", "输出格式（默认 jpg，见 formats）") +
        help_entry(std::string(RESIZE_LONGER_OPTION.flag) + " N", std::string(RESIZE_LONGER_OPTION.help)) +
        help_entry("--preserve-tree", "保留子目录结构") + help_entry("--no-metadata", "不保留元数据") +
        help_entry("--no-white-background", "透明区域不转白底");
    for (const OptionSpec& option : general_options()) {
        text += option_help(option);
    }
    for (const OptionSpec* option : table_options()) {
        text += option_help(*option);
    }
    return text;
}

std::string livp_section() {
    return "livp 选项：\n" + help_entry("--no-cover", "不导出封面 JPG") + option_help(COVER_LONGER_OPTION) +
           option_help(COVER_QUALITY_OPTION);
}

} // namespace

std::string help_text() {
    return std::string("用法：\n") + USAGE_CONVERT + USAGE_LIVP + USAGE_FORMATS +
           "  chenglan-cli 命令 --help              只列出该命令的用法和选项\n"
           "  chenglan-cli --help | --version\n\n" +
           COMMON_SECTION + "\n" + convert_section() + "\n" + livp_section() + "\n" +
           JSON_AND_SHARD_SECTIONS + "\n" + PRIORITY_SECTION + "\n" + EXIT_SECTION;
}

std::optional<std::string> command_help_text(std::string_view command) {
    if (command == "convert") {
        return std::string("用法：\n") + USAGE_CONVERT + "\n" + COMMON_SECTION + "\n" + convert_section() +
               "\n" + JSON_AND_SHARD_SECTIONS + "\n" + PRIORITY_SECTION + "\n" + EXIT_SECTION;
    }
    if (command == "livp") {
        return std::string("用法：\n") + USAGE_LIVP + "\n" + COMMON_SECTION + "\n" + livp_section() + "\n" +
               JSON_AND_SHARD_SECTIONS + "\n" + PRIORITY_SECTION + "\n" + EXIT_SECTION;
    }
    if (command == "formats") {
        return std::string("用法：\n") + USAGE_FORMATS +
               "\n每行一个格式：格式键（即 convert -f 的值）和名称，以制表符分隔。不接受其他参数。\n\n"
               "退出状态：0；参数有误时为 2。\n";
    }
    return std::nullopt;
}

// Looks at the bare words without parsing them, so a mistyped option beside --help raises no error
// here. Words after "--" are paths, even one spelled "-h".
bool asks_for_help(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (arg == "--") {
            return false;
        }
        if (arg == "--help" || arg == "-h") {
            return true;
        }
    }
    return false;
}

} // namespace chenglan::cli
