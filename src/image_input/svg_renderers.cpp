#include "image_input/svg_renderers.h"

#include "base/fs_utils.h"
#include "base/job_types.h"
#include "base/leftovers.h"
#include "base/process.h"
#include "base/text.h"
#include "image_input/image_open.h"
#include "image_input/svg_limits.h"
#include "image_input/svg_payload.h"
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

// The image library's rasteriser draws physical units at 72 per inch and has no resolution of its own
// apart from a scale of the whole picture: a drawing whose size is given in physical units is drawn
// larger by what 96 per inch gives over 72, so that it comes out at the size every other renderer gives.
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

double physical_unit_scale(std::string_view document) {
    return size_correction(document, 72, 0);
}

vips::VOption* scaled(double scale, vips::VOption* options = vips::VImage::option()) {
    return options->set("scale", scale);
}

vips::VImage render_svg_buffer(std::string_view bytes, double scale) {
    const double factor = scale * physical_unit_scale(bytes);
    return vips_call([&] {
        // Alive for as long as the loader needs it; our reference is dropped afterwards.
        const BlobPtr blob(vips_blob_copy(bytes.data(), bytes.size()));
        return hold_as_rgba(vips::VImage::svgload_buffer(blob.get(), scaled(factor)), [&blob, factor] {
            return vips::VImage::svgload_buffer(blob.get(), scaled(factor, sequential()));
        });
    });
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
        const std::string& text = !run.err.empty() ? run.err : !run.out.empty() ? run.out : std::string();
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
    std::vector<std::string> records;
    std::optional<std::string> bytes;
    try {
        bytes = read_file_bytes(path);
    } catch (const std::exception&) {
        // Each attempt below says what it makes of the file.
    }
    try {
        const double factor = options.scale * (bytes ? physical_unit_scale(*bytes) : 1.0);
        return vips_call([&] {
            return hold_as_rgba(vips::VImage::svgload(path.c_str(), scaled(factor)), [&path, factor] {
                return vips::VImage::svgload(path.c_str(), scaled(factor, sequential()));
            });
        });
    } catch (const std::exception& e) {
        records.push_back("url模式：" + failure_message(e));
    }
    try {
        if (!bytes) {
            bytes = read_file_bytes(path);
        }
        return render_svg_buffer(*bytes, options.scale);
    } catch (const std::exception& e) {
        records.push_back("原始字节模式：" + failure_message(e));
    }
    try {
        return render_svg_buffer(extract_svg_bytes(bytes ? *bytes : read_file_bytes(path)), options.scale);
    } catch (const std::exception& e) {
        records.push_back("清洗后字节模式：" + failure_message(e));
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
    return renderer(file, repaired);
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

// What every renderer would be given is looked at first: a file too large to hold, an SVGZ that inflates
// past the bound, too many elements, entities that expand past their bound, an absurd canvas. Such a
// document reaches no renderer. Returns the payload when it is not the file's content itself.
std::optional<std::string> check_before_rendering(const std::string& path) {
    try {
        const std::string bytes = read_file_bytes(path);
        check_svg_document(bytes);
        std::optional<std::string> payload;
        try {
            payload = extract_svg_bytes(bytes);
        } catch (const ItemError&) {
            // No payload: the renderers say what they make of the file.
        }
        if (payload && *payload != bytes) {
            check_svg_document(*payload);
            return payload;
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        throw ItemError("SVG 读取失败：" + failure_message(e));
    }
}

vips::VImage render_svg_cascade(const std::string& path, double scale) {
    const std::optional<std::string> payload = check_before_rendering(path);
    SvgRenderOptions options;
    options.scale = scale;
    options.payload = payload ? &*payload : nullptr;
    options.deadline = std::chrono::steady_clock::now() + OUTSIDE_PROGRAMS_TIME_BUDGET;
    std::vector<std::string> errors;
    auto fail = [&errors]() -> ItemError { return ItemError("SVG 读取失败：" + join_messages(errors)); };

    for (const SvgRendererEntry& entry : svg_renderer_table()) {
        try {
            vips::VImage img = entry.render(path, options);
            if (image_has_visible_content(img)) {
                return img;
            }
            errors.push_back(std::string(entry.label) + "：渲染结果疑似空白");
        } catch (const std::exception& e) {
            errors.push_back(std::string(entry.label) + "：" + failure_message(e));
        }
    }

    std::string repaired;
    try {
        repaired = repair_svg_viewbox_bytes(path);
    } catch (const std::exception& e) {
        errors.push_back("自动修正 viewBox 失败：" + failure_message(e));
        throw fail();
    }

    for (const SvgRendererEntry& entry : svg_renderer_table()) {
        const std::string label = std::string(entry.label) + "(修正视窗后)";
        try {
            vips::VImage img = render_svg_with_renderer(entry.render, path, repaired, options);
            if (image_has_visible_content(img)) {
                return img;
            }
            errors.push_back(label + "：渲染结果仍疑似空白");
        } catch (const std::exception& e) {
            errors.push_back(label + "：" + failure_message(e));
        }
    }
    throw fail();
}

} // namespace chenglan
