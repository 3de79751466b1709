#include "image_input/svg_renderers.h"

#include "base/capabilities.h"
#include "base/fs_utils.h"
#include "base/job_types.h"
#include "base/process.h"
#include "image_input/image_open.h"
#include "image_input/svg_payload.h"
#include "image_input/vips_call.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace chenglan {

namespace {

bool ends_with_svgz(std::string_view path) {
    if (path.size() < 5) {
        return false;
    }
    std::string tail(path.substr(path.size() - 5));
    for (char& c : tail) {
        c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
    }
    return tail == ".svgz";
}

std::string trim(std::string_view text) {
    const char* blanks = " \t\n\r\v\f";
    std::size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) {
        return {};
    }
    std::size_t end = text.find_last_not_of(blanks);
    return std::string(text.substr(begin, end - begin + 1));
}

// Keeps a blob alive for as long as the loader needs it and drops our reference afterwards.
struct Blob {
    VipsBlob* blob;
    explicit Blob(std::string_view bytes) : blob(vips_blob_copy(bytes.data(), bytes.size())) {}
    ~Blob() { vips_area_unref(VIPS_AREA(blob)); }
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
};

vips::VImage render_svg_buffer(std::string_view bytes) {
    return vips_call([&] {
        Blob blob(bytes);
        return to_rgba_in_memory(vips::VImage::svgload_buffer(blob.blob));
    });
}

// A path that an outside program cannot take for an option: absolute (so "-x.svg" becomes "/dir/-x.svg").
std::string absolute_input(const std::string& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(fs_path(path), ec);
    return ec ? path : utf8_path(abs);
}

struct OutsideProgram {
    std::vector<const char*> names; // looked up in order
    const char* not_found;
    const char* default_failure;
    std::vector<std::string> (*arguments)(const std::string& input, const std::string& output);
};

vips::VImage run_outside_renderer(const OutsideProgram& outside, const std::string& path) {
    std::optional<std::string> program;
    for (const char* name : outside.names) {
        if ((program = find_program(name))) {
            break;
        }
    }
    if (!program) {
        throw ItemError(outside.not_found);
    }
    TempDir folder("svg2png_");
    const std::string output = utf8_path(fs_path(folder.path()) / "out.png");
    ProcessResult run = run_program(*program, outside.arguments(absolute_input(path), output));
    if (!run.started) {
        throw ItemError(run.error.empty() ? outside.default_failure : run.error);
    }
    if (run.timed_out) {
        throw ItemError(std::string(outside.default_failure) + "（运行超过 " +
                        std::to_string(DEFAULT_PROGRAM_TIME_LIMIT.count() / 1000) + " 秒，已终止）");
    }
    if (run.exit_status != 0 || !is_regular_file(output)) {
        const std::string& text = !run.err.empty() ? run.err : !run.out.empty() ? run.out : std::string();
        throw ItemError(text.empty() ? std::string(outside.default_failure) : trim(text));
    }
    return vips_call([&] {
        vips::VImage loaded = vips::VImage::new_from_file(
            output.c_str(), vips::VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
        return to_rgba_in_memory(loaded); // fully decoded before the folder goes
    });
}

std::vector<std::string> inkscape_arguments(const std::string& input, const std::string& output) {
    return {input, "--export-type=png", "--export-filename=" + output};
}

std::vector<std::string> rsvg_arguments(const std::string& input, const std::string& output) {
    return {input, "-o", output};
}

// An explicit input format, so that a name such as "msl:x.svg" or "text:x.svg" is read as an SVG file.
// ImageMagick's own temporary files (it links the input there for its SVG delegates) go into the
// renderer's private folder, which is removed afterwards, not into the system's temporary folder.
std::vector<std::string> magick_arguments(const std::string& input, const std::string& output) {
    return {"-define", "registry:temporary-path=" + utf8_path(fs_path(output).parent_path()),
            (ends_with_svgz(input) ? "svgz:" : "svg:") + input, "PNG32:" + output};
}

} // namespace

vips::VImage to_rgba_in_memory(const vips::VImage& img) {
    // A drawing may declare any size; refused before it is rendered into memory.
    check_pixel_limit(img.width(), img.height());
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
    return rgba.copy_memory();
}

vips::VImage try_render_svg_builtin(const std::string& path) {
    if (!capability_flags().SVG_ENGINE_BUILTIN) {
        throw ItemError(BUILTIN_RENDERER_MISSING);
    }
    std::vector<std::string> records;
    try {
        return vips_call([&] { return to_rgba_in_memory(vips::VImage::svgload(path.c_str())); });
    } catch (const std::exception& e) {
        records.push_back("url模式：" + failure_message(e));
    }
    std::optional<std::string> bytes;
    try {
        bytes = read_file_bytes(path);
        return render_svg_buffer(*bytes);
    } catch (const std::exception& e) {
        records.push_back("原始字节模式：" + failure_message(e));
    }
    try {
        return render_svg_buffer(extract_svg_bytes(bytes ? *bytes : read_file_bytes(path)));
    } catch (const std::exception& e) {
        records.push_back("清洗后字节模式：" + failure_message(e));
    }
    throw ItemError(records[0] + "；" + records[1] + "；" + records[2]);
}

vips::VImage try_render_svg_via_inkscape(const std::string& path) {
    static const OutsideProgram outside{
        {"inkscape"}, "未找到 Inkscape。", "Inkscape 转换失败", inkscape_arguments};
    return run_outside_renderer(outside, path);
}

vips::VImage try_render_svg_via_rsvg(const std::string& path) {
    static const OutsideProgram outside{
        {"rsvg-convert"}, "未找到 rsvg-convert。", "rsvg-convert 转换失败", rsvg_arguments};
    return run_outside_renderer(outside, path);
}

vips::VImage try_render_svg_via_magick(const std::string& path) {
    static const OutsideProgram outside{
        {"magick", "convert"}, "未找到 ImageMagick。", "ImageMagick 转换失败", magick_arguments};
    return run_outside_renderer(outside, path);
}

const std::array<SvgRendererEntry, 4>& svg_renderer_table() {
    static const std::array<SvgRendererEntry, 4> table{{
        {BUILTIN_RENDERER_LABEL, try_render_svg_builtin},
        {"Inkscape", try_render_svg_via_inkscape},
        {"rsvg-convert", try_render_svg_via_rsvg},
        {"ImageMagick", try_render_svg_via_magick},
    }};
    return table;
}

vips::VImage render_svg_with_renderer(SvgRenderer renderer, const std::string& path,
                                      std::string_view svg_bytes) {
    TempDir folder("svg_fix_");
    const bool svgz = ends_with_svgz(path);
    const std::string file = utf8_path(fs_path(folder.path()) / (svgz ? "repaired.svgz" : "repaired.svg"));
    write_file_atomic(file, svgz ? std::string_view(gzip_compress(svg_bytes)) : svg_bytes);
    return renderer(file);
}

bool image_has_visible_content(const vips::VImage& img) {
    try {
        return vips_call_quiet([&] {
            if (img.width() <= 0 || img.height() <= 0) {
                return true;
            }
            vips::VImage rgba = to_rgba_in_memory(img);
            std::vector<double> reference = rgba.getpoint(0, 0);
            // 255 where a pixel equals the reference in all four channels.
            vips::VImage same = (rgba == reference).bandbool(VIPS_OPERATION_BOOLEAN_AND);
            if (same.min() < 255) {
                return true;
            }
            const double alpha = reference.size() >= 4 ? reference[3] : 255.0;
            return alpha != 0 && alpha != 255;
        });
    } catch (const std::exception&) {
        return true; // the test could not be carried out: count the image as visible
    }
}

vips::VImage render_svg_cascade(const std::string& path) {
    std::vector<std::string> errors;
    auto fail = [&errors]() -> ItemError {
        std::string message = "SVG 读取失败：";
        for (std::size_t i = 0; i < errors.size(); ++i) {
            message += (i == 0 ? "" : "；") + errors[i];
        }
        return ItemError(message);
    };

    for (const SvgRendererEntry& entry : svg_renderer_table()) {
        try {
            vips::VImage img = entry.render(path);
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
            vips::VImage img = render_svg_with_renderer(entry.render, path, repaired);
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
