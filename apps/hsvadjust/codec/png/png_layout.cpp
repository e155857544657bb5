// Before a decoder sees a PNG, its chunk lengths and CRCs are checked against the bytes
// that are really there, so that a small file cannot make a decoder allocate what its
// header claims.
#include "codec/png/png_layout.h"

#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/byte_order.h"
#include "codec/common/layout_sizes.h"

namespace hsvadjust {

namespace {

bool IsChunkLetter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Text and profiles a PNG may hold compressed, all chunks together: far more than any
// real file carries, far less than what a few kilobytes of zeros inflate to.
constexpr std::uint64_t kMostInflatedMetadata = std::uint64_t{16} << 20;

// How many bytes a zlib stream inflates to, counted without keeping them; stops counting
// past `limit`.
std::uint64_t InflatedSize(const std::uint8_t* data, std::size_t size, std::uint64_t limit) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return 0;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    std::uint8_t scratch[1 << 14];
    std::uint64_t total = 0;
    for (;;) {
        z.next_out = scratch;
        z.avail_out = sizeof scratch;
        const int status = inflate(&z, Z_NO_FLUSH);
        total += sizeof scratch - z.avail_out;
        if (status != Z_OK || total > limit) break;
    }
    inflateEnd(&z);
    return total;
}

// Where the compressed stream of a zTXt, iTXt or iCCP chunk starts, or 0 for none.
std::size_t CompressedStart(const std::string& type, const std::vector<std::uint8_t>& data) {
    const auto nul = [&](std::size_t from) -> std::size_t {
        for (std::size_t i = from; i < data.size(); ++i)
            if (data[i] == 0) return i;
        return 0;
    };
    const std::size_t key = nul(0);
    if (key == 0) return 0;
    if (type == "zTXt" || type == "iCCP") return key + 2 <= data.size() ? key + 2 : 0;
    // iTXt: keyword, flag, method, language, translated keyword, then the text.
    if (key + 3 > data.size() || data[key + 1] != 1) return 0;
    const std::size_t language = nul(key + 3);
    const std::size_t translated = language != 0 ? nul(language + 1) : 0;
    return translated != 0 ? translated + 1 : 0;
}

// The fewest bytes a PNG's filtered rows take: at least the bits of every pixel, however
// the rows are cut into passes and padded; 0 for an IHDR this does not read.
std::uint64_t PngLeastRawBytes(const std::uint8_t* ihdr) {
    const std::uint64_t width = Be32(ihdr), height = Be32(ihdr + 4);
    const std::uint8_t depth = ihdr[8], colour = ihdr[9];
    int samples = 0;
    switch (colour) {
        case 0: case 3: samples = 1; break;
        case 2: samples = 3; break;
        case 4: samples = 2; break;
        case 6: samples = 4; break;
        default: return 0;
    }
    if (depth == 0 || depth > 16) return 0;
    // The width is below 2^32 and a pixel at most 64 bits: a row's bits fit.
    const std::uint64_t rowBits = width * std::uint64_t{depth} * static_cast<std::uint64_t>(samples);
    return SaturatingMulAdd(rowBits / 8, height, (rowBits % 8) * height / 8);
}

}  // namespace

std::optional<std::string> CheckPngChunks(const InputBytes& bytes, bool refuseDamage, bool refuseAncillaryCrc) {
    if (!StartsWith(bytes, "\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
    std::uint64_t at = 8;
    std::uint64_t inflated = 0;
    std::uint64_t width = 0, height = 0, leastRaw = 0, idatBytes = 0;
    std::uint8_t buffer[1 << 16];
    for (;;) {
        std::uint8_t head[8];
        if (!bytes.Read(at, head, sizeof head)) {
            if (!refuseDamage) return std::nullopt;
            return "the file ends at byte " + std::to_string(bytes.size()) + " before its IEND chunk";
        }
        const std::uint32_t length = Be32(head);
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        for (int i = 4; i < 8; ++i)
            if (!IsChunkLetter(head[i])) return "no chunk type at byte " + std::to_string(at + 4);
        if (length > 0x7fffffffu)
            return "chunk " + type + " claims " + std::to_string(length) + " bytes, more than any chunk may hold";
        const std::uint64_t left = bytes.size() - at - 8;
        // A cut IDAT is a truncated file, which libpng reads as far as it goes; any other
        // chunk it allocates whole, at the length claimed, before reading a byte.
        if (std::uint64_t{length} + 4 > left && !refuseDamage && type == "IDAT") return std::nullopt;
        // The length, type and CRC around the data: 12 bytes.
        if (std::uint64_t{length} + 4 > left)
            return "chunk " + type + " claims " + std::to_string(length) + " bytes, only " +
                   std::to_string(left >= 4 ? left - 4 : 0) + " follow";
        // libvips has libpng pass over CRC errors; a flipped bit is damage all the same.
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, head + 4, 4));
        for (std::uint64_t done = 0; done < length;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, sizeof buffer));
            if (!bytes.Read(at + 8 + done, buffer, piece)) return "the file cannot be read at byte " + std::to_string(at);
            crc = static_cast<std::uint32_t>(crc32(crc, buffer, static_cast<uInt>(piece)));
            done += piece;
        }
        std::uint8_t stored[4];
        const bool ancillary = (head[4] & 0x20) != 0;
        if (refuseDamage && (refuseAncillaryCrc || !ancillary) &&
            (!bytes.Read(at + 8 + length, stored, 4) || Be32(stored) != crc))
            return "chunk " + type + " at byte " + std::to_string(at) + " fails its CRC check";
        if (type == "IHDR" && length == 13 && at == 8 && bytes.Read(at + 8, buffer, 13)) {
            width = Be32(buffer);
            height = Be32(buffer + 4);
            leastRaw = PngLeastRawBytes(buffer);
        }
        if (type == "IDAT") idatBytes += length;
        if (type == "IEND") {
            // The decoder allocates for the rows IHDR announces before it learns that the
            // pixel data ends early; data that cannot inflate to those rows is damage.
            if (refuseDamage && leastRaw > 0 && idatBytes < leastRaw / kMostDeflateExpansion)
                return "its " + std::to_string(width) + "x" + std::to_string(height) +
                       " pixels need at least " + std::to_string(leastRaw / kMostDeflateExpansion) +
                       " bytes of compressed data, its IDAT chunks hold " + std::to_string(idatBytes);
            return std::nullopt;
        }
        if (type == "zTXt" || type == "iTXt" || type == "iCCP") {
            std::vector<std::uint8_t> data(length);
            if (bytes.Read(at + 8, data.data(), data.size())) {
                if (const std::size_t start = CompressedStart(type, data); start != 0)
                    inflated += InflatedSize(data.data() + start, data.size() - start, kMostInflatedMetadata);
                if (inflated > kMostInflatedMetadata)
                    return "its compressed text and profile chunks inflate to more than " +
                           std::to_string(kMostInflatedMetadata >> 20) + " MiB";
            }
        }
        at += 12 + std::uint64_t{length};
    }
}

std::optional<PngWithoutDamagedChunks> DropDamagedPngChunks(const InputBytes& bytes) {
    if (!StartsWith(bytes, "\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
    // Only ancillary chunks are checked here (the pixel data is left unread): the bytes
    // are copied only for a file that has a damaged one.
    PngWithoutDamagedChunks out;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> damaged;  // offset and size
    for (std::uint64_t at = 8;;) {
        std::uint8_t head[8];
        if (!bytes.Read(at, head, sizeof head)) break;
        const std::uint32_t length = Be32(head);
        if (length > 0x7fffffffu || std::uint64_t{length} + 12 > bytes.size() - at) break;
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        if ((head[4] & 0x20) != 0) {
            std::vector<std::uint8_t> chunk(std::size_t{length} + 8);
            if (!bytes.Read(at + 4, chunk.data(), chunk.size())) break;
            const auto crc = static_cast<std::uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(length + 4)));
            if (Be32(chunk.data() + 4 + length) != crc) {
                damaged.emplace_back(at, std::uint64_t{length} + 12);
                out.dropped.push_back(type);
            }
        }
        if (type == "IEND") break;
        at += std::uint64_t{length} + 12;
    }
    if (damaged.empty()) return std::nullopt;
    out.bytes.resize(bytes.size());
    if (!bytes.Read(0, out.bytes.data(), out.bytes.size())) return std::nullopt;
    for (auto it = damaged.rbegin(); it != damaged.rend(); ++it)
        out.bytes.erase(out.bytes.begin() + static_cast<std::ptrdiff_t>(it->first),
                        out.bytes.begin() + static_cast<std::ptrdiff_t>(it->first + it->second));
    return out;
}

}  // namespace hsvadjust
