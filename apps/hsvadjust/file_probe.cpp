/*
 * Parses the headers of image files directly from their bytes, to find damage and to recover
 * encoder settings. Each parser tests its format's signature first, so it can be tried on an input
 * of another format. The bytes come through InputBytes::Read, which refuses a range that is not
 * wholly inside the input; a parser turns such a refusal into its own result, be it a sentence of
 * damage, the settings gathered so far or nothing. The walks keep their position in 64 bits and
 * share no state between calls.
 */
#include "file_probe.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <zlib.h>

#include <vector>

#include "jpeg_quality.h"

namespace hsvadjust {

namespace {

// The bytes are widened before the shift because an int shifted by 24 would overflow from 0x80 up.
// The bytes 00 00 00 0D give 13 here and 0x0D000000 in Le32.
std::uint32_t Be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[1] << 8 | p[0]); }

// The length is passed in because signatures may contain zero bytes. One longer than 16 bytes
// never matches, nor does an input that ends before the signature does.
bool StartsWith(const InputBytes& bytes, const char* magic, std::size_t n, std::uint64_t at = 0) {
    std::uint8_t head[16];
    return n <= sizeof head && bytes.Read(at, head, n) && std::memcmp(head, magic, n) == 0;
}

bool IsChunkLetter(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Text and profiles a PNG may hold compressed, all chunks together: far more than any
// real file carries, far less than what a few kilobytes of zeros inflate to.
constexpr std::uint64_t kMostInflatedMetadata = std::uint64_t{16} << 20;

// How many bytes a zlib stream inflates to, counted without keeping them; stops counting
// past `limit`.
std::uint64_t InflatedSize(const std::uint8_t* data, std::size_t size, std::uint64_t limit) {
    // Zeroed allocator fields make zlib use its own default allocation.
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return 0;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    // The same 16 KiB are overwritten in each round, so memory use does not grow with what the
    // stream inflates to.
    std::uint8_t scratch[1 << 14];
    std::uint64_t total = 0;
    for (;;) {
        z.next_out = scratch;
        z.avail_out = sizeof scratch;
        const int status = inflate(&z, Z_NO_FLUSH);
        // Counted before the status is looked at, so the output of the last call, at the end of
        // the stream or just before an error, is included.
        total += sizeof scratch - z.avail_out;
        // Z_STREAM_END, damaged data and input that has run out all differ from Z_OK, so a
        // truncated stream cannot keep the loop going. The total passes `limit` by at most one
        // scratch buffer.
        if (status != Z_OK || total > limit) break;
    }
    inflateEnd(&z);
    return total;
}

// Where the compressed stream of a zTXt, iTXt or iCCP chunk starts, or 0 for none.
std::size_t CompressedStart(const std::string& type, const std::vector<std::uint8_t>& data) {
    // Index of the first zero byte from `from` on. 0 can stand for "none" because a zero byte at
    // index 0 would mean an empty keyword, which is turned down as well.
    const auto nul = [&](std::size_t from) -> std::size_t {
        for (std::size_t i = from; i < data.size(); ++i)
            if (data[i] == 0) return i;
        return 0;
    };
    const std::size_t key = nul(0);
    if (key == 0) return 0;
    // One method byte follows the keyword's zero. With the keyword "Title" the zero is at 5, the
    // method at 6 and the stream starts at 7.
    if (type == "zTXt" || type == "iCCP") return key + 2 <= data.size() ? key + 2 : 0;
    // iTXt: keyword, flag, method, language, translated keyword, then the text.
    if (key + 3 > data.size() || data[key + 1] != 1) return 0;
    // The language and the translated keyword may both be empty; their zero bytes are then found
    // at once. A 17-letter keyword has its zero at 17, flag at 18, method at 19, the two empty
    // strings at 20 and 21, and its text from 22.
    const std::size_t language = nul(key + 3);
    const std::size_t translated = language != 0 ? nul(language + 1) : 0;
    return translated != 0 ? translated + 1 : 0;
}

}  // namespace

// data_ stays null, which is how Read knows to use the descriptor. The descriptor must stay open
// as long as the result is read.
InputBytes InputBytes::File(int fd, std::uint64_t size) {
    InputBytes bytes;
    bytes.fd_ = fd;
    bytes.size_ = size;
    return bytes;
}

// Keeps the pointer without copying, so the bytes must outlive the result. A null `data` is only
// fit for a size of 0, since Read takes null to mean a file.
InputBytes InputBytes::Memory(const std::uint8_t* data, std::uint64_t size) {
    InputBytes bytes;
    bytes.data_ = data;
    bytes.size_ = size;
    return bytes;
}

bool InputBytes::Read(std::uint64_t offset, void* out, std::size_t n) const {
    // Subtracting from size_ avoids the wrap that offset + n could suffer. With 10 bytes, an
    // offset of 8 and n = 3, 3 > 2 refuses the read.
    if (offset > size_ || n > size_ - offset) return false;
    if (data_ != nullptr) {
        std::memcpy(out, data_ + offset, n);
        return true;
    }
    auto* to = static_cast<std::uint8_t*>(out);
    while (n > 0) {
        // pread leaves the descriptor's own position alone and may deliver fewer bytes than asked,
        // hence the loop.
        const ssize_t got = pread(fd_, to, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // A result of 0 means the file is now shorter than size_. `out` may already be partly
        // filled when this returns false.
        if (got <= 0) return false;
        to += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// Walks the chunks in file order and returns the first damage found. A round advances by at least
// 12 bytes, so the walk ends at IEND or at the end of the input; bytes after IEND are not looked
// at.
std::optional<std::string> CheckPngChunks(const InputBytes& bytes) {
    if (!StartsWith(bytes, "\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
    std::uint64_t at = 8;
    // Summed over the chunks, so many small streams count against the same limit as one large one.
    std::uint64_t inflated = 0;
    std::uint8_t buffer[1 << 16];
    for (;;) {
        std::uint8_t head[8];
        if (!bytes.Read(at, head, sizeof head))
            return "the file ends at byte " + std::to_string(bytes.size()) + " before its IEND chunk";
        const std::uint32_t length = Be32(head);
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        for (int i = 4; i < 8; ++i)
            if (!IsChunkLetter(head[i])) return "no chunk type at byte " + std::to_string(at + 4);
        if (length > 0x7fffffffu)
            return "chunk " + type + " claims " + std::to_string(length) + " bytes, more than any chunk may hold";
        // Cannot go below zero: the read of the 8 header bytes at `at` has just succeeded.
        const std::uint64_t left = bytes.size() - at - 8;
        // The length, type and CRC around the data: 12 bytes.
        if (std::uint64_t{length} + 4 > left)
            return "chunk " + type + " claims " + std::to_string(length) + " bytes, only " +
                   std::to_string(left >= 4 ? left - 4 : 0) + " follow";
        // libvips has libpng pass over CRC errors; a flipped bit is damage all the same.
        std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, head + 4, 4));
        // The CRC covers the type and the data but not the length. It was started with the four
        // type bytes and goes on here in pieces of up to 64 KiB, so a large chunk is never held
        // whole for this check.
        for (std::uint64_t done = 0; done < length;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, sizeof buffer));
            if (!bytes.Read(at + 8 + done, buffer, piece)) return "the file cannot be read at byte " + std::to_string(at);
            crc = static_cast<std::uint32_t>(crc32(crc, buffer, static_cast<uInt>(piece)));
            done += piece;
        }
        std::uint8_t stored[4];
        if (!bytes.Read(at + 8 + length, stored, 4) || Be32(stored) != crc)
            return "chunk " + type + " at byte " + std::to_string(at) + " fails its CRC check";
        // Tested after the CRC, so a damaged IEND is reported too.
        if (type == "IEND") return std::nullopt;
        if (type == "zTXt" || type == "iTXt" || type == "iCCP") {
            // The allocation cannot exceed the input's size, because the length was checked
            // against the bytes that follow.
            std::vector<std::uint8_t> data(length);
            if (bytes.Read(at + 8, data.data(), data.size())) {
                // A start of 0 means that the text is not compressed or the chunk is malformed,
                // and it adds nothing. Streams of 10 and then 7 MiB bring the sum to 17, past the
                // 16 allowed, and the second one ends the walk.
                if (const std::size_t start = CompressedStart(type, data); start != 0)
                    inflated += InflatedSize(data.data() + start, data.size() - start, kMostInflatedMetadata);
                if (inflated > kMostInflatedMetadata)
                    return "its compressed text and profile chunks inflate to more than " +
                           std::to_string(kMostInflatedMetadata >> 20) + " MiB";
            }
        }
        // Length, type and CRC take 4 bytes each. A first chunk at byte 8 with 13 bytes of data
        // puts the next one at 33.
        at += 12 + std::uint64_t{length};
    }
}

// Works out how many bytes the file needs up to the end of its last row and compares that with its
// size. Compressed or unusual layouts give nullopt, since their size does not follow from the
// header.
std::optional<std::string> CheckBmpLayout(const InputBytes& bytes) {
    std::uint8_t h[34];
    if (!StartsWith(bytes, "BM", 2)) return std::nullopt;
    // 18 bytes reach to the end of the header size field, which decides how the rest is laid out.
    if (!bytes.Read(0, h, 18)) return "the file ends inside its header";
    const std::uint32_t offset = Le32(h + 10);
    const std::uint32_t headerSize = Le32(h + 14);
    std::int64_t width = 0, height = 0;
    std::uint32_t bits = 0, compression = 0;
    // The old 12-byte header holds 16-bit sizes and no compression field, so `compression` keeps
    // its 0. It ends at byte 14 + 12 = 26.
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
    // A negative height marks rows stored from the top down. In 64 bits even the lowest 32-bit
    // value can be negated.
    if (height < 0) height = -height;
    // Only uncompressed rows have a size known from the header (bit fields are uncompressed).
    if ((compression != 0 && compression != 3 && compression != 6) || width <= 0 || bits == 0 || bits > 64)
        return std::nullopt;
    // Rows are padded to a multiple of 4 bytes. A width of 5 at 24 bits is 120 bits, so a row
    // takes 16 bytes and the last one needs 15; with two rows and an offset of 54 the file needs
    // 85.
    const std::uint64_t rowBytes = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    const std::uint64_t lastRow = (static_cast<std::uint64_t>(width) * bits + 7) / 8;
    // Some writers leave out the padding of the last row.
    const std::uint64_t needed = std::uint64_t{offset} + rowBytes * static_cast<std::uint64_t>(height - 1) + lastRow;
    // A height of 0 makes `height - 1` wrap above, so `needed` has a meaning only when the height
    // is positive.
    if (height > 0 && needed > bytes.size())
        return "its " + std::to_string(width) + "x" + std::to_string(height) + " pixels of " +
               std::to_string(bits) + " bits need " + std::to_string(needed) + " bytes, the file has " +
               std::to_string(bytes.size());
    return std::nullopt;
}

std::optional<std::string> CheckPnmLayout(const InputBytes& bytes) {
    std::uint8_t magic[2];
    if (!bytes.Read(0, magic, 2) || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6') return std::nullopt;
    const int kind = magic[1] - '0';
    // Bitmaps (P1 and P4) give no maximum value; values[2] then keeps its initial 1.
    const int numbers = kind == 1 || kind == 4 ? 2 : 3;
    std::uint64_t at = 2;
    std::uint64_t values[3] = {0, 0, 1};
    // Moves on even when the read fails, so once the input has ended, further calls fail as well.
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
                // If the input ends inside the comment, the next round's read fails and reports
                // the header as cut short.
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
        // A number needs whitespace or a comment before it: "P65 5" is refused because its first 5
        // touches the magic.
        if (!space || c < '0' || c > '9') return "its header holds no number where one belongs";
        std::uint64_t v = 0;
        while (c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
            // Checked after each digit, so v is below 2^32 before it is multiplied again and
            // cannot overflow its 64 bits.
            if (v > 0xffffffffu) return "its header holds a number too large for a size";
            if (!next(c)) break;
        }
        values[n] = v;
        // The character after the number has been consumed. After the last number it is the single
        // separator before the samples, so `at` then points at the first sample.
        space = isSpace(c);
    }
    if (values[0] == 0 || values[1] == 0) return "its header gives a width or height of 0";
    if (numbers == 3 && (values[2] == 0 || values[2] > 65535)) return "its header gives a maximum value outside 1 to 65535";
    if (kind <= 3) return std::nullopt;  // plain text: the decoder counts the values
    const std::uint64_t channels = kind == 6 ? 3 : 1;
    // P4 packs eight pixels into a byte and starts each row on a new byte, so a width of 10 takes
    // 2 bytes. A P6 row of 640 pixels with a maximum of 65535 takes 640 * 3 * 2 = 3840.
    const std::uint64_t rowBytes = kind == 4 ? (values[0] + 7) / 8 : values[0] * channels * (values[2] > 255 ? 2 : 1);
    const std::uint64_t needed = at + rowBytes * values[1];
    if (needed > bytes.size())
        return "its " + std::to_string(values[0]) + "x" + std::to_string(values[1]) + " pixels need " +
               std::to_string(needed) + " bytes, the file has " + std::to_string(bytes.size());
    return std::nullopt;
}

// Follows the marker segments up to the first scan. A damaged or cut segment ends the walk early,
// and the settings found until then are still returned.
std::optional<JpegSettings> ProbeJpeg(const InputBytes& bytes) {
    if (!StartsWith(bytes, "\xff\xd8", 2)) return std::nullopt;
    // Entry k of a table in the file is the coefficient at this position in row order.
    static constexpr std::array<std::uint8_t, 64> kNaturalOrder = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    JpegSettings settings;
    std::array<std::optional<QuantTable>, 4> tables;
    std::uint64_t at = 2;
    // A segment's 16-bit length includes its own two bytes, so at most 65533 bytes of content are
    // read into this.
    std::vector<std::uint8_t> buffer(65535);
    std::uint8_t* segment = buffer.data();
    // Markers up to the first scan: the tables and the frame header come before it.
    for (int segments = 0; segments < 1000; ++segments) {
        std::uint8_t marker[2];
        if (!bytes.Read(at, marker, 2) || marker[0] != 0xff) break;
        // Moving by one byte lets the second 0xff be tried as the start of the marker.
        if (marker[1] == 0xff) {  // fill byte
            ++at;
            continue;
        }
        at += 2;
        const std::uint8_t m = marker[1];
        // These markers stand alone, with no length after them.
        if (m == 0x01 || (m >= 0xd0 && m <= 0xd8)) continue;
        if (m == 0xd9 || m == 0xda) break;
        std::uint8_t lengthBytes[2];
        if (!bytes.Read(at, lengthBytes, 2)) break;
        const std::uint16_t length = Be16(lengthBytes);
        // A smaller length would make the subtraction below wrap.
        if (length < 2) break;
        if (!bytes.Read(at + 2, segment, length - 2u)) break;
        const std::size_t n = length - 2u;
        if (m == 0xdb) {
            std::size_t p = 0;
            while (p < n) {
                // One segment may hold several tables, each led by a byte with the precision in
                // its high half and the slot in its low half. Two 8-bit tables take 2 * 65 = 130
                // bytes of content. A later table for the same slot replaces the earlier one.
                const int precision = segment[p] >> 4, id = segment[p] & 15;
                const std::size_t size = precision == 0 ? 64 : 128;
                if (id > 3 || p + 1 + size > n) break;
                QuantTable table{};
                for (int k = 0; k < 64; ++k)
                    table[kNaturalOrder[k]] =
                        precision == 0 ? segment[p + 1 + k] : Be16(segment + p + 1 + 2 * k);
                tables[id] = table;
                p += 1 + size;
            }
        } else if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) {
            // The frame headers lie in 0xc0 to 0xcf; the three values left out above are other
            // segments that share that range.
            settings.progressive = m == 0xc2 || m == 0xc6 || m == 0xca || m == 0xce;
            if (n >= 6) {
                // Three bytes per component start at 6: its id, its sampling factors, its table.
                // Component c thus has its factors at 7 + 3 * c.
                const int components = segment[5];
                if (components >= 3 && n >= 6 + 3u * components) {
                    const int h0 = segment[7] >> 4, v0 = segment[7] & 15;
                    for (int c = 1; c < components; ++c) {
                        // With 4:2:0 the first component has 0x22 and the others 0x11, and 1 < 2
                        // marks them as subsampled. Equal factors throughout leave the flag false.
                        const int h = segment[7 + 3 * c] >> 4, v = segment[7 + 3 * c] & 15;
                        if (h < h0 || v < v0) settings.chromaSubsampled = true;
                    }
                }
            }
        }
        // `at` still points at the length field, which counts itself, so this lands on the next
        // marker.
        at += length;
    }
    settings.quality = EstimateJpegQuality(tables);
    return settings;
}

// Reads the first directory only. Once the byte order and version are accepted, a directory that
// cannot be read leaves the remaining settings at their defaults instead of giving nullopt.
std::optional<TiffSettings> ProbeTiff(const InputBytes& bytes) {
    std::uint8_t head[16];
    if (!bytes.Read(0, head, 8)) return std::nullopt;
    const bool little = head[0] == 'I' && head[1] == 'I';
    if (!little && !(head[0] == 'M' && head[1] == 'M')) return std::nullopt;
    auto u16 = [&](const std::uint8_t* p) { return little ? Le16(p) : Be16(p); };
    auto u32 = [&](const std::uint8_t* p) { return little ? Le32(p) : Be32(p); };
    auto u64 = [&](const std::uint8_t* p) {
        return little ? (std::uint64_t{Le32(p + 4)} << 32 | Le32(p)) : (std::uint64_t{Be32(p)} << 32 | Be32(p + 4));
    };
    TiffSettings settings;
    const int version = u16(head + 2);
    std::uint64_t ifd;
    std::uint64_t count;
    std::size_t entrySize, countSize, inlineSize;
    // Classic TIFF has 32-bit offsets, and BigTIFF (43) has 64-bit ones, which widens its entries,
    // entry count and value field.
    if (version == 42) {
        ifd = u32(head + 4);
        entrySize = 12, countSize = 2, inlineSize = 4;
    } else if (version == 43) {
        if (!bytes.Read(0, head, 16)) return std::nullopt;
        settings.bigTiff = true;
        ifd = u64(head + 8);
        entrySize = 20, countSize = 8, inlineSize = 8;
    } else {
        return std::nullopt;
    }
    std::uint8_t countBytes[8];
    if (!bytes.Read(ifd, countBytes, countSize)) return settings;
    count = countSize == 2 ? u16(countBytes) : u64(countBytes);
    // Bounds the loop, whatever count a BigTIFF's 64-bit field claims.
    if (count > 4096) return settings;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint8_t e[20];
        if (!bytes.Read(ifd + countSize + i * entrySize, e, entrySize)) break;
        const int tag = u16(e), type = u16(e + 2);
        const std::uint64_t values = settings.bigTiff ? u64(e + 4) : u32(e + 4);
        const std::uint8_t* field = e + (settings.bigTiff ? 12 : 8);
        if (tag == 33723 && (type == 1 || type == 4 || type == 7)) {
            // The count is in units of the type, so 25 values of type 4 are 100 bytes.
            const std::uint64_t length = values * (type == 4 ? 4 : 1);
            if (length > 0 && length <= (std::uint64_t{16} << 20)) {
                std::string block(static_cast<std::size_t>(length), '\0');
                // A value that fits the entry's field is stored there; otherwise the field holds
                // its offset in the file.
                const bool inlined = length <= inlineSize;
                if (inlined)
                    std::memcpy(block.data(), field, static_cast<std::size_t>(length));
                if (inlined || bytes.Read(settings.bigTiff ? u64(field) : u32(field), block.data(), block.size()))
                    settings.iptc = std::move(block);
            }
            continue;
        }
        const std::size_t valueSize = type == 3 ? 2 : type == 4 ? 4 : 0;
        if (valueSize == 0 || values == 0) continue;
        std::uint8_t first[4];
        if (values * valueSize <= inlineSize) {
            std::memcpy(first, field, valueSize);
        } else if (!bytes.Read(settings.bigTiff ? u64(field) : u32(field), first, valueSize)) {
            continue;
        }
        // Short values sit at the start of the field, so they must be read at their own width. A
        // big-endian 00 05 00 00 of type 3 is 5, while 32 bits would give 327680. Only the first
        // value of a tag is used.
        const std::uint32_t value = valueSize == 2 ? u16(first) : u32(first);
        if (tag == 259) settings.compression = static_cast<int>(value);
        if (tag == 317) settings.predictor = static_cast<int>(value);
        if (tag == 338) settings.associatedAlpha = value == 1;
    }
    return settings;
}

bool IsLosslessWebp(const InputBytes& bytes) {
    if (!StartsWith(bytes, "RIFF", 4) || !StartsWith(bytes, "WEBP", 4, 8)) return false;
    // The chunks start after "RIFF", the 4-byte size and "WEBP".
    std::uint64_t at = 12;
    for (int chunks = 0; chunks < 64; ++chunks) {
        std::uint8_t head[8];
        if (!bytes.Read(at, head, 8)) return false;
        const std::uint32_t size = Le32(head + 4);
        if (std::memcmp(head, "VP8L", 4) == 0) return true;
        if (std::memcmp(head, "VP8 ", 4) == 0) return false;
        // A frame of an animation holds its image chunks after 16 bytes of placement.
        if (std::memcmp(head, "ANMF", 4) == 0) {
            // Steps into the frame instead of over it, so the next header read is that of the
            // frame's first inner chunk.
            at += 8 + 16;
            continue;
        }
        // Chunks are padded to an even length: a size of 5 takes 8 + 5 + 1 = 14 bytes.
        at += 8 + std::uint64_t{size} + (size & 1);
    }
    return false;
}

std::string RecogniseFormat(const InputBytes& bytes) {
    struct Magic {
        const char* bytes;
        std::size_t length;
        std::uint64_t at;
        const char* name;
    };
    // Lengths are explicit because several signatures contain zero bytes. The "ftyp" entries are
    // compared from byte 4, after the box size, and match only these two major brands.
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
