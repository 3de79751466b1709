#include "image_input/svg_renderers.h"

#include "base/fs_utils.h"
#include "base/job_runner.h"
#include "base/job_types.h"
#include "base/leftovers.h"
#include "base/process.h"
#include "base/text.h"
#include "image_input/image_open.h"
#include "image_input/svg_internal.h"
#include "image_input/svg_librsvg.h"
#include "image_input/svg_limits.h"
#include "image_input/svg_payload.h"
#include "image_input/svg_references.h"
#include "image_input/svg_viewbox.h"
#include "image_input/svg_xml.h"
#include "image_input/svgz.h"
#include "imaging/capabilities.h"
#include "imaging/gobject_ptr.h"
#include "imaging/vips_call.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace chenglan {

namespace {

vips::VOption* sequential() {
    return vips::VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL);
}

// How much larger than asked a renderer that draws physical units at `ppi` per inch (a point as
// `per_point` pixels, when given) must be told to draw a document so that it comes out at the size that
// 96 per inch gives.
double size_correction(std::string_view document, double ppi, double per_point) {
    const std::optional<SvgDeclaredSize> wanted = svg_declared_size(document, SVG_PIXELS_PER_INCH);
    const std::optional<SvgDeclaredSize> drawn = svg_declared_size(document, ppi, per_point);
    if (!wanted || !drawn) {
        return 1.0;
    }
    if (drawn->width > 0 && wanted->width > 0 && std::isfinite(wanted->width)) {
        return wanted->width / drawn->width;
    }
    if (drawn->height > 0 && wanted->height > 0 && std::isfinite(wanted->height)) {
        return wanted->height / drawn->height;
    }
    return 1.0;
}

// A number for a program's argument, without trailing zeros.
std::string argument_number(double value) {
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return ec == std::errc() ? std::string(buffer.data(), end) : "1";
}

// A path that an outside program cannot take for an option: absolute (so "-x.svg" becomes "/dir/-x.svg").
std::string absolute_input(const std::string& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(fs_path(path), ec);
    return ec ? path : utf8_path(abs);
}

// Address space each outside program may map. rsvg-convert and ImageMagick draw a 16000×16000 canvas within
// 2 GiB; Inkscape is a whole application and starts with more mapped.
constexpr std::uint64_t RENDERER_MEMORY_LIMIT = std::uint64_t{2} << 30;
constexpr std::uint64_t INKSCAPE_MEMORY_LIMIT = std::uint64_t{4} << 30;

struct OutsideProgram {
    std::vector<const char*> names; // looked up in order
    const char* not_found;
    const char* default_failure;
    std::vector<std::string> (*arguments)(const std::string& input, const std::string& output, double scale);
    std::uint64_t memory_limit;
    // Readies one run in the program's private folder: what it may read, where it works. Throws to refuse
    // the document.
    void (*prepare)(const std::string& input, const std::string& folder, ProcessOptions& options);
    // How much larger than asked the program must be told to draw a document so that it comes out at the
    // size the others give; nullptr: as asked.
    double (*size_correction)(const std::string& input) = nullptr;
};

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty() || from == to) {
        return text;
    }
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string folder_of(const std::string& input) {
    return utf8_path(fs_path(input).parent_path());
}

void copy_linked_files(std::string_view svg_bytes, const std::string& from_folder,
                       const std::string& to_folder);

vips::VImage run_outside_renderer(const OutsideProgram& outside, const std::string& path,
                                  const SvgRenderOptions& render) {
    std::optional<std::string> program;
    for (const char* name : outside.names) {
        if ((program = find_program(name))) {
            break;
        }
    }
    if (!program) {
        throw ItemError(outside.not_found);
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        render.deadline - std::chrono::steady_clock::now());
    if (remaining <= std::chrono::milliseconds(0)) {
        throw ItemError(std::string(outside.default_failure) + "（外部程序已共用时 " +
                        std::to_string(OUTSIDE_PROGRAMS_TIME_BUDGET.count()) + " 秒，未再运行）");
    }
    TempDir folder("svg2png_");
    std::string input = absolute_input(path);
    if (render.payload != nullptr) {
        // What the file holds is not itself a drawing the program can read: it gets the drawing alone,
        // with the files it names beside it.
        const std::string drawing = utf8_path(fs_path(folder.path()) / "drawing.svg");
        write_file_atomic(drawing, *render.payload);
        copy_linked_files(*render.payload, folder_of(input), folder.path());
        input = drawing;
    }
    const std::string output = utf8_path(fs_path(folder.path()) / "out.png");
    ProcessOptions options;
    options.memory_limit = outside.memory_limit;
    options.time_limit = std::min(options.time_limit, remaining);
    if (outside.prepare != nullptr) {
        outside.prepare(input, folder.path(), options);
    }
    double scale = render.scale;
    if (outside.size_correction != nullptr) {
        scale *= outside.size_correction(input);
    }
    ProcessResult run = run_program(*program, outside.arguments(input, output, scale), options);
    if (!run.started) {
        throw ItemError(run.error.empty() ? outside.default_failure : run.error);
    }
    if (run.timed_out) {
        throw ItemError(std::string(outside.default_failure) + "（运行超过 " +
                        std::to_string(options.time_limit.count() / 1000) + " 秒，已终止）");
    }
    if (run.exit_status != 0 || !is_regular_file(output)) {
        std::string text = !run.err.empty() ? run.err : !run.out.empty() ? run.out : std::string();
        // The program names what it was given; a drawing written for it stands for the file.
        text = replace_all(replace_all(text, input, absolute_input(path)), folder.path() + "/", "");
        throw ItemError(text.empty() ? std::string(outside.default_failure) : std::string(trim_blanks(text)));
    }
    // Held in memory or in the image library's own temporary file before the folder goes.
    return vips_call([&] {
        auto open = [&output](vips::VOption* options) {
            return vips::VImage::new_from_file(output.c_str(),
                                               options->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
        };
        return hold_as_rgba(open(vips::VImage::option()), [&open] { return open(sequential()); });
    });
}

std::vector<std::string> inkscape_arguments(const std::string& input, const std::string& output,
                                            double scale) {
    return {input, "--export-type=png", "--export-dpi=" + argument_number(SVG_PIXELS_PER_INCH * scale),
            "--export-filename=" + output};
}

// Inkscape reads whatever file a drawing names, anywhere on the machine. A drawing that names a file outside
// its own folder is not given to it, so that no renderer can copy a private picture into an output.
void prepare_inkscape(const std::string& input, const std::string&, ProcessOptions&) {
    for (const std::string& ref : svg_file_references(read_file_bytes(input))) {
        if (!reference_stays_in_folder(ref)) {
            throw ItemError("文档引用了所在文件夹以外的文件（" + ref + "），为安全起见未交给 Inkscape。");
        }
    }
}

std::vector<std::string> rsvg_arguments(const std::string& input, const std::string& output, double scale) {
    const std::string dpi = argument_number(SVG_PIXELS_PER_INCH);
    std::vector<std::string> arguments{input, "-d", dpi, "-p", dpi};
    if (scale != 1.0) {
        arguments.insert(arguments.end(), {"-z", argument_number(scale)});
    }
    arguments.insert(arguments.end(), {"-o", output});
    return arguments;
}

// An explicit input format, so that a name such as "msl:x.svg" or "text:x.svg" is read as an SVG file. Its
// density scales the whole drawing: 96 is its own size. Without a transparent background it lays an
// empty drawing on opaque white, which would pass for a picture.
std::vector<std::string> magick_arguments(const std::string& input, const std::string& output, double scale) {
    return {"-background",
            "none",
            "-density",
            argument_number(SVG_PIXELS_PER_INCH * scale),
            (ends_with_ascii_ci(input, ".svgz") ? "svgz:" : "svg:") + input,
            "PNG32:" + output};
}

// A folder as an ImageMagick path pattern: its own wildcard characters (which it cannot escape) match
// themselves as "?" does, and the text is safe inside an XML attribute.
std::string magick_folder_pattern(const std::string& folder) {
    std::string out;
    for (char c : folder) {
        switch (c) {
        case '*':
        case '?':
        case '[':
        case ']':
        case '{':
        case '}':
        case '\\':
            out += '?';
            break;
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out + "/*";
}

// ImageMagick reads the files a drawing names itself, by any path. Its policy, read from the folder that
// MAGICK_CONFIGURE_PATH names, lets it read only names relative to the drawing's folder (its working folder)
// and files in that folder, and write only in its own private folder; names with a ".." step, list files
// ("@…") and the readers that take a file's text are refused. Its temporary files go into the private folder
// too, which is removed after the run.
void prepare_magick(const std::string& input, const std::string& folder, ProcessOptions& options) {
    const std::string config = utf8_path(fs_path(folder) / "config");
    const std::string temporary = utf8_path(fs_path(folder) / "tmp");
    std::filesystem::create_directories(fs_path(config));
    std::filesystem::create_directories(fs_path(temporary));
    const std::string drawing_folder = folder_of(input);
    std::vector<std::string> readable{drawing_folder};
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(fs_path(drawing_folder), ec);
    if (!ec && utf8_path(canonical) != drawing_folder) {
        readable.push_back(utf8_path(canonical));
    }
    std::string policy = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<policymap>\n"
                         "  <policy domain=\"path\" rights=\"read\" pattern=\"*\"/>\n"
                         "  <policy domain=\"path\" rights=\"none\" pattern=\"/*\"/>\n";
    for (const std::string& dir : readable) {
        policy +=
            "  <policy domain=\"path\" rights=\"read\" pattern=\"" + magick_folder_pattern(dir) + "\"/>\n";
    }
    policy += "  <policy domain=\"path\" rights=\"read|write\" pattern=\"" + magick_folder_pattern(folder) +
              "\"/>\n"
              "  <policy domain=\"path\" rights=\"none\" pattern=\"*../*\"/>\n"
              "  <policy domain=\"path\" rights=\"none\" pattern=\"*..\"/>\n"
              "  <policy domain=\"path\" rights=\"none\" pattern=\"~*\"/>\n"
              "  <policy domain=\"path\" rights=\"none\" pattern=\"@*\"/>\n"
              "  <policy domain=\"coder\" rights=\"none\" "
              "pattern=\"{TEXT,MSL,URL,HTTP,HTTPS,FTP,FILE,EPHEMERAL,LABEL,CAPTION}\"/>\n"
              "</policymap>\n";
    write_file_atomic(utf8_path(fs_path(config) / "policy.xml"), policy);
    options.environment = {{"MAGICK_CONFIGURE_PATH", config}, {"MAGICK_TEMPORARY_PATH", temporary}};
    options.working_directory = drawing_folder;
}

// ImageMagick's own SVG reader takes a point for a pixel.
double magick_size_correction(const std::string& input) {
    try {
        return size_correction(read_file_bytes(input), SVG_PIXELS_PER_INCH, 1.0);
    } catch (const std::exception&) {
        return 1.0;
    }
}

// Files that a drawing names beside it or below, copied next to a rewritten copy of it so that the copy
// draws the same; the in-process rasteriser's rule decides what may be read (nothing outside the drawing's
// folder, links included).
constexpr std::uintmax_t LINKED_FILES_BUDGET = std::uintmax_t{256} << 20;

void copy_linked_files(std::string_view svg_bytes, const std::string& from_folder,
                       const std::string& to_folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path base = fs::canonical(fs_path(from_folder), ec);
    if (ec) {
        return;
    }
    std::uintmax_t copied = 0;
    for (const std::string& ref : svg_file_references(svg_bytes)) {
        if (!reference_stays_in_folder(ref)) {
            continue;
        }
        const fs::path relative = fs_path(ref).lexically_normal();
        const fs::path source = fs::canonical(base / relative, ec);
        if (ec) {
            continue;
        }
        const bool within =
            std::mismatch(base.begin(), base.end(), source.begin(), source.end()).first == base.end();
        const std::uintmax_t size = within && fs::is_regular_file(source, ec) ? fs::file_size(source, ec) : 0;
        if (!within || ec || size == 0 || copied + size > LINKED_FILES_BUDGET) {
            continue;
        }
        const fs::path target = fs_path(to_folder) / relative;
        fs::create_directories(target.parent_path(), ec);
        if (!ec && fs::copy_file(source, target, fs::copy_options::skip_existing, ec)) {
            copied += size;
        }
    }
}

} // namespace

vips::VImage as_rgba(const vips::VImage& img) {
    vips::VImage rgba = img;
    if (rgba.interpretation() != VIPS_INTERPRETATION_sRGB || rgba.format() != VIPS_FORMAT_UCHAR) {
        rgba = rgba.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    if (rgba.bands() > 4) {
        rgba = rgba.extract_band(0, vips::VImage::option()->set("n", 4));
    } else if (rgba.bands() == 3) {
        rgba = rgba.bandjoin_const({255});
    } else if (rgba.bands() == 2) {
        rgba = rgba[0].bandjoin({rgba[0], rgba[0], rgba[1]});
    } else if (rgba.bands() == 1) {
        rgba = rgba.bandjoin({rgba, rgba}).bandjoin_const({255});
    }
    if (rgba.format() != VIPS_FORMAT_UCHAR) {
        rgba = rgba.cast(VIPS_FORMAT_UCHAR);
    }
    return rgba;
}

vips::VImage hold_as_rgba(const vips::VImage& img, const std::function<vips::VImage()>& reopen_sequential) {
    // A drawing may declare any size; refused before it is rendered.
    check_pixel_limit(img.width(), img.height());
    vips::VImage held;
    if (static_cast<long long>(img.width()) * img.height() <= SVG_IN_MEMORY_PIXELS) {
        held = as_rgba(img).copy_memory();
    } else {
        // Rendered strip by strip into a temporary file that goes with the image.
        held = vips::VImage::new_temp_file(image_library_temp_pattern().c_str());
        as_rgba(reopen_sequential ? reopen_sequential() : img).write(held);
    }
    // A rendering is pixels alone: nothing may take it for the file it was read from.
    held.remove("vips-loader");
    return held;
}

vips::VImage try_render_svg_builtin(const std::string& path, const SvgRenderOptions& options) {
    if (!capability_flags().SVG_ENGINE_BUILTIN) {
        throw ItemError(BUILTIN_RENDERER_MISSING);
    }
    // Three attempts: the file as librsvg reads it itself, its bytes (an SVGZ inflated, bounded), and the
    // drawing found in them. A document refused at one of librsvg's safety limits is not tried again in
    // another form: it would meet the same limit each time.
    std::vector<std::string> records;
    const std::string base = absolute_input(path);
    std::optional<std::string> bytes;
    auto attempt = [&records](const char* prefix, auto&& render) -> std::optional<vips::VImage> {
        try {
            return render();
        } catch (const SvgLimitError&) {
            throw;
        } catch (const std::exception& e) {
            records.push_back(prefix + failure_message(e));
            return std::nullopt;
        }
    };
    if (auto drawn = attempt("url模式：", [&] { return rasterise_svg_file(path, options.scale); })) {
        return *drawn;
    }
    if (auto drawn = attempt("原始字节模式：", [&] {
            bytes = read_file_bytes(path);
            return rasterise_svg(*bytes, base, options.scale);
        })) {
        return *drawn;
    }
    if (auto drawn = attempt("清洗后字节模式：", [&] {
            return rasterise_svg(extract_svg_bytes(bytes ? *bytes : read_file_bytes(path)), base,
                                 options.scale);
        })) {
        return *drawn;
    }
    throw ItemError(join_messages(records));
}

vips::VImage try_render_svg_builtin(const std::string& path) {
    return try_render_svg_builtin(path, SvgRenderOptions{});
}

vips::VImage try_render_svg_via_inkscape(const std::string& path) {
    return try_render_svg_via_inkscape(path, SvgRenderOptions{});
}

vips::VImage try_render_svg_via_rsvg(const std::string& path) {
    return try_render_svg_via_rsvg(path, SvgRenderOptions{});
}

vips::VImage try_render_svg_via_magick(const std::string& path) {
    return try_render_svg_via_magick(path, SvgRenderOptions{});
}

vips::VImage try_render_svg_via_inkscape(const std::string& path, const SvgRenderOptions& options) {
    static const OutsideProgram outside{{"inkscape"},       "未找到 Inkscape。",   "Inkscape 转换失败",
                                        inkscape_arguments, INKSCAPE_MEMORY_LIMIT, prepare_inkscape};
    return run_outside_renderer(outside, path, options);
}

vips::VImage try_render_svg_via_rsvg(const std::string& path, const SvgRenderOptions& options) {
    static const OutsideProgram outside{{"rsvg-convert"}, "未找到 rsvg-convert。", "rsvg-convert 转换失败",
                                        rsvg_arguments,   RENDERER_MEMORY_LIMIT,   nullptr};
    return run_outside_renderer(outside, path, options);
}

vips::VImage try_render_svg_via_magick(const std::string& path, const SvgRenderOptions& options) {
    static const OutsideProgram outside{{"magick", "convert"}, "未找到 ImageMagick。", "ImageMagick 转换失败",
                                        magick_arguments,      RENDERER_MEMORY_LIMIT,  prepare_magick,
                                        magick_size_correction};
    return run_outside_renderer(outside, path, options);
}

const std::array<SvgRendererEntry, 4>& svg_renderer_table() {
    static const std::array<SvgRendererEntry, 4> table{{
        {BUILTIN_RENDERER_LABEL, &try_render_svg_builtin},
        {"Inkscape", &try_render_svg_via_inkscape},
        {"rsvg-convert", &try_render_svg_via_rsvg},
        {"ImageMagick", &try_render_svg_via_magick},
    }};
    return table;
}

vips::VImage render_svg_with_renderer(SvgRendererWith renderer, const std::string& path,
                                      std::string_view svg_bytes, const SvgRenderOptions& options) {
    TempDir folder("svg_fix_");
    const bool svgz = ends_with_ascii_ci(path, ".svgz");
    const std::string file = utf8_path(fs_path(folder.path()) / (svgz ? "repaired.svgz" : "repaired.svg"));
    write_file_atomic(file, svgz ? std::string_view(gzip_compress(svg_bytes)) : svg_bytes);
    copy_linked_files(svg_bytes, folder_of(absolute_input(path)), folder.path());
    SvgRenderOptions repaired = options;
    repaired.payload = nullptr; // the repaired file is the drawing itself
    try {
        return renderer(file, repaired);
    } catch (const SvgLimitError& e) {
        throw SvgLimitError(replace_all(e.what(), file, absolute_input(path)));
    } catch (const std::exception& e) {
        // A message names the file that was drawn: the repaired copy stands for the input, whose folder
        // goes with this call.
        throw ItemError(replace_all(failure_message(e), file, absolute_input(path)));
    }
}

bool image_has_visible_content(const vips::VImage& img) {
    try {
        return vips_call_quiet([&] {
            if (img.width() <= 0 || img.height() <= 0) {
                return true;
            }
            check_pixel_limit(img.width(), img.height());
            vips::VImage rgba = as_rgba(img);
            std::vector<double> reference = rgba.getpoint(0, 0);
            // 255 where a pixel equals the reference in all four channels.
            vips::VImage same = (rgba == reference).bandbool(VIPS_OPERATION_BOOLEAN_AND);
            if (same.min() < 255) {
                return true;
            }
            // One colour everywhere is a drawing of that colour unless it is fully transparent.
            const double alpha = reference.size() >= 4 ? reference[3] : 255.0;
            return alpha != 0;
        });
    } catch (const std::exception&) {
        return true; // the test could not be carried out: count the image as visible
    }
}

namespace {

// The document as every renderer would get it: the file's text (an SVGZ inflated), and its payload where
// that is not the text itself.
struct CheckedDocument {
    std::string bytes;
    std::optional<std::string> payload;
    const std::string& drawn() const { return payload ? *payload : bytes; }
};

// What every renderer would be given is looked at first: a file too large to hold, an SVGZ that inflates
// past the bound, too many elements, entities that expand past their bound, an absurd canvas. Such a
// document reaches no renderer.
CheckedDocument check_before_rendering(const std::string& path) {
    try {
        CheckedDocument checked{read_file_bytes(path), std::nullopt};
        check_svg_document(checked.bytes);
        std::optional<std::string> payload;
        try {
            payload = extract_svg_bytes(checked.bytes);
        } catch (const ItemError&) {
            // No payload: the renderers say what they make of the file.
        }
        if (payload && *payload != checked.bytes) {
            check_svg_document(*payload);
            checked.payload = std::move(payload);
        }
        return checked;
    } catch (const std::exception& e) {
        throw ItemError("SVG 读取失败：" + failure_message(e));
    }
}

// A library's or a program's words kept short for the item's line; the whole text is in the details.
std::string shortened(std::string_view text) {
    constexpr std::size_t MOST = 240;
    const std::string line = one_line(text);
    if (line.size() <= MOST) {
        return line;
    }
    std::size_t cut = MOST;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) {
        --cut; // not inside a character
    }
    return line.substr(0, cut) + "…";
}

// One attempt of the cascade, as the error report lists it.
struct Attempt {
    std::string label;
    std::string said;
    bool blank = false;
    bool missing = false; // the renderer is not there
    bool renderer = true; // false: a step of the cascade's own (the viewBox repair)
};

// The first real reason among the attempts, in the program's words first: a document that is not XML
// (with the parser's line), every renderer missing, every picture blank, or the first renderer that failed.
std::string first_reason(const std::vector<Attempt>& attempts, const CheckedDocument& document) {
    std::string xml_error;
    if (!svg_detail::parse_svg_xml(document.drawn(), &xml_error)) {
        return "文件不是格式正确的 XML：" + xml_error;
    }
    for (const Attempt& attempt : attempts) {
        if (attempt.renderer && !attempt.blank && !attempt.missing) {
            return "无法渲染（" + attempt.label + "：" + shortened(attempt.said) + "）";
        }
    }
    if (std::any_of(attempts.begin(), attempts.end(), [](const Attempt& a) { return a.blank; })) {
        return "渲染结果为空白（各渲染器都没有画出内容，修正 viewBox 后也没有）";
    }
    return "没有可用的 SVG 渲染器（内置渲染器未安装，也未找到 Inkscape、rsvg-convert 或 ImageMagick）";
}

} // namespace

vips::VImage render_svg_cascade(const std::string& path, double scale) {
    const CheckedDocument document = check_before_rendering(path);
    SvgRenderOptions options;
    options.scale = scale;
    options.payload = document.payload ? &*document.payload : nullptr;
    options.deadline = std::chrono::steady_clock::now() + OUTSIDE_PROGRAMS_TIME_BUDGET;
    std::vector<Attempt> attempts;
    auto fail = [&attempts](const std::string& reason) -> ItemError {
        ItemError error("SVG 读取失败：" + reason);
        for (const Attempt& attempt : attempts) {
            error.details.push_back(attempt.label + "：" + attempt.said);
        }
        return error;
    };
    // librsvg refused the drawing at one of its safety limits: a drawing built to exhaust renderers.
    // Nothing is tried again, in-process or outside.
    auto refuse = [&](const std::string& label, const std::string& said) -> ItemError {
        attempts.push_back({label, said});
        attempts.push_back({"其余渲染器", "未运行：该文档已超过 librsvg 的安全上限，不再交给其他渲染器",
                            false, false, false});
        std::size_t words = said.find("exceeded more than");
        words = words != std::string::npos ? words : said.find("cannot load more than");
        return fail("元素数超过上限，已拒绝处理（librsvg：" +
                    shortened(words != std::string::npos ? said.substr(words) : said) + "）");
    };
    auto run = [&](const SvgRendererEntry& entry, const std::string& label,
                   const std::function<vips::VImage()>& render) -> std::optional<vips::VImage> {
        try {
            vips::VImage img = render();
            if (image_has_visible_content(img)) {
                return img;
            }
            attempts.push_back({label, "渲染结果疑似空白", true});
        } catch (const std::exception& e) {
            const std::string said = failure_message(e);
            if (dynamic_cast<const SvgLimitError*>(&e) != nullptr || is_librsvg_limit(said)) {
                throw refuse(label, said);
            }
            const bool missing = said == BUILTIN_RENDERER_MISSING || said.starts_with("未找到 ");
            attempts.push_back({label, said, false, missing});
        }
        if (std::string_view(entry.label) == BUILTIN_RENDERER_LABEL && attempts.back().blank) {
            // librsvg draws nothing where the drawing's references are broken: that is the item's reason,
            // not another renderer's different picture.
            if (std::optional<std::string> problem = svg_reference_problem(document.drawn())) {
                throw fail("内置渲染器（librsvg）因图形中的引用错误而渲染为空白：" + *problem);
            }
        }
        return std::nullopt;
    };

    for (const SvgRendererEntry& entry : svg_renderer_table()) {
        if (auto img = run(entry, entry.label, [&] { return entry.render(path, options); })) {
            return *img;
        }
    }
    std::string repaired;
    try {
        repaired = repair_svg_viewbox_bytes(path);
    } catch (const std::exception& e) {
        attempts.push_back({"自动修正 viewBox", "失败：" + failure_message(e), false, false, false});
        throw fail(first_reason(attempts, document));
    }
    for (const SvgRendererEntry& entry : svg_renderer_table()) {
        const std::string label = std::string(entry.label) + "(修正视窗后)";
        if (auto img = run(entry, label,
                           [&] { return render_svg_with_renderer(entry.render, path, repaired, options); })) {
            return *img;
        }
    }
    throw fail(first_reason(attempts, document));
}

} // namespace chenglan
