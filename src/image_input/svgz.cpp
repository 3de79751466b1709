/*
 * Unpacks and packs gzip data through zlib, passing it through a 64 KiB buffer, and reads drawing
 * files with .svgz unpacked on the way. Size is checked twice: on the file before it is read and
 * on the unpacked text while it grows. Data that is not gzip is no error: unpacking gives nullopt
 * and read_file_bytes returns the raw bytes.
 */
#include "image_input/svgz.h"

#include "base/fs_utils.h"
#include "base/job_types.h"
#include "base/text.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <system_error>

namespace chenglan {

std::optional<std::string> gunzip_all_members(std::string_view data, std::size_t limit) {
    std::string out;
    if (data.empty()) {
        return out;
    }
    z_stream zs{};
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        return std::nullopt;
    }
    std::array<unsigned char, 65536> buffer{};
    std::size_t pos = 0;
    int members = 0;
    while (true) {
        // One member; what it adds is taken back if it turns out damaged or cut short.
        const std::size_t kept = out.size();
        bool whole = false;
        while (true) {
            std::size_t chunk = std::min<std::size_t>(data.size() - pos, UINT_MAX);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
            zs.avail_in = static_cast<uInt>(chunk);
            zs.next_out = buffer.data();
            zs.avail_out = static_cast<uInt>(buffer.size());
            const int ret = inflate(&zs, Z_NO_FLUSH);
            pos += chunk - zs.avail_in;
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - zs.avail_out);
            // Tested after each buffer, so `out` passes the limit by at most 64 KiB. The stream
            // has to be released before throwing, since z_stream has no destructor.
            if (out.size() > limit) {
                inflateEnd(&zs);
                throw ItemError("SVGZ 解压后超过上限 " + std::to_string(limit >> 20) +
                                " MB，疑似压缩炸弹，已停止解压。");
            }
            if (ret == Z_STREAM_END) {
                whole = true;
                break;
            }
            // A full output buffer or consumed input means another round can achieve more. On
            // truncated data neither happens in the end, and the break prevents an endless loop.
            const bool progressed = zs.avail_out == 0 || chunk != zs.avail_in;
            if ((ret != Z_OK && ret != Z_BUF_ERROR) || !progressed) {
                break; // damaged or truncated
            }
        }
        // A damaged member ends the reading, but the whole members before it are still returned.
        if (!whole) {
            out.resize(kept);
            break;
        }
        ++members;
        while (pos < data.size() && data[pos] == '\0') {
            ++pos;
        }
        // Only another gzip member continues the stream; anything else after it is not part of the drawing,
        // as every gzip reader that renders SVGZ treats it.
        if (pos + 2 > data.size() || static_cast<unsigned char>(data[pos]) != 0x1F ||
            static_cast<unsigned char>(data[pos + 1]) != 0x8B) {
            break;
        }
        inflateReset(&zs);
    }
    inflateEnd(&zs);
    if (members == 0) {
        return std::nullopt;
    }
    return out;
}

std::string gzip_compress(std::string_view data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw ItemError("无法初始化 gzip 压缩");
    }
    std::string out;
    std::array<unsigned char, 65536> buffer{};
    std::size_t pos = 0;
    int ret = Z_OK;
    while (ret != Z_STREAM_END) {
        std::size_t chunk = std::min<std::size_t>(data.size() - pos, UINT_MAX);
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
        zs.avail_in = static_cast<uInt>(chunk);
        // Z_FINISH goes with the last piece; for empty input that is the first round, which still
        // yields a valid gzip member.
        const int flush = pos + chunk == data.size() ? Z_FINISH : Z_NO_FLUSH;
        zs.next_out = buffer.data();
        zs.avail_out = static_cast<uInt>(buffer.size());
        ret = deflate(&zs, flush);
        pos += chunk - zs.avail_in;
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - zs.avail_out);
        if (ret == Z_STREAM_ERROR) {
            deflateEnd(&zs);
            throw ItemError("gzip 压缩失败");
        }
    }
    deflateEnd(&zs);
    return out;
}

std::string read_file_bytes(const std::string& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(fs_path(path), ec);
    // If the size cannot be read, the check is skipped and read_file has to deal with the path.
    if (!ec && size > MAX_SVG_BYTES) {
        throw ItemError("SVG 文件过大：超过上限 " + std::to_string(MAX_SVG_BYTES >> 20) + " MB。");
    }
    std::string raw = read_file(path);
    // The name decides whether unpacking is tried; the content decides whether it succeeds, and a
    // plain SVG named .svgz comes back as it is.
    if (ends_with_ascii_ci(path, ".svgz")) {
        if (std::optional<std::string> unpacked = gunzip_all_members(raw)) {
            return std::move(*unpacked);
        }
    }
    return raw;
}

} // namespace chenglan
