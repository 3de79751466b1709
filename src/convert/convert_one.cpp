#include "convert/convert_one.h"

#include "base/fs_utils.h"
#include "base/memory_budget.h"
#include "base/text.h"
#include "convert/format_table.h"
#include "convert/item_messages.h"
#include "convert/memory_need.h"
#include "convert/read_plan.h"
#include "convert/size_limit.h"
#include "image_input/image_open.h"
#include "imaging/capabilities.h"
#include "imaging/colour.h"
#include "imaging/geometry.h"
#include "imaging/library_warnings.h"
#include "imaging/metadata.h"
#include "imaging/output_target.h"
#include "imaging/pixel_ops.h"
#include "imaging/stated_colour.h"
#include "imaging/vips_call.h"

#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace chenglan {

namespace {

// Pictures up to this many pixels (about 1024 × 1024) are written with one thread of the library's.
constexpr std::uint64_t ONE_THREAD_PIXELS = 1u << 20;

MemoryBudget& conversion_budget() {
    static MemoryBudget budget(CONVERSION_MEMORY_LIMIT);
    return budget;
}

using DrawnAt = std::function<vips::VImage(int longer_side)>;

// Set on the worker when the writer refused the metadata and the file was written without it: the
// item's success line says so.
thread_local bool t_metadata_dropped = false;

// A file written and read back but not yet synced or named, with what a size limit's search chose.
struct WrittenFile {
    std::unique_ptr<OutputFile> file;
    std::optional<SizeFit> fit;
};

// Writes into a new file beside the target, checked and read back. Its sync and its name come after the
// library's hold (named_result).
WrittenFile save_checked(const FormatSpec& format, const vips::VImage& img, const std::string& out_path,
                         const FormatOptions& options, const CapturedMetadata* metadata,
                         const DrawnAt& drawn_at) {
    const std::uint64_t limit = size_limit_of(format, options);
    WrittenFile written;
    auto write = [&](const CapturedMetadata* meta) {
        const SaveParams params{options, meta, drawn_at};
        if (limit > 0) {
            written.fit =
                fit_to_size(format, img, params, limit); // in memory: nothing is written before it fits
            written.file = std::make_unique<OutputFile>(out_path);
            write_fitted(format, *written.fit, *written.file, params);
        } else {
            written.file = std::make_unique<OutputFile>(out_path);
            write_format(format, img, *written.file, params);
        }
    };
    try {
        write(metadata);
    } catch (const vips::VError& e) {
        if (metadata == nullptr || !rejects_metadata(e.what())) {
            throw;
        }
        vips_error_clear();
        written.file.reset();
        write(nullptr);
        t_metadata_dropped = true;
    }
    return written;
}

// Syncs the written file and gives it its name without replacing anything: the planned name, or when that
// has been taken meanwhile, the next free one. Returns the result with the path written; under a size
// limit with what the search chose.
ItemResult named_result(WrittenFile& written, const NextName& next_name,
                        const std::optional<FileTime>& modified) {
    if (modified) {
        written.file->set_modified_time(*modified);
    }
    const std::uint64_t size = written.file->size();
    ItemResult result = ItemResult::success({}, written.file->commit(next_name));
    result.bytes_out = size;
    if (const std::optional<SizeFit>& fit = written.fit) {
        result.note = "（" + fit_note(*fit) + "）";
        result.facts.emplace_back("quality", fit->quality);
        if (fit->scaled) {
            result.facts.emplace_back("width", fit->picture.width());
            result.facts.emplace_back("height", fit->picture.height());
        }
    }
    return result;
}

bool grey_pixels(const vips::VImage& img) {
    return img.interpretation() != VIPS_INTERPRETATION_CMYK && img.bands() <= 2;
}

// Prepares the picture for the format with its colours kept: pixels whose profile does not reach the file
// with them (metadata off, a writer that stores none, a colour space that the writer changes) and CMYK
// pixels are converted to sRGB through it, at the output size. The captured profile is brought in line:
// the pixels' own where it travels, sRGB for converted colour pixels, none for converted grey or a profile
// that describes nothing. sRGB and untagged pixels go through untouched.
vips::VImage prepare_with_colour(const vips::VImage& img, const FormatSpec& format,
                                 const ConversionSettings& settings,
                                 std::optional<CapturedMetadata>& metadata) {
    const ColourFacts colour = colour_facts(img);
    vips::VImage prepared = format.writer->prepare(img, settings.bg_white);
    if (colour.profile == ProfileState::NONE && !colour.cmyk) {
        return prepared;
    }
    bool written_grey = grey_pixels(prepared) && !format.writer->grey_as_rgb;
    const bool same_space =
        written_grey ? colour.space == ProfileSpace::GREY : colour.space == ProfileSpace::RGB;
    const bool travels = metadata && metadata->icc && format.writer->keeps_profile && same_space;
    const bool convert = colour.cmyk || (colour.profile == ProfileState::OWN && !travels);
    if (convert) {
        prepared = format.writer->prepare(to_srgb(img, written_grey), settings.bg_white);
        written_grey = grey_pixels(prepared) && !format.writer->grey_as_rgb;
    }
    if (metadata && metadata->icc) {
        if (colour.profile == ProfileState::UNUSABLE) {
            metadata->icc.reset();
        } else if (convert || !same_space) {
            if (written_grey) {
                metadata->icc.reset(); // untagged grey is read as sRGB's grey
            } else {
                metadata->icc = srgb_profile();
            }
        }
        if (!metadata->exif && !metadata->icc) {
            metadata.reset();
        }
    }
    return prepared;
}

std::atomic<bool> g_direct_allowed{true};
std::atomic<std::uint64_t> g_direct_count{0};

// A small picture bound for a format with a direct encoder (format_table.h), decoded into memory under
// the library's hold. It is encoded, written and named after that hold ends (write_direct), so that one
// worker's encoding, syncing and naming never keep another worker's failed item from its repeat.
struct DecodedPicture {
    DecodedPixels pixels;
    const FormatSpec* format = nullptr;
    FormatOptions options;
};

// What the work under the library's hold ends with: the written file still to be named, or pixels still to
// be written.
using Converted = std::variant<WrittenFile, DecodedPicture>;

// The direct encoder takes 8-bit grey or RGB pixels with nothing to carry but the pixels; a size limit
// searches through libvips' encoders. Larger pictures keep libvips' pipeline, which then pays for itself
// and streams instead of holding the whole picture.
bool goes_direct(const FormatSpec& format, const vips::VImage& img, const FormatOptions& options,
                 const std::optional<CapturedMetadata>& metadata) {
    const VipsInterpretation space = img.interpretation();
    return format.writer->direct_encode != nullptr && g_direct_allowed && !metadata &&
           size_limit_of(format, options) == 0 &&
           static_cast<std::uint64_t>(img.width()) * static_cast<std::uint64_t>(img.height()) <=
               ONE_THREAD_PIXELS &&
           img.format() == VIPS_FORMAT_UCHAR && img.coding() == VIPS_CODING_NONE &&
           ((img.bands() == 3 && space == VIPS_INTERPRETATION_sRGB) ||
            (img.bands() == 1 && space == VIPS_INTERPRETATION_B_W));
}

Converted convert_with(vips::VImage img, const ReadPlan& plan, const FormatSpec& format,
                       const std::string& out_path, const ConversionSettings& settings,
                       const DrawnAt& drawn_at = {}) {
    img = first_frame(img);
    std::optional<CapturedMetadata> metadata;
    if (settings.keep_metadata) {
        metadata = CapturedMetadata::capture(img);
        if (settings.strip_location) {
            metadata->drop_location();
        }
        if (!metadata->exif && !metadata->icc) {
            metadata.reset(); // nothing to carry: the writers then add none of their own either
        }
    }
    if (!capability_flags().can_write(format.key)) {
        throw ItemError("当前环境没有 " + std::string(format.writer_name) + " 写入器，无法保存为该格式");
    }
    if (metadata && turns(plan.orientation)) {
        metadata->turned_upright();
    }
    img = upright_and_limited(img, plan);
    img = prepare_with_colour(img, format, settings, metadata);
    if (static_cast<std::uint64_t>(img.width()) * static_cast<std::uint64_t>(img.height()) <=
        ONE_THREAD_PIXELS) {
        // Waking the library's own worker threads costs more than they gain on a small picture: the
        // conversions running side by side already keep the cores busy.
        img = img.copy();
        img.set(VIPS_META_CONCURRENCY, 1);
    }
    const FormatOptions options = settings.options.completed(format.options);
    if (goes_direct(format, img, options, metadata)) {
        DecodedPicture decoded{decode_here(img), &format, options};
        vips_error_clear();
        return decoded;
    }
    WrittenFile written =
        save_checked(format, img, out_path, options, metadata ? &*metadata : nullptr, drawn_at);
    vips_error_clear();
    return written;
}

// Encodes, writes, syncs and names a decoded picture outside the library's hold; only the read-back of
// the written header takes it again.
ItemResult write_direct(const DecodedPicture& decoded, const std::string& out_path, const NextName& next_name,
                        const std::optional<FileTime>& modified) {
    const FormatSpec& format = *decoded.format;
    std::string bytes;
    try {
        bytes = format.writer->direct_encode(decoded.pixels.rows, decoded.options);
    } catch (const std::runtime_error& e) {
        throw ItemError(format_name(format) + " 编码失败：" + e.what());
    }
    OutputFile file(out_path);
    file.write(bytes.data(), bytes.size());
    file.check();
    file.start_writeback();
    vips_call([&] {
        try {
            check_with_library(format.writer->loader, format.writer->heif_compression, file,
                               decoded.pixels.rows.width, decoded.pixels.rows.height);
        } catch (const OutputError&) {
            throw;
        } catch (const ItemError& e) {
            // A library failure, so that its words are read from a repeat alone (vips_call.h).
            throw vips::VError("写出的 " + format_name(format) + " 文件无法正确读回（" + e.what() + "）");
        }
    });
    file.sync();
    if (modified) {
        file.set_modified_time(*modified);
    }
    ItemResult result = ItemResult::success({}, file.commit(next_name));
    result.bytes_out = bytes.size();
    ++g_direct_count;
    return result;
}

// The input read again as `how` says. It must be the picture that was judged: the same loader at the size
// the plan expects; a file rewritten in between is refused rather than converted as something else.
vips::VImage reopen(const InputFile& input, const ReadPlan& how) {
    vips::VImage img = open_raster_unlocked(input, how.access);
    const int shrink = how.access.jpeg_shrink;
    // A decoder that shrinks while decoding may round a side either way.
    auto fits = [shrink](int side, int shrunk) {
        return shrunk == side / shrink || shrunk == (side + shrink - 1) / shrink;
    };
    if (loader_of(img) != how.loader || !fits(how.in_width, img.width()) ||
        !fits(how.in_height, img.height())) {
        throw ItemError("输入文件在转换过程中被改动，请重新转换");
    }
    return img;
}

bool same_access(const RasterAccess& a, const RasterAccess& b) {
    return a.sequential == b.sequential && a.jpeg_shrink == b.jpeg_shrink &&
           a.tolerate_jpeg_warnings == b.tolerate_jpeg_warnings;
}

// The image whose header was judged, handed to the first attempt that reads the file the same way, so
// that the common case decodes from the header already read. Every later attempt (a repeat for its own
// message, the whole decode after a failed stream) opens the file afresh.
class InputImage {
public:
    InputImage(const InputFile& input, const RasterAccess& access) : input_(input), access_(access) {}

    const vips::VImage& header() {
        if (!header_) {
            header_ = open_raster_unlocked(input_, access_);
        }
        return *header_;
    }
    vips::VImage take(const ReadPlan& how) {
        std::optional<vips::VImage> header = std::move(header_);
        header_.reset();
        if (header && same_access(access_, how.access)) {
            return *header;
        }
        header.reset(); // one reader of the descriptor at a time
        return reopen(input_, how);
    }
    void drop() { header_.reset(); }

private:
    const InputFile& input_;
    RasterAccess access_;
    std::optional<vips::VImage> header_;
};

} // namespace

void allow_direct_encoding(bool allowed) {
    g_direct_allowed = allowed;
}

std::uint64_t direct_encoding_count() {
    return g_direct_count;
}

ItemResult convert_one_file(const std::string& in_file, const std::string& out_path,
                            const ConversionSettings& settings, const std::atomic<bool>& stop_event,
                            const NextName& next_name) {
    if (stop_event.load()) {
        return ItemResult::skip(in_file, out_path);
    }
    clear_thread_warnings();
    t_metadata_dropped = false;
    bool mapped_hdr = false;
    std::uint64_t bytes_in = 0;
    auto done = [&in_file, &mapped_hdr, &bytes_in](ItemResult result) {
        result.in_file = in_file;
        result.bytes_in = bytes_in;
        if (mapped_hdr) {
            result.note += "（HDR 图片已映射为 SDR）";
        }
        if (t_metadata_dropped) {
            result.note += "（元数据无法写入，已省略）";
        }
        return result;
    };
    // Taken before the input is read, so that the output carries the time of what was converted.
    const std::optional<FileTime> modified = settings.keep_dates ? modification_time(in_file) : std::nullopt;
    try {
        const FormatSpec& format = format_spec(settings.fmt); // looked up once, passed along
        // The input is opened once; each piece of libvips work below reads it through its own duplicate
        // of the descriptor, so that a failure can be repeated alone for its own message (vips_call.h).
        // A drawing goes through the SVG path by its content too, whatever its name says.
        std::optional<InputFile> input;
        input.emplace(in_file);
        bytes_in = input->size();
        const bool drawing = is_drawing(in_file, *input);
        std::optional<vips::VImage> rendered;
        if (drawing) {
            input.reset();
            try {
                rendered = open_drawing(in_file); // the cascade keeps its own messages
            } catch (const std::exception&) {
                // A stop kills the outside renderers: what they left unsaid is no failure of the item.
                if (stop_event.load()) {
                    return ItemResult::skip(in_file, out_path);
                }
                throw;
            }
        } else {
            check_coded_data_is_whole(*input);
        }
        // Opened for streaming where the plan may choose it, so that the header's image can be read on.
        std::optional<InputImage> image;
        if (input) {
            RasterAccess likely;
            likely.sequential = format.writer->streams && streaming_input(*input);
            image.emplace(*input, likely);
        }
        const ReadPlan plan = vips_call([&] {
            if (image) {
                image->drop(); // a repeat reads afresh
            }
            const vips::VImage& header = drawing ? *rendered : image->header();
            mapped_hdr = mapped_from_hdr(header);
            return plan_read(first_frame(header), settings, format, !drawing);
        });
        // A size the file format cannot describe is the format's limit, not damage: said before decoding.
        if (format.writer->max_side > 0 && std::max(plan.width, plan.height) > format.writer->max_side) {
            const std::string side = std::to_string(format.writer->max_side);
            throw ItemError(format_name(format) + " 最大只能保存 " + side + "×" + side +
                            " 像素，这张图片为 " + std::to_string(plan.width) + "×" +
                            std::to_string(plan.height) + "；可设置长边限制后再转换。");
        }
        if (plan.memory > CONVERSION_MEMORY_LIMIT) {
            throw ItemError("图像过大：转换为 " + ascii_upper(settings.fmt) + "（" +
                            std::to_string(plan.width) + "×" + std::to_string(plan.height) + "）约需 " +
                            mebibytes(plan.memory) + " 内存，超过单个文件的上限 " +
                            mebibytes(CONVERSION_MEMORY_LIMIT) + "。");
        }
        // Outside any libvips hold: a worker waiting here must not keep a failed item from its repeat.
        // The header's image waits with it: nothing is decoded before the first pixel is asked for.
        MemoryBudget::Hold memory(conversion_budget(), plan.memory, &stop_event);
        if (!memory.held()) {
            return ItemResult::skip(in_file, out_path); // stopped while waiting its turn
        }

        // A drawing is drawn again larger than the picture the writer gets for a writer that wants that (an
        // icon's large entries), prepared as the first rendering is (a rendering carries no profile). Drawn
        // here, before the library's hold: the outside renderers may take minutes.
        std::map<int, vips::VImage> drawings;
        DrawnAt drawn_at;
        if (drawing && format.writer->drawn_sides != nullptr) {
            const int own_side = std::max(rendered->width(), rendered->height());
            for (int side : format.writer->drawn_sides(settings.options.completed(format.options))) {
                if (side <= std::max(plan.width, plan.height)) {
                    continue;
                }
                try {
                    drawings.emplace(side, format.writer->prepare(
                                               open_drawing(in_file, static_cast<double>(side) / own_side),
                                               settings.bg_white));
                } catch (const std::exception&) {
                    // Not drawn: the writer scales the picture up instead.
                }
            }
            drawn_at = [&drawings](int longer_side) {
                const auto found = drawings.find(longer_side);
                if (found == drawings.end()) {
                    throw ItemError("没有以这个尺寸重新绘制");
                }
                return found->second;
            };
        }
        // The work writes nothing that stays when it throws, so that it can be repeated. What it wrote is
        // synced and named after the library's hold.
        auto written = [&](Converted& converted) {
            if (auto* decoded = std::get_if<DecodedPicture>(&converted)) {
                return write_direct(*decoded, out_path, next_name, modified);
            }
            return named_result(std::get<WrittenFile>(converted), next_name, modified);
        };
        // A computation interrupted by a stop ends the item as skipped, without a repeat for its message.
        auto interruptible = [&](auto&& work) {
            try {
                return work();
            } catch (const vips::VError&) {
                if (stop_event.load()) {
                    throw WorkStopped();
                }
                throw;
            }
        };
        auto convert = [&](const ReadPlan& how, bool alone = false) {
            auto work = [&] {
                return interruptible([&] {
                    return convert_with(stoppable(drawing ? *rendered : image->take(how), stop_event), how,
                                        format, out_path, settings, drawn_at);
                });
            };
            Converted converted = alone ? vips_call_alone(work) : vips_call(work);
            return written(converted);
        };
        bool stream_failed = false;
        if (plan.access.sequential) {
            std::optional<Converted> streamed;
            try {
                streamed = vips_call_quiet([&] {
                    return interruptible([&] {
                        vips::VImage source = read_streamed(*input, image->take(plan), plan, stop_event);
                        return convert_with(stoppable(source, stop_event), plan, format, out_path, settings);
                    });
                });
            } catch (const vips::VError&) {
                // A streamed read can fail where a whole decode does not (a pipeline step that wants
                // to read back): the plain way below decides, with its own messages.
                stream_failed = true;
            }
            if (streamed) {
                return done(written(*streamed));
            }
        }
        ReadPlan whole = plan;
        whole.access = RasterAccess{};
        try {
            // Most often the file is damaged and fails again: alone at once, so that it is read no
            // more than twice.
            return done(convert(whole, stream_failed));
        } catch (const OutputError&) {
            throw;
        } catch (const ItemError& e) {
            if (drawing || !is_decoder_message(e.what())) {
                throw;
            }
            if (!is_harmless_jpeg_warning(e.what())) {
                throw ItemError(undecoded_message(e.what()));
            }
            // Stray bytes between two segments: the picture itself is whole. Read once more with the
            // decoder's warnings allowed; truncation and errors still fail.
            whole.access.tolerate_jpeg_warnings = true;
            return done(convert(whole));
        }
    } catch (const WorkStopped&) {
        return ItemResult::skip(in_file, out_path);
    } catch (const vips::VError& e) {
        throw ItemError(failure_text(failure_message(e)));
    } catch (const ItemError& e) {
        ItemError error(failure_text(e.what()), e.written);
        error.details = e.details;
        throw error;
    } catch (const std::exception& e) {
        throw ItemError(failure_text(e.what()));
    }
}

} // namespace chenglan