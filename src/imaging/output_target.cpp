#include "imaging/output_target.h"

#include "base/job_types.h"
#include "base/text.h"
#include "imaging/gobject_ptr.h"
#include "imaging/heif_read.h"

#include <optional>
#include <string>
#include <string_view>

namespace chenglan {

namespace {

gint64 target_write(VipsTargetCustom*, const void* data, gint64 length, gpointer file) {
    return static_cast<OutputFile*>(file)->try_write(data, static_cast<std::size_t>(length)) ? length : -1;
}

gint64 target_read(VipsTargetCustom*, void* buffer, gint64 length, gpointer file) {
    return static_cast<OutputFile*>(file)->try_read(buffer, static_cast<std::size_t>(length));
}

gint64 target_seek(VipsTargetCustom*, gint64 offset, int whence, gpointer file) {
    return static_cast<OutputFile*>(file)->try_seek(offset, whence);
}

int target_end(VipsTargetCustom*, gpointer file) {
    return static_cast<OutputFile*>(file)->failed() ? -1 : 0;
}

} // namespace

vips::VTarget target_on(OutputFile& file) {
    GObjectPtr<VipsTargetCustom> custom(vips_target_custom_new());
    g_signal_connect(custom.get(), "write", G_CALLBACK(target_write), &file);
    g_signal_connect(custom.get(), "read", G_CALLBACK(target_read), &file);
    g_signal_connect(custom.get(), "seek", G_CALLBACK(target_seek), &file);
    g_signal_connect(custom.get(), "end", G_CALLBACK(target_end), &file);
    return vips::VTarget(VIPS_TARGET(custom.release())); // the target takes our reference
}

// Up to `size` bytes of the file from `offset`.
std::string read_at(OutputFile& file, std::uint64_t offset, std::size_t size) {
    if (file.try_seek(static_cast<std::int64_t>(offset), SEEK_SET) < 0) {
        file.check();
    }
    std::string bytes(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        const std::int64_t n = file.try_read(bytes.data() + got, size - got);
        if (n < 0) {
            file.check();
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

std::string size_text(long long width, long long height) {
    return std::to_string(width) + "×" + std::to_string(height);
}

namespace {

// libvips' message for a failed read, one line, its shared buffer cleared.
std::string library_reason() {
    std::string text = vips_error_buffer();
    vips_error_clear();
    std::string line;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        const std::string_view part = trim_blanks(
            std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start));
        // A reader's complaint that it could not seek past the end only repeats that the file is short;
        // libheif puts its numeric error code on a line of its own.
        const bool noise =
            part.starts_with("source: bad seek") || (part.starts_with("(") && part.ends_with(")"));
        if (!noise) {
            append_message(line, part);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return line.empty() ? "无法识别文件内容" : line;
}

} // namespace

bool can_read_back_with(std::string_view loader) {
    return !loader.empty() && vips_type_find("VipsOperation", (std::string(loader) + "_source").c_str()) != 0;
}

// The header of the written file as libvips reads it from the descriptor (no pixel is decoded).
void check_with_library(std::string_view loader, std::string_view heif_compression, OutputFile& file,
                        int width, int height) {
    if (file.try_seek(0, SEEK_SET) != 0) {
        file.check();
    }
    // A HEIF output is read the way HEIF inputs are (heif_read.h), so that what is checked is what a
    // later run of the program would read.
    std::optional<vips::VSource> source;
    try {
        source = loader == "heifload" ? heif_source(file.descriptor(), file.size(),
                                                    read_heif_container(file.descriptor(), file.size()))
                                      : vips::VSource::new_from_descriptor(file.descriptor());
    } catch (const vips::VError&) {
        throw ItemError(library_reason());
    }
    VipsImage* raw =
        vips_image_new_from_source(source->get_source(), "", "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (raw == nullptr) {
        throw ItemError(library_reason());
    }
    vips::VImage header(raw);
    const char* found = header.get_typeof("vips-loader") != 0 ? header.get_string("vips-loader") : "";
    if (!std::string_view(found).starts_with(loader)) {
        throw ItemError(std::string("读回的格式为 ") + (*found != '\0' ? found : "未知"));
    }
    if (header.width() != width || header.height() != height) {
        throw ItemError("读回的尺寸为 " + size_text(header.width(), header.height()));
    }
    if (!heif_compression.empty()) {
        const char* codec =
            header.get_typeof("heif-compression") != 0 ? header.get_string("heif-compression") : "";
        if (heif_compression != codec) {
            throw ItemError(std::string("读回的编码为 ") + codec);
        }
    }
}

void write_verified(const VerifiedWrite& how, OutputFile& file) {
    try {
        how.save(file);
    } catch (const OutputError&) {
        throw;
    } catch (const std::exception&) {
        // A write that failed underneath is the cause, whatever the writer made of it.
        if (file.failed()) {
            vips_error_clear();
            file.check();
        }
        throw;
    }
    // A failed write is the cause of whatever the read-back would say. The header is then read back while
    // the disk writes the file; the sync (the caller's, outside the library's hold) waits for what is left.
    file.check();
    file.start_writeback();
    try {
        how.read_back(file);
    } catch (const OutputError&) {
        throw;
    } catch (const ItemError& e) {
        // Thrown as a library failure: the reason may hold libvips' words, which are only this item's own
        // when the failure is repeated alone (vips_call.h).
        const std::string label(how.label);
        if (how.encoder_may_refuse_size) {
            // The HEVC and AV1 encoders refuse some sizes while reporting success, and the HEIF reader
            // refuses sides beyond its limit: such a file holds no usable picture.
            throw vips::VError(label + " 格式无法保存 " + size_text(how.width, how.height) +
                               " 的图片：写出的文件无法正确读回（" + e.what() + "）");
        }
        throw vips::VError("写出的 " + label + " 文件无法正确读回（" + e.what() + "）");
    }
}

void save_jpeg_pixels(const vips::VImage& img, OutputFile& file, int quality, bool progressive, bool strip) {
    img.jpegsave_target(target_on(file), vips::VImage::option()
                                             ->set("strip", strip)
                                             ->set("Q", quality)
                                             ->set("optimize_coding", true)
                                             ->set("interlace", progressive));
}

} // namespace chenglan
