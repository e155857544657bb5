// The hostile-layout checks: before a decoder sees a file, its PNG chunk lengths and
// CRCs, its BMP or PNM header are checked against the bytes that are really there, so
// that a small file cannot make a decoder allocate what its header claims. Also the name
// of a format a file announces that no loader takes. image_source.cpp calls these once
// per input, through InputBytes.
#include "codec/layout_checks.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/byte_order.h"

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

// a * b + c, or the largest value when that does not fit: the sizes come from headers,
// and a product that wraps would pass for a small one.
std::uint64_t SaturatingMulAdd(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t product, sum;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) return UINT64_MAX;
    return sum;
}

std::string ByteCount(std::uint64_t n) { return n == UINT64_MAX ? "more than 2^64" : std::to_string(n); }

// The most bytes deflate can make of one byte of its stream: a match of 258 bytes takes
// at least two bits (a length code and a distance code of one bit each, no extra bits).
constexpr std::uint64_t kMostDeflateExpansion = 258 * 8 / 2;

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

std::optional<std::string> CheckBmpLayout(const InputBytes& bytes) {
    std::uint8_t h[34];
    if (!StartsWith(bytes, "BM", 2)) return std::nullopt;
    if (!bytes.Read(0, h, 18)) return "the file ends inside its header";
    const std::uint32_t offset = Le32(h + 10);
    const std::uint32_t headerSize = Le32(h + 14);
    std::int64_t width = 0, height = 0;
    std::uint32_t bits = 0, compression = 0;
    if (headerSize == 12) {
        if (!bytes.Read(0, h, 26)) return "the file ends inside its header";
        width = Le16(h + 18);
        height = Le16(h + 20);
        bits = Le16(h + 24);
    } else if (headerSize >= 40) {
        if (!bytes.Read(0, h, 34)) return "the file ends inside its header";
        width = static_cast<std::int32_t>(Le32(h + 18));
        height = static_cast<std::int32_t>(Le32(h + 22));
        bits = Le16(h + 28);
        compression = Le32(h + 30);
    } else {
        return std::nullopt;  // an unusual header: the decoder judges it
    }
    if (height < 0) height = -height;
    // Only uncompressed rows have a size known from the header (bit fields are uncompressed).
    if ((compression != 0 && compression != 3 && compression != 6) || width <= 0 || bits == 0 || bits > 64)
        return std::nullopt;
    const std::uint64_t rowBytes = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    const std::uint64_t lastRow = (static_cast<std::uint64_t>(width) * bits + 7) / 8;
    // Some writers leave out the padding of the last row.
    const std::uint64_t needed =
        height > 0 ? SaturatingMulAdd(rowBytes, static_cast<std::uint64_t>(height - 1), std::uint64_t{offset} + lastRow)
                   : 0;
    if (height > 0 && needed > bytes.size())
        return "its " + std::to_string(width) + "x" + std::to_string(height) + " pixels of " +
               std::to_string(bits) + " bits need " + ByteCount(needed) + " bytes, the file has " +
               std::to_string(bytes.size());
    return std::nullopt;
}

std::optional<std::string> CheckPnmLayout(const InputBytes& bytes) {
    std::uint8_t magic[2];
    if (!bytes.Read(0, magic, 2) || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6') return std::nullopt;
    const int kind = magic[1] - '0';
    const int numbers = kind == 1 || kind == 4 ? 2 : 3;
    std::uint64_t at = 2;
    std::uint64_t values[3] = {0, 0, 1};
    auto next = [&](std::uint8_t& c) { return bytes.Read(at++, &c, 1); };
    std::uint8_t c = 0;
    auto isSpace = [](std::uint8_t ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
    };
    // The character that ended the previous number counts as the space before this one.
    bool space = false;
    for (int n = 0; n < numbers; ++n) {
        // Whitespace and comments, then digits.
        for (;;) {
            if (!next(c)) return "the file ends inside its header";
            if (c == '#') {
                while (next(c) && c != '\n') {
                }
                space = true;
                continue;
            }
            if (isSpace(c)) {
                space = true;
                continue;
            }
            break;
        }
        if (!space || c < '0' || c > '9') return "its header holds no number where one belongs";
        std::uint64_t v = 0;
        while (c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
            if (v > 0xffffffffu) return "its header holds a number too large for a size";
            if (!next(c)) break;
        }
        values[n] = v;
        space = isSpace(c);
    }
    if (values[0] == 0 || values[1] == 0) return "its header gives a width or height of 0";
    if (numbers == 3 && (values[2] == 0 || values[2] > 65535)) return "its header gives a maximum value outside 1 to 65535";
    const std::uint64_t channels = kind == 3 || kind == 6 ? 3 : 1;
    if (kind <= 3) {
        // Plain text: a sample is at least one digit, and white space stands between two
        // in P2 and P3 (P1's pixels need none). libvips' reader makes up the rows that are
        // not there, a few bytes at a time: a file too short for its rows is cut.
        const std::uint64_t samples = SaturatingMulAdd(SaturatingMulAdd(values[0], values[1], 0), channels, 0);
        const std::uint64_t needed =
            kind == 1 ? SaturatingMulAdd(samples, 1, at) : SaturatingMulAdd(samples, 2, at - 1);
        if (needed > bytes.size())
            return "its " + std::to_string(values[0]) + "x" + std::to_string(values[1]) + " pixels need at least " +
                   ByteCount(needed) + " bytes, the file has " + std::to_string(bytes.size());
        return std::nullopt;
    }
    const std::uint64_t rowBytes = kind == 4 ? (values[0] + 7) / 8 : values[0] * channels * (values[2] > 255 ? 2 : 1);
    const std::uint64_t needed = SaturatingMulAdd(rowBytes, values[1], at);
    if (needed > bytes.size())
        return "its " + std::to_string(values[0]) + "x" + std::to_string(values[1]) + " pixels need " +
               ByteCount(needed) + " bytes, the file has " + std::to_string(bytes.size());
    return std::nullopt;
}

std::optional<std::string> CheckGifLayout(const InputBytes& bytes, bool refuseDamage) {
    if (!refuseDamage || !(StartsWith(bytes, "GIF87a", 6) || StartsWith(bytes, "GIF89a", 6))) return std::nullopt;
    std::uint8_t screen[13];
    if (!bytes.Read(0, screen, sizeof screen)) return std::nullopt;
    const auto palette = [](std::uint8_t flags) -> std::uint64_t { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; };
    std::uint64_t at = sizeof screen + palette(screen[10]);
    // The data sub-blocks from `at` on: the bytes they hold (as far as the file goes), and
    // `at` past their terminator.
    const auto subBlocks = [&]() {
        std::uint64_t held = 0;
        for (std::uint8_t n = 0; bytes.Read(at, &n, 1);) {
            const std::uint64_t start = at + 1;
            at = start + n;
            if (n == 0) break;
            held += std::min<std::uint64_t>(n, bytes.size() - start);
        }
        return held;
    };
    for (int frame = 1;;) {
        std::uint8_t introducer = 0;
        if (!bytes.Read(at, &introducer, 1) || introducer == 0x3b) return std::nullopt;
        if (introducer == 0x21) {
            at += 2;
            subBlocks();
            continue;
        }
        // Anything else is for the decoder to judge.
        std::uint8_t image[10];
        if (introducer != 0x2c || !bytes.Read(at, image, sizeof image)) return std::nullopt;
        const std::uint64_t width = Le16(image + 5), height = Le16(image + 7);
        at += sizeof image + palette(image[9]);
        std::uint8_t codeSize = 0;
        if (!bytes.Read(at++, &codeSize, 1)) return std::nullopt;
        const std::uint64_t data = subBlocks();
        // A code is at least codeSize + 1 bits and stands for at most 4096 pixels: the
        // table has 4096 entries, each one pixel longer than an earlier one. libnsgif
        // makes the canvas as large as the frame and fills what the data leaves out, so a
        // few bytes would otherwise cost a whole canvas of made-up pixels.
        if (codeSize < 1 || codeSize > 11) {
            ++frame;
            continue;
        }
        const std::uint64_t most = data * 8 / (codeSize + 1u) * 4096;
        if (width * height > most)
            return "its frame " + std::to_string(frame) + " of " + std::to_string(width) + "x" + std::to_string(height) +
                   " pixels has " + std::to_string(data) + " bytes of LZW data, which decode to at most " +
                   std::to_string(most) + " pixels";
        ++frame;
    }
}

std::optional<std::string> CheckTiffLayout(const InputBytes& bytes, bool refuseDamage) {
    std::uint8_t head[8];
    if (!refuseDamage || !bytes.Read(0, head, sizeof head)) return std::nullopt;
    const std::optional<TiffByteOrder> order = TiffByteOrder::Of(head);
    if (!order || order->U16(head + 2) != 42) return std::nullopt;  // BigTIFF: not measured
    const std::uint64_t ifd = order->U32(head + 4);
    std::uint8_t countBytes[2];
    if (!bytes.Read(ifd, countBytes, 2)) return std::nullopt;
    std::uint64_t width = 0, height = 0, bits = 1, samples = 1, compression = 1, planar = 1, photometric = 0;
    std::uint64_t rowsPerStrip = UINT32_MAX, stripCount = 0, stripBytes = 0;
    bool zeroStrip = false, tiles = false;
    for (unsigned i = 0, count = order->U16(countBytes); i < count; ++i) {
        std::uint8_t e[12];
        if (!bytes.Read(ifd + 2 + 12 * std::uint64_t{i}, e, sizeof e)) return std::nullopt;
        const unsigned tag = order->U16(e), type = order->U16(e + 2);
        const std::uint64_t n = order->U32(e + 4);
        const std::size_t size = type == 3 ? 2 : type == 4 ? 4 : 0;
        if (size == 0 || n == 0) continue;
        // Value k of the entry, inline or where its offset points.
        const auto value = [&](std::uint64_t k, std::uint64_t& v) {
            std::uint8_t b[4];
            if (n * size <= 4)
                std::copy_n(e + 8 + k * size, size, b);
            else if (!bytes.Read(order->U32(e + 8) + k * size, b, size))
                return false;
            v = size == 2 ? order->U16(b) : order->U32(b);
            return true;
        };
        std::uint64_t v = 0;
        if (tag == 279 || tag == 258) {
            // StripByteCounts summed (libtiff reads no strip past the end of the file), the
            // smallest BitsPerSample taken.
            if (n > (1u << 20)) return std::nullopt;
            if (tag == 258) bits = UINT64_MAX;
            for (std::uint64_t k = 0; k < n; ++k) {
                if (!value(k, v)) return std::nullopt;
                if (tag == 279) {
                    stripBytes = SaturatingMulAdd(1, stripBytes, std::min<std::uint64_t>(v, bytes.size()));
                    zeroStrip = zeroStrip || v == 0;
                } else {
                    bits = std::min(bits, v);
                }
            }
            if (tag == 279) stripCount = n;
            continue;
        }
        if (!value(0, v)) return std::nullopt;
        switch (tag) {
            case 256: width = v; break;
            case 257: height = v; break;
            case 259: compression = v; break;
            case 262: photometric = v; break;
            case 277: samples = v; break;
            case 278: rowsPerStrip = v; break;
            case 284: planar = v; break;
            case 322: case 323: case 324: case 325: tiles = true; break;
            default: break;
        }
    }
    // Subsampled YCbCr holds fewer samples than its pixels; tiles are not measured.
    if (tiles || photometric == 6 || width == 0 || height == 0 || bits == 0 || bits > 64 || rowsPerStrip == 0 ||
        samples == 0)
        return std::nullopt;
    // libtiff makes up the byte counts from the file's size where their number is not
    // the number of strips, or a count is 0; a single strip it may measure to the end of
    // the file: the file's size stands for those.
    const std::uint64_t stripsDown = (height + rowsPerStrip - 1) / rowsPerStrip;
    if (zeroStrip || stripCount != (planar == 2 ? stripsDown * samples : stripsDown)) return std::nullopt;
    stripBytes = std::max(stripBytes, bytes.size());
    // The most bytes one byte of a strip decodes to: LZW codes of at least 9 bits stand
    // for at most 4096 bytes each, deflate's matches as in PNG, a PackBits run 128 bytes
    // in 2. Other codings (JPEG, ...) are left to their decoders.
    std::uint64_t most = 0;
    switch (compression) {
        case 1: most = stripBytes; break;  // the bytes as they are
        case 5: most = SaturatingMulAdd(stripBytes * 8 / 9, 4096, 0); break;
        case 8: case 32946: most = SaturatingMulAdd(stripBytes, kMostDeflateExpansion, 0); break;
        case 32773: most = SaturatingMulAdd(stripBytes, 64, 0); break;
        default: return std::nullopt;
    }
    const std::uint64_t rowBytes = planar == 2 ? SaturatingMulAdd((width * bits + 7) / 8, samples, 0)
                                               : (SaturatingMulAdd(width * bits, samples, 7)) / 8;
    const std::uint64_t needed = SaturatingMulAdd(rowBytes, height, 0);
    if (needed > most)
        return "its " + std::to_string(width) + "x" + std::to_string(height) + " pixels need " + ByteCount(needed) +
               " bytes, its strips hold at most " + std::to_string(stripBytes) + " bytes, which decode to at most " +
               ByteCount(most);
    return std::nullopt;
}

std::string CompressedContainer(const InputBytes& bytes) {
    // The signatures cfitsio takes for compressed FITS files.
    static const std::pair<const char*, const char*> kSignatures[] = {
        {"\x1f\x8b", "gzip"}, {"PK", "zip"}, {"\x1f\x9d", "compress"}, {"\x1f\x1e", "pack"}, {"\x1f\xa0", "LZH"},
        {"BZh", "bzip2"},
    };
    for (const auto& [magic, name] : kSignatures)
        if (StartsWith(bytes, magic, std::char_traits<char>::length(magic))) return name;
    return "";
}

std::string RecogniseFormat(const InputBytes& bytes) {
    struct Magic {
        const char* bytes;
        std::size_t length;
        std::uint64_t at;
        const char* name;
    };
    static const Magic kMagics[] = {
        {"8BPS", 4, 0, "Photoshop PSD"},
        {"gimp xcf", 8, 0, "GIMP XCF"},
        {"\x00\x00\x00\x0cjP  ", 8, 0, "JPEG 2000"},
        {"\xff\x4f\xff\x51", 4, 0, "JPEG 2000 codestream"},
        {"II\xbc", 3, 0, "JPEG XR"},
        {"DDS ", 4, 0, "DirectDraw Surface"},
        {"qoif", 4, 0, "QOI"},
        {"\x76\x2f\x31\x01", 4, 0, "OpenEXR"},
        {"\xff\x0a", 2, 0, "JPEG XL"},
        {"\x00\x00\x00\x0cJXL ", 8, 0, "JPEG XL"},
        {"ftypheic", 8, 4, "HEIC"},
        {"ftypavif", 8, 4, "AVIF"},
        {"\x00\x00\x01\x00", 4, 0, "Windows icon"},
        {"FORM", 4, 0, "IFF"},
        {"%PDF", 4, 0, "PDF"},
        {"%!PS", 4, 0, "PostScript"},
        {"\xff\xd8", 2, 0, "JPEG"},
        {"\x89PNG", 4, 0, "PNG"},
        {"GIF8", 4, 0, "GIF"},
        {"II*\x00", 4, 0, "TIFF"},
        {"MM\x00*", 4, 0, "TIFF"},
        {"BM", 2, 0, "BMP"},
    };
    for (const auto& magic : kMagics)
        if (StartsWith(bytes, magic.bytes, magic.length, magic.at)) return magic.name;
    return "";
}

}  // namespace hsvadjust
