// JpegBandSource: the header reader, the scan's unstuffing, the Huffman skipper that
// indexes MCU rows, and the synthesis of a band's own JPEG.
#include "codec/jpeg/jpeg_bands.h"

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "codec/jpeg/libjpeg_decode.h"
#include "platform/processor_count.h"

namespace hsvadjust {
namespace {

// The skipper reads whole 64-bit words and checks for the end once an MCU: an MCU of at
// most 10 blocks of at most 64 codes of at most 16 + 15 bits fits in this many zeros.
constexpr std::size_t kScanPadding = JpegBandSource::kPadding;

struct Declined {
    std::string why;
};

std::uint64_t Peek(const std::uint8_t* bytes, std::size_t bit) {
    std::uint64_t word;
    std::memcpy(&word, bytes + (bit >> 3), sizeof word);
    return __builtin_bswap64(word) << (bit & 7);
}

std::uint32_t Bits(const std::uint8_t* bytes, std::size_t bit, int count) {
    return count == 0 ? 0 : static_cast<std::uint32_t>(Peek(bytes, bit) >> (64 - count));
}

// The value of `count` extra bits, as a JPEG decoder extends them.
std::int32_t Extend(std::uint32_t bits, int count) {
    if (count == 0) return 0;
    return bits < (1u << (count - 1)) ? static_cast<std::int32_t>(bits) - (1 << count) + 1
                                      : static_cast<std::int32_t>(bits);
}

int Category(std::int32_t value) {
    std::uint32_t magnitude = static_cast<std::uint32_t>(value < 0 ? -static_cast<std::int64_t>(value) : value);
    int bits = 0;
    while (magnitude != 0) {
        ++bits;
        magnitude >>= 1;
    }
    return bits;
}

constexpr int kFastBits = JpegBandSource::Table::kFastBits;

// The symbol of a code longer than the fast table's, at the front of `word`, and its
// length; -1 for no valid code.
int DecodeLong(const JpegBandSource::Table& table, std::uint64_t word, int& length) {
    for (length = kFastBits + 1; length <= 16; ++length) {
        const auto code = static_cast<std::int32_t>(word >> (64 - length));
        if (code <= table.maxCode[length]) return table.symbols[(table.valueOffset[length] + code) & 0xff];
    }
    return -1;
}

// The symbol of the code at `bit`, which moves past it; -1 for no valid code.
int Decode(const JpegBandSource::Table& table, const std::uint8_t* bytes, std::size_t& bit) {
    const std::uint64_t word = Peek(bytes, bit);
    const auto front = static_cast<unsigned>(word >> (64 - kFastBits));
    if (const int length = table.fastLength[front]; length != 0) {
        bit += static_cast<std::size_t>(length);
        return table.fastSymbol[front];
    }
    int length = 0;
    const int symbol = DecodeLong(table, word, length);
    if (symbol >= 0) bit += static_cast<std::size_t>(length);
    return symbol;
}

// Passes over one block's AC codes as libjpeg reads them: a run past the 63rd
// coefficient ends the block without complaint.
bool SkipAc(const JpegBandSource::Table& table, const std::uint8_t* bytes, std::size_t& bit) {
    for (int k = 1; k < 64; ++k) {
        const int symbol = Decode(table, bytes, bit);
        if (symbol < 0) return false;
        const int run = symbol >> 4, size = symbol & 15;
        if (size != 0) {
            k += run;
            bit += static_cast<std::size_t>(size);
        } else {
            if (run != 15) break;
            k += 15;
        }
    }
    return true;
}

// The skipper's reader: at least 56 bits at the front of a word after each Refill (the
// refill of F. Giesen's "reading bits in far too many ways", variant 4), so that one
// code and its extra bits need no check. It reads up to 8 bytes ahead: the scan's
// zeros after its end cover that.
class BitStream {
public:
    BitStream(const std::uint8_t* bytes, std::size_t bit) : base_(bytes) { Seek(bit); }

    void Seek(std::size_t bit) {
        at_ = base_ + (bit >> 3);
        word_ = 0;
        count_ = 0;
        Refill();
        Consume(static_cast<int>(bit & 7));
    }
    void Refill() {
        std::uint64_t next;
        std::memcpy(&next, at_, sizeof next);
        word_ |= __builtin_bswap64(next) >> count_;
        at_ += (63 - count_) >> 3;
        count_ |= 56;
    }
    std::uint64_t Front() const { return word_; }
    void Consume(int bits) {
        word_ <<= bits;
        count_ -= bits;
    }
    std::size_t Position() const { return static_cast<std::size_t>(at_ - base_) * 8 - static_cast<std::size_t>(count_); }

private:
    const std::uint8_t* base_;
    const std::uint8_t* at_ = nullptr;
    std::uint64_t word_ = 0;
    int count_ = 0;
};

// One block, its DC difference into `dc`; false for a code that is in neither table.
bool SkipBlock(const JpegBandSource::Table& dcTable, const JpegBandSource::Table& acTable, BitStream& in,
               std::int32_t& dc) {
    in.Refill();
    const auto front = static_cast<unsigned>(in.Front() >> (64 - kFastBits));
    int length = dcTable.fastLength[front];
    int category = dcTable.fastSymbol[front];
    if (length == 0 && (category = DecodeLong(dcTable, in.Front(), length)) < 0) return false;
    if (category != 0) dc += Extend(static_cast<std::uint32_t>((in.Front() << length) >> (64 - category)), category);
    in.Consume(length + category);
    // Two codes a refill: a code of the fast table and its extra bits take at most 26
    // bits, and a refill leaves at least 56.
    for (int k = 1; k < 64;) {
        in.Refill();
        unsigned entry = acTable.skip[in.Front() >> (64 - kFastBits)];
        if (entry != 0) {
            in.Consume(static_cast<int>(entry & 0xff));
            if (entry < 0x100) break;
            k += static_cast<int>(entry >> 8);
            if (k >= 64) break;
            entry = acTable.skip[in.Front() >> (64 - kFastBits)];
            if (entry != 0) {
                in.Consume(static_cast<int>(entry & 0xff));
                if (entry < 0x100) break;
                k += static_cast<int>(entry >> 8);
                continue;
            }
            in.Refill();
        }
        const int symbol = DecodeLong(acTable, in.Front(), length);
        if (symbol < 0) return false;
        const int run = symbol >> 4, size = symbol & 15;
        in.Consume(length + size);
        if (size == 0 && run != 15) break;
        k += run + 1;
    }
    return true;
}

JpegBandSource::Table BuildTable(const std::uint8_t* counts, const std::uint8_t* symbols, int total, bool dc) {
    JpegBandSource::Table table;
    table.defined = true;
    std::copy(symbols, symbols + total, table.symbols);
    int index = 0;
    std::uint32_t code = 0;
    for (int length = 1; length <= 16; ++length) {
        table.valueOffset[length] = index - static_cast<std::int32_t>(code);
        for (int i = 0; i < counts[length - 1]; ++i, ++index, ++code) {
            const std::uint8_t symbol = symbols[index];
            if (dc && symbol > 15) throw Declined{"a DC table with a category above 15"};
            // libjpeg's own check, before the code indexes the fast table: the codes of a
            // length must fit in it, all ones excepted.
            if (code + 1 >= (1u << length)) throw Declined{"a Huffman table whose codes overflow"};
            table.code[symbol] = static_cast<std::uint16_t>(code);
            table.length[symbol] = static_cast<std::uint8_t>(length);
            if (length <= kFastBits) {
                const unsigned shift = static_cast<unsigned>(kFastBits - length);
                const int run = symbol >> 4, size = symbol & 15;
                for (unsigned fill = 0; fill < (1u << shift); ++fill) {
                    const unsigned index = (code << shift) | fill;
                    table.fastLength[index] = static_cast<std::uint8_t>(length);
                    table.fastSymbol[index] = symbol;
                    // libjpeg: a run of zeros and a coefficient, 16 zeros, or the end.
                    const int advance = size != 0 ? run + 1 : run == 15 ? 16 : 0;
                    table.skip[index] = static_cast<std::uint16_t>((length + size) | advance << 8);
                }
            }
        }
        table.maxCode[length] = counts[length - 1] != 0 ? static_cast<std::int32_t>(code) - 1 : -1;
        code <<= 1;
    }
    table.maxCode[17] = 0x7fffffff;
    return table;
}

// Whether libjpeg reads the headers and starts the decode without an error or a warning
// (an undefined quantisation table, a JFIF version it does not know, ...), and makes
// `components` components of each pixel: the bands repeat these headers, and a band
// that warns fails.
bool LibjpegStartsCleanly(const std::uint8_t* data, std::size_t size, int components) {
    jpeg_decompress_struct d{};
    LibjpegErrors errors;
    errors.Attach(d);
    jpeg_create_decompress(&d);
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
    jpeg_read_header(&d, TRUE);
    d.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&d);
    const bool clean = errors.warnings == 0 && d.output_components == components;
    jpeg_destroy_decompress(&d);
    return clean;
}

std::uint16_t Read16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }

// Bits out, 0xFF stuffed, as an encoder writes them.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void Put(std::uint32_t bits, int count) {
        if (count == 0) return;
        held_ = held_ << count | (bits & ((std::uint64_t{1} << count) - 1));
        heldBits_ += count;
        while (heldBits_ >= 8) {
            heldBits_ -= 8;
            const auto byte = static_cast<std::uint8_t>(held_ >> heldBits_);
            out_.push_back(byte);
            if (byte == 0xff) out_.push_back(0);
        }
    }

    // Bits [from, to) of the unstuffed `bytes`.
    void Copy(const std::uint8_t* bytes, std::size_t from, std::size_t to) {
        if (heldBits_ == 0 && (from & 7) == 0) {
            // Aligned on both sides: whole bytes, stuffed a run at a time.
            const std::uint8_t* at = bytes + (from >> 3);
            const std::uint8_t* end = bytes + (to >> 3);
            while (at < end) {
                const auto* ff = static_cast<const std::uint8_t*>(std::memchr(at, 0xff, static_cast<std::size_t>(end - at)));
                const std::uint8_t* stop = ff != nullptr ? ff + 1 : end;
                out_.insert(out_.end(), at, stop);
                if (ff != nullptr) out_.push_back(0);
                at = stop;
            }
            from = to & ~std::size_t{7};
        }
        for (; to - from >= 32; from += 32) Put(Bits(bytes, from, 32), 32);
        Put(Bits(bytes, from, static_cast<int>(to - from)), static_cast<int>(to - from));
    }

    // The rest of the byte in 1-bits, as an encoder ends a segment.
    void PadWithOnes() {
        if (heldBits_ != 0) Put(0xff, 8 - heldBits_);
    }

private:
    std::vector<std::uint8_t>& out_;
    std::uint64_t held_ = 0;
    int heldBits_ = 0;
};

}  // namespace

std::optional<JpegBandSource> JpegBandSource::Index(const std::uint8_t* data, std::size_t size, std::string* whyNot,
                                                    int threads) {
    FileBytes file;
    file.reserve(size + kPadding);
    file.assign(data, data + size);
    return Index(std::move(file), whyNot, threads);
}

struct JpegBandSource::FrameComponent {
    int id, h, v;
};

struct JpegBandSource::Headers {
    std::vector<FrameComponent> frame;
    std::vector<int> scanOrder;  // the frame's components in the scan's order
    std::size_t scanStart = 0;   // the scan's first byte
};

void JpegBandSource::ReadFrame(std::uint8_t marker, const std::uint8_t* segment, std::size_t bodyBytes,
                               Headers& headers) {
    const std::uint8_t* body = segment + 4;
    if (bodyBytes < 6 || body[0] != 8) throw Declined{"not 8-bit samples"};
    layout_.height = Read16(body + 1);
    layout_.width = Read16(body + 3);
    const int count = body[5];
    if (count != 1 && count != 3) throw Declined{"neither 1 nor 3 components"};
    if (bodyBytes != 6u + 3u * count) throw Declined{"damaged frame header"};
    if (layout_.width == 0 || layout_.height == 0) throw Declined{"no height in the frame"};
    for (int c = 0; c < count; ++c) {
        const int h = body[7 + 3 * c] >> 4, v = body[7 + 3 * c] & 15;
        if (h < 1 || h > 4 || v < 1 || v > 4) throw Declined{"bad sampling factors"};
        for (const auto& seen : headers.frame)
            if (seen.id == body[6 + 3 * c]) throw Declined{"two components of one id"};
        headers.frame.push_back({body[6 + 3 * c], h, v});
    }
    layout_.components = count;
    // The frame is copied with its height left out: each band puts in its own.
    headerHead_.insert(headerHead_.end(), {0xff, marker});
    headerHead_.insert(headerHead_.end(), segment + 2, segment + 5);
    headerTail_.insert(headerTail_.end(), body + 3, body + bodyBytes);
}

void JpegBandSource::ReadHuffmanTables(const std::uint8_t* body, std::size_t bodyBytes) {
    for (std::size_t p = 0; p < bodyBytes;) {
        if (p + 17 > bodyBytes) throw Declined{"damaged Huffman table"};
        const int kind = body[p] >> 4, id = body[p] & 15;
        if (kind > 1 || id > 3) throw Declined{"damaged Huffman table"};
        int total = 0;
        for (int i = 0; i < 16; ++i) total += body[p + 1 + i];
        if (total > 256 || p + 17 + total > bodyBytes) throw Declined{"damaged Huffman table"};
        tables_[kind * 4 + id] = BuildTable(body + p + 1, body + p + 17, total, kind == 0);
        p += 17 + static_cast<std::size_t>(total);
    }
}

void JpegBandSource::ReadScanHeader(const std::uint8_t* body, std::size_t bodyBytes, Headers& headers) {
    if (bodyBytes < 1) throw Declined{"damaged scan header"};
    const int count = body[0];
    if (count != layout_.components) throw Declined{"more than one scan"};
    if (bodyBytes != 4u + 2u * count) throw Declined{"damaged scan header"};
    if (body[1 + 2 * count] != 0 || body[2 + 2 * count] != 63 || body[3 + 2 * count] != 0)
        throw Declined{"not a sequential scan"};
    std::vector<int>& scanOrder = headers.scanOrder;
    for (int i = 0; i < count; ++i) {
        const int id = body[1 + 2 * i];
        const int dc = body[2 + 2 * i] >> 4, ac = body[2 + 2 * i] & 15;
        auto c = std::find_if(headers.frame.begin(), headers.frame.end(),
                              [&](const FrameComponent& f) { return f.id == id; });
        if (c == headers.frame.end()) throw Declined{"a scan of an unknown component"};
        const int index = static_cast<int>(c - headers.frame.begin());
        if (std::find(scanOrder.begin(), scanOrder.end(), index) != scanOrder.end())
            throw Declined{"a component twice in the scan"};
        if (dc > 3 || ac > 3 || !tables_[dc].defined || !tables_[4 + ac].defined)
            throw Declined{"a scan without its Huffman tables"};
        scanOrder.push_back(index);
        scanComponents_.push_back({0, dc, 4 + ac});
    }
}

JpegBandSource::Headers JpegBandSource::ReadHeaders(const std::uint8_t* data, std::size_t size) {
    if (size < 4 || data[0] != 0xff || data[1] != 0xd8) throw Declined{"not a JPEG"};
    headerHead_ = {0xff, 0xd8};
    Headers headers;
    bool haveFrame = false;
    std::size_t at = 2;
    while (headers.scanStart == 0) {
        if (at + 4 > size || data[at] != 0xff) throw Declined{"damaged headers"};
        while (at < size && data[at] == 0xff) ++at;
        if (at + 3 > size) throw Declined{"damaged headers"};
        const std::uint8_t marker = data[at];
        const std::size_t segment = at - 1;
        const std::size_t length = Read16(data + at + 1);
        const std::uint8_t* body = data + at + 3;
        if (length < 2 || at + 1 + length > size) throw Declined{"damaged headers"};
        const std::size_t bodyBytes = length - 2;
        at += 1 + length;
        std::vector<std::uint8_t>& out = haveFrame ? headerTail_ : headerHead_;
        auto keep = [&] {
            out.push_back(0xff);
            out.insert(out.end(), data + segment + 1, data + at);
        };
        switch (marker) {
            case 0xc0:
            case 0xc1:
                if (haveFrame) throw Declined{"two frames"};
                ReadFrame(marker, data + segment, bodyBytes, headers);
                haveFrame = true;
                break;
            case 0xc4:
                ReadHuffmanTables(body, bodyBytes);
                keep();
                break;
            case 0xdb:
            case 0xe0:   // JFIF
            case 0xee:   // Adobe: its transform flag decides the colour conversion
                keep();
                break;
            case 0xdd:
                if (bodyBytes != 2) throw Declined{"damaged restart interval"};
                layout_.restartInterval = Read16(body);
                keep();
                break;
            case 0xda:
                if (!haveFrame) throw Declined{"a scan before the frame"};
                ReadScanHeader(body, bodyBytes, headers);
                keep();
                headers.scanStart = at;
                break;
            case 0xc2: case 0xc3: case 0xc5: case 0xc6: case 0xc7: case 0xc9: case 0xca: case 0xcb:
            case 0xcd: case 0xce: case 0xcf:
                throw Declined{"not a baseline JPEG"};
            case 0xcc:
            case 0xc8:
            case 0xdc:
            case 0xde:
            case 0xdf:
                throw Declined{"a marker this decoder does not take"};
            default:
                // 0x00: a stuffed byte among the headers, which libjpeg skips with a warning.
                if ((marker >= 0xd0 && marker <= 0xd9) || marker <= 0x01) throw Declined{"damaged headers"};
                break;  // other APPn and COM: nothing a decoder reads
        }
    }
    return headers;
}

void JpegBandSource::SetMcuGeometry(const Headers& headers) {
    JpegBandLayout& layout = layout_;
    int hMax = 1, vMax = 1;
    for (const auto& c : headers.frame) {
        hMax = std::max(hMax, c.h);
        vMax = std::max(vMax, c.v);
    }
    if (layout.components == 1) {
        if (headers.frame[0].h != 1 || headers.frame[0].v != 1) throw Declined{"grey with sampling factors"};
        scanComponents_[0].blocks = 1;
    } else {
        int blocks = 0;
        for (std::size_t i = 0; i < headers.scanOrder.size(); ++i) {
            const auto& f = headers.frame[static_cast<std::size_t>(headers.scanOrder[i])];
            scanComponents_[i].blocks = f.h * f.v;
            blocks += f.h * f.v;
            layout.verticalContext = layout.verticalContext || f.v != vMax;
        }
        if (blocks > 10) throw Declined{"too many blocks in an MCU"};
    }
    layout.mcuHeight = 8 * vMax;
    layout.mcusPerRow = (layout.width + 8 * hMax - 1) / (8 * hMax);
    layout.mcuRows = (layout.height + layout.mcuHeight - 1) / layout.mcuHeight;
}

void JpegBandSource::UnstuffScan(FileBytes file, std::size_t scanStart) {
    // In place over the file (the scan only shrinks), with where each restart was.
    std::uint8_t* const data = file.data();
    const std::size_t size = file.size();
    std::size_t kept = 0;
    for (std::size_t p = scanStart;;) {
        const auto* ff = static_cast<const std::uint8_t*>(std::memchr(data + p, 0xff, size - p));
        if (ff == nullptr) throw Declined{"the scan has no end (truncated)"};
        const std::size_t run = static_cast<std::size_t>(ff - data) - p;
        std::memmove(data + kept, data + p, run);
        kept += run;
        p += run + 1;
        if (p < size && data[p] == 0) {
            data[kept++] = 0xff;
            ++p;
            continue;
        }
        while (p < size && data[p] == 0xff) ++p;
        if (p >= size) throw Declined{"the scan has no end (truncated)"};
        const std::uint8_t marker = data[p++];
        if (marker >= 0xd0 && marker <= 0xd7) {
            if (marker - 0xd0 != static_cast<int>(restarts_.size() % 8)) throw Declined{"restart markers out of order"};
            restarts_.push_back(kept);
            continue;
        }
        if (marker != 0xd9) throw Declined{"a marker other than EOI after the scan"};
        break;
    }
    scanBytes_ = kept;
    file.resize(kept);
    file.resize(kept + kScanPadding, 0);
    scan_ = std::move(file);
}

void JpegBandSource::WalkScan(int threads) {
    // The skipper: every MCU, in order, checked against the bytes that hold it.
    const std::int64_t mcus = std::int64_t{layout_.mcusPerRow} * layout_.mcuRows;
    const int interval = layout_.restartInterval;
    if (interval != 0 && restarts_.size() != static_cast<std::size_t>((mcus - 1) / interval))
        throw Declined{"restart markers missing or extra"};
    if (interval == 0 && !restarts_.empty()) throw Declined{"restart markers without an interval"};
    rows_.resize(static_cast<std::size_t>(layout_.mcuRows));
    const int wanted = threads > 0 ? threads : FilterSpace::ProcessorCount();
    if (interval != 0) {
        indexedInParallel_ = IndexBySegments(wanted);
    } else {
        indexedInParallel_ = wanted > 1 && IndexInParallel(wanted);
        // Whatever the shared walk could not settle, one skipper settles, and declines.
        if (!indexedInParallel_) WalkSegments(0, 1);
    }
    if (interval == 0) MarkStartable();
    rows_[0].startable = true;
}

std::optional<JpegBandSource> JpegBandSource::Index(FileBytes file, std::string* whyNot, int threads) {
    try {
        JpegBandSource source;
        source.tables_.resize(8);
        const Headers headers = source.ReadHeaders(file.data(), file.size());
        // Before the scan is unstuffed over the file.
        if (!LibjpegStartsCleanly(file.data(), file.size(), source.layout_.components))
            throw Declined{"headers libjpeg refuses or warns of"};
        source.SetMcuGeometry(headers);
        source.UnstuffScan(std::move(file), headers.scanStart);
        source.WalkScan(threads);
        return source;
    } catch (const Declined& declined) {
        if (whyNot != nullptr) *whyNot = declined.why;
        return std::nullopt;
    }
}

void JpegBandSource::WalkSegments(std::size_t first, std::size_t end) {
    const JpegBandLayout& layout = layout_;
    const std::int64_t mcus = std::int64_t{layout.mcusPerRow} * layout.mcuRows;
    const std::int64_t interval = layout.restartInterval;
    const std::int64_t perSegment = interval != 0 ? interval : mcus;
    const std::int64_t mcuEnd = std::min(mcus, static_cast<std::int64_t>(end) * perSegment);
    const std::size_t endBit = scanBytes_ * 8;
    BitStream in(scan_.data(), first == 0 ? 0 : restarts_[first - 1] * 8);
    std::int32_t dc[3] = {};
    // libjpeg drops the partial byte before a restart and counts any whole byte left as
    // junk: each segment ends in the byte before the next one.
    const auto endsAt = [&](std::size_t byte) { return (in.Position() + 7) / 8 == byte; };
    for (std::int64_t mcu = static_cast<std::int64_t>(first) * perSegment; mcu < mcuEnd; ++mcu) {
        const bool atRestart = mcu % perSegment == 0;
        if (atRestart && mcu != static_cast<std::int64_t>(first) * perSegment) {
            const std::size_t next = restarts_[static_cast<std::size_t>(mcu / perSegment) - 1];
            if (!endsAt(next)) throw Declined{"a restart interval of the wrong length"};
            in.Seek(next * 8);
            std::fill(dc, dc + 3, 0);
        }
        if (mcu % layout.mcusPerRow == 0) {
            RowStart& start = rows_[static_cast<std::size_t>(mcu / layout.mcusPerRow)];
            start.bit = in.Position();
            std::copy(dc, dc + 3, start.dc);
            start.startable = interval == 0 || atRestart;
        }
        for (std::size_t c = 0; c < scanComponents_.size(); ++c) {
            const Component& component = scanComponents_[c];
            for (int b = 0; b < component.blocks; ++b)
                if (!SkipBlock(tables_[static_cast<std::size_t>(component.dcTable)],
                               tables_[static_cast<std::size_t>(component.acTable)], in, dc[c]))
                    throw Declined{"a bad Huffman code"};
        }
        if (in.Position() > endBit) throw Declined{"the scan ends early (truncated)"};
    }
    if (mcuEnd < mcus) {
        if (!endsAt(restarts_[end - 1])) throw Declined{"a restart interval of the wrong length"};
        return;
    }
    if (!endsAt(scanBytes_)) throw Declined{"data after the last MCU"};
    endBit_ = in.Position();
}

bool JpegBandSource::IndexBySegments(int threads) {
    // Restart segments start in a known state (a known MCU, predictors at 0): they are
    // shared out as they are, in runs of at least kMinRun bytes.
    constexpr std::size_t kMinRun = 16 * 1024;
    const std::size_t segments = restarts_.size() + 1;
    const std::size_t runs =
        std::min({static_cast<std::size_t>(std::max(threads, 1)), segments, scanBytes_ / kMinRun + 1});
    if (runs < 2) {
        WalkSegments(0, segments);
        return false;
    }
    std::vector<std::optional<Declined>> failures(runs);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < runs; ++i)
        workers.emplace_back([&, i] {
            try {
                WalkSegments(segments * i / runs, segments * (i + 1) / runs);
            } catch (const Declined& declined) {
                failures[i] = declined;
            } catch (...) {
                failures[i] = Declined{"out of memory"};
            }
        });
    for (auto& worker : workers) worker.join();
    // The first failure in the scan's order, as one walk would have met it.
    for (const auto& failure : failures)
        if (failure) throw *failure;
    return true;
}

namespace {

// The shared walk of a scan without restarts: each stretch of the scan walked from a
// guessed MCU start, each path followed on until it meets the next one's, and the true
// path put together from them.
// 16 bytes: a walk keeps one an MCU, so that the marks of a 24 Mpix picture are a few MiB,
// reserved once. Bit offsets fit 32 bits: IndexInParallel takes only scans that small.
struct Mark {
    std::uint32_t bit;
    std::int32_t dc[3];
};

struct Stretch {
    std::size_t begin = 0, end = 0;  // bits
    std::vector<Mark> marks;         // every MCU start walked, in order
    std::vector<Mark> onward;        // ... past the end, kept apart while others read `marks`
    bool ok = true;
    std::size_t handOver = 0;        // the mark where the next stretch's path is met
    std::size_t takeOver = 0;        // ... and its index among the next stretch's marks
};

// One MCU passed over, its DC predictors in `dc`; false at a bad code. Inlined into each
// walk, as the skipper's loop is.
class McuSkipper {
public:
    McuSkipper(const std::vector<JpegBandSource::Table>& tables,
               const std::vector<JpegBandSource::Component>& components)
        : tables_(tables), components_(components) {}
    bool operator()(BitStream& in, std::int32_t* dc) const {
        for (std::size_t c = 0; c < components_.size(); ++c) {
            const JpegBandSource::Component& component = components_[c];
            for (int b = 0; b < component.blocks; ++b)
                if (!SkipBlock(tables_[static_cast<std::size_t>(component.dcTable)],
                               tables_[static_cast<std::size_t>(component.acTable)], in, dc[c]))
                    return false;
        }
        return true;
    }

private:
    const std::vector<JpegBandSource::Table>& tables_;
    const std::vector<JpegBandSource::Component>& components_;
};

// The marks all walks may keep together; past it a path is walking garbage.
class MarkBudget {
public:
    explicit MarkBudget(std::int64_t limit) : limit_(limit) {}
    // Called once every 1024 marks a walk keeps: false once the walks have spent it.
    bool Spend() { return spent_.fetch_add(1024) + 1024 <= limit_; }

private:
    std::atomic<std::int64_t> spent_{0};
    const std::int64_t limit_;
};

// `first` on every stretch, then, once all are done and all went well, `then` on every
// stretch: on up to `threads` threads started once (this one among them), each taking the
// next stretch not yet taken, so that a thread that starts late or a core busy elsewhere
// holds up none of the others.
template <class First, class Then>
void InParallel(std::vector<Stretch>& parts, int threads, First&& first, Then&& then) {
    const auto count = static_cast<std::ptrdiff_t>(std::min(parts.size(), static_cast<std::size_t>(std::max(threads, 1))));
    // Settled once, by the barrier, before any thread goes on to `then` (whose failures
    // write `ok` again).
    bool allWell = false;
    const auto verdict = [&]() noexcept {
        allWell = std::all_of(parts.begin(), parts.end(), [](const Stretch& part) { return part.ok; });
    };
    std::barrier allWalked(count, verdict);
    std::atomic<std::size_t> nextFirst{0}, nextThen{0};
    const auto share = [&](auto& work, std::atomic<std::size_t>& next) {
        for (std::size_t i; (i = next.fetch_add(1)) < parts.size();) {
            try {
                work(parts[i], i);
            } catch (...) {
                parts[i].ok = false;
            }
        }
    };
    const auto worker = [&] {
        share(first, nextFirst);
        allWalked.arrive_and_wait();
        if (allWell) share(then, nextThen);
    };
    std::vector<std::thread> workers;
    std::ptrdiff_t started = 1;
    try {
        for (; started < count; ++started) workers.emplace_back(worker);
    } catch (const std::system_error&) {
        // Fewer threads: the ones that did not start are not waited for.
        for (std::ptrdiff_t missing = started; missing < count; ++missing) allWalked.arrive_and_drop();
    }
    worker();
    for (auto& thread : workers) thread.join();
}

// A stretch from a guess: an MCU starts at its first byte, with predictors of 0. The
// last stretch walks to the scan's end (`totalBytes`). A guess that runs into a code no
// table has was no MCU's start: the walk starts again a byte on, so that one unlucky guess
// does not leave the whole scan to one skipper (up to 1024 times: at high qualities most
// guesses meet such a code within a few MCUs, and each costs no more). The first stretch starts
// where the scan does, and its walk is the true one from the start.
void WalkFromGuess(Stretch& part, bool first, bool last, const std::uint8_t* bytes, std::size_t totalBytes,
                   const McuSkipper& mcu, MarkBudget& budget) {
    constexpr int kGuesses = 1024;
    for (std::size_t start = part.begin, guess = 0;; start += 8, ++guess) {
        BitStream in(bytes, start);
        Mark mark{static_cast<std::uint32_t>(start), {0, 0, 0}};
        part.marks.clear();
        bool badCode = false;
        for (;;) {
            mark.bit = static_cast<std::uint32_t>(in.Position());
            part.marks.push_back(mark);
            if (last ? (mark.bit + 7) / 8 >= totalBytes : mark.bit >= part.end) break;
            if (part.marks.size() % 1024 == 0 && !budget.Spend()) {
                part.ok = false;
                return;
            }
            if (!mcu(in, mark.dc)) {
                badCode = true;
                break;
            }
        }
        if (!badCode) return;
        if (first || guess + 1 == kGuesses || start + 8 >= part.end) {
            part.ok = false;
            return;
        }
    }
}

// A stretch's path on into the next stretch until it reaches an MCU start that the next
// walk (`next`) passed too: from there both walks are one, whatever the guess was.
void FollowIntoNext(Stretch& part, const std::vector<Mark>& next, const std::uint8_t* bytes, const McuSkipper& mcu,
                    MarkBudget& budget) {
    Mark mark = part.marks.back();
    BitStream in(bytes, mark.bit);
    for (std::size_t j = 0;;) {
        while (j < next.size() && next[j].bit < mark.bit) ++j;
        if (j == next.size()) {
            part.ok = false;
            return;
        }
        if (next[j].bit == mark.bit) {
            part.handOver = part.marks.size() - 1 + part.onward.size();
            part.takeOver = j;
            return;
        }
        if (!mcu(in, mark.dc)) {
            part.ok = false;
            return;
        }
        mark.bit = static_cast<std::uint32_t>(in.Position());
        part.onward.push_back(mark);
        if (part.onward.size() % 1024 == 0 && !budget.Spend()) {
            part.ok = false;
            return;
        }
    }
}

// The true path: stretch 0 up to where it meets stretch 1's walk, that walk on to where
// it meets stretch 2's, ...; a later walk's MCU count and predictors are off by what the
// true path had where it met it. Each row's start into `rows`; the bit after the last
// MCU, or nullopt when the paths do not join up.
std::optional<std::size_t> FollowTruePath(const std::vector<Stretch>& parts, const JpegBandLayout& layout,
                                          std::vector<JpegBandSource::RowStart>& rows) {
    const std::int64_t mcus = std::int64_t{layout.mcusPerRow} * layout.mcuRows;
    std::int64_t index = 0;  // the true MCU index of parts[i].marks[from]
    std::int32_t offset[3] = {};
    std::size_t from = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Stretch& part = parts[i];
        const bool last = i + 1 == parts.size();
        const std::size_t to = last ? part.marks.size() : part.handOver;
        if (to < from) return std::nullopt;
        for (std::size_t k = from; k < to; ++k) {
            const std::int64_t m = index + static_cast<std::int64_t>(k - from);
            const Mark& mark = part.marks[k];
            if (m == mcus) return mark.bit;
            if (m % layout.mcusPerRow == 0) {
                JpegBandSource::RowStart& start = rows[static_cast<std::size_t>(m / layout.mcusPerRow)];
                start.bit = mark.bit;
                for (int c = 0; c < 3; ++c) start.dc[c] = mark.dc[c] + offset[c];
                start.startable = true;
            }
        }
        if (last) break;
        const Mark& meet = part.marks[to];
        const Mark& theirs = parts[i + 1].marks[part.takeOver];
        for (int c = 0; c < 3; ++c) offset[c] = meet.dc[c] + offset[c] - theirs.dc[c];
        index += static_cast<std::int64_t>(to - from);
        from = part.takeOver;
    }
    return std::nullopt;
}

}  // namespace

bool JpegBandSource::IndexInParallel(int threads) {
    // A stretch small enough to share, large enough that the paths meet inside it: the
    // guessed path falls into step within a few MCUs on real scans.
    constexpr std::size_t kMinStretch = 16 * 1024;
    const std::size_t total = scanBytes_;
    // A few stretches a thread where the scan is long, taken in turn, so that the walk
    // ends soon after the last thread to start; the extra ones larger, since a guessed
    // path may need a long way to fall into step.
    constexpr std::size_t kMinExtraStretch = 64 * 1024;
    const auto share = static_cast<std::size_t>(threads);
    const int stretches = static_cast<int>(
        std::max(std::min(share, total / kMinStretch), std::min(share * 4, total / kMinExtraStretch)));
    if (stretches < 2) return false;
    // Every walk keeps a mark an MCU (16 bytes): the true walks together hold about as
    // many as the picture has MCUs, a guessed path little more before it falls into step.
    // Past that (a path walking garbage) or for pictures of very many MCUs, one skipper
    // keeps a mark a row instead.
    const std::int64_t mcuCount = std::int64_t{layout_.mcusPerRow} * layout_.mcuRows;
    constexpr std::int64_t kMaxMcus = 2 << 20;
    if (mcuCount > kMaxMcus) return false;
    if ((total + kScanPadding) * 8 > UINT32_MAX) return false;
    MarkBudget budget(mcuCount + mcuCount / 2 + 4096 * std::int64_t{stretches});
    std::vector<Stretch> parts(static_cast<std::size_t>(stretches));
    for (int i = 0; i < stretches; ++i) {
        Stretch& part = parts[static_cast<std::size_t>(i)];
        part.begin = total * static_cast<std::size_t>(i) / static_cast<std::size_t>(stretches) * 8;
        part.end = total * static_cast<std::size_t>(i + 1) / static_cast<std::size_t>(stretches) * 8;
        // Room for the stretch's share of the MCUs and the path on into the next one, so
        // that no walk copies its marks as they grow: the MCUs are spread about as the bytes.
        const auto mcus = static_cast<std::size_t>(mcuCount) / static_cast<std::size_t>(stretches);
        part.marks.reserve(mcus + mcus / 4 + 4096);
    }
    const std::uint8_t* bytes = scan_.data();
    const McuSkipper mcu(tables_, scanComponents_);

    InParallel(
        parts, threads,
        [&](Stretch& part, std::size_t i) {
            WalkFromGuess(part, i == 0, i + 1 == parts.size(), bytes, total, mcu, budget);
        },
        [&](Stretch& part, std::size_t i) {
            if (i + 1 < parts.size()) FollowIntoNext(part, parts[i + 1].marks, bytes, mcu, budget);
        });
    for (auto& part : parts) {
        if (!part.ok) return false;
        part.marks.insert(part.marks.end(), part.onward.begin(), part.onward.end());
    }
    const std::optional<std::size_t> end = FollowTruePath(parts, layout_, rows_);
    if (!end) return false;
    endBit_ = *end;
    // Anything but a clean end (short, long, data left over) is for the one skipper to
    // settle.
    return (endBit_ + 7) / 8 == scanBytes_;
}

void JpegBandSource::MarkStartable() {
    // A band starting at a row codes each component's first DC value as its first
    // difference: the file's table needs a code for that value's category.
    const std::uint8_t* bytes = scan_.data();
    for (auto& start : rows_) {
        BitStream in(bytes, start.bit);
        std::int32_t dc[3];
        std::copy(start.dc, start.dc + 3, dc);
        for (std::size_t c = 0; c < scanComponents_.size(); ++c) {
            const Component& component = scanComponents_[c];
            const Table& dcTable = tables_[static_cast<std::size_t>(component.dcTable)];
            for (int b = 0; b < component.blocks; ++b) {
                SkipBlock(dcTable, tables_[static_cast<std::size_t>(component.acTable)], in, dc[c]);
                if (b == 0) {
                    const int needed = Category(dc[c]);
                    start.startable = start.startable && needed <= 15 && dcTable.length[needed] != 0;
                }
            }
        }
    }
}

bool JpegBandSource::CanStartAt(int row) const {
    return row >= 0 && row < layout_.mcuRows && rows_[static_cast<std::size_t>(row)].startable;
}

std::vector<std::uint8_t> JpegBandSource::Synthesise(int first, int end) const {
    std::vector<std::uint8_t> out;
    Synthesise(first, end, out);
    return out;
}

void JpegBandSource::Synthesise(int first, int end, std::vector<std::uint8_t>& out) const {
    if (!CanStartAt(first) || end <= first || end > layout_.mcuRows)
        throw std::logic_error("JpegBandSource::Synthesise: not a band this file can start");
    const RowStart& start = rows_[static_cast<std::size_t>(first)];
    const std::size_t from = start.bit;
    const std::size_t to = end == layout_.mcuRows ? endBit_ : rows_[static_cast<std::size_t>(end)].bit;
    const int height = std::min(end * layout_.mcuHeight, layout_.height) - first * layout_.mcuHeight;

    out.reserve(headerHead_.size() + headerTail_.size() + (to - from) / 8 * 102 / 100 + 64);
    out.assign(headerHead_.begin(), headerHead_.end());
    out.push_back(static_cast<std::uint8_t>(height >> 8));
    out.push_back(static_cast<std::uint8_t>(height & 0xff));
    out.insert(out.end(), headerTail_.begin(), headerTail_.end());

    // The first MCU: each component's first DC difference becomes its value, since the
    // band's decoder starts its predictors at 0; every other bit is copied.
    const std::uint8_t* bytes = scan_.data();
    BitWriter writer(out);
    std::size_t bit = from;
    for (std::size_t c = 0; c < scanComponents_.size(); ++c) {
        const Component& component = scanComponents_[c];
        const Table& dcTable = tables_[static_cast<std::size_t>(component.dcTable)];
        const Table& acTable = tables_[static_cast<std::size_t>(component.acTable)];
        for (int b = 0; b < component.blocks; ++b) {
            std::size_t copyFrom = bit;
            if (b == 0) {
                const int category = Decode(dcTable, bytes, bit);
                const std::int32_t value = start.dc[c] + Extend(Bits(bytes, bit, category), category);
                bit += static_cast<std::size_t>(category);
                const int needed = Category(value);
                writer.Put(dcTable.code[needed], dcTable.length[needed]);
                writer.Put(static_cast<std::uint32_t>(value < 0 ? value - 1 : value), needed);
                copyFrom = bit;
            } else {
                const int category = Decode(dcTable, bytes, bit);
                bit += static_cast<std::size_t>(category);
            }
            SkipAc(acTable, bytes, bit);
            writer.Copy(bytes, copyFrom, bit);
        }
    }

    // The rest as it is, with the restarts inside the band renumbered from RST0.
    auto restart = std::upper_bound(restarts_.begin(), restarts_.end(), from / 8);
    for (int number = 0; restart != restarts_.end() && *restart * 8 < to; ++restart, ++number) {
        writer.Copy(bytes, bit, *restart * 8);
        writer.PadWithOnes();
        out.push_back(0xff);
        out.push_back(static_cast<std::uint8_t>(0xd0 + (number & 7)));
        bit = *restart * 8;
    }
    writer.Copy(bytes, bit, to);
    writer.PadWithOnes();
    out.push_back(0xff);
    out.push_back(0xd9);
}

}  // namespace hsvadjust
