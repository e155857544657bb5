#include "png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/processor_count.h"

namespace hsvadjust {
namespace {

// Deflate refers back at most this far, so this much of the data before a strip is all
// its compressor needs to see to compress as one stream would.
constexpr std::size_t kWindowBytes = 32768;
// IDAT payload: framing costs 12 bytes a chunk, so this is free, and it bounds what
// waits here for the sink.
constexpr std::size_t kIdatBytes = 256 * 1024;
// Default strip size in samples. Each strip costs its flush marker, a block boundary and
// a 32 KiB dictionary to hash: on a 24-megapixel photo 256 KiB strips are 0.01 % larger
// than one stream and as fast as larger ones, and what is in flight stays about 1 MiB a
// thread.
constexpr std::size_t kStripBytes = 256 * 1024;
constexpr std::size_t kMaxChunkBytes = 0x7fffffff;

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

void PutU32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// --- Row filters, as libpng chooses them -----------------------------------------------

// A filtered byte's weight: its distance from zero when read as signed.
inline unsigned Cost(std::uint8_t v) { return v < 128 ? v : 256u - v; }

std::size_t NoneCost(const std::uint8_t* row, std::size_t n) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += Cost(row[i]);
    return sum;
}

std::size_t SubRow(const std::uint8_t* __restrict row, std::size_t n, std::size_t bpp,
                   std::uint8_t* __restrict out) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < bpp; ++i) {
        out[i] = row[i];
        sum += Cost(out[i]);
    }
    for (std::size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
        sum += Cost(out[i]);
    }
    return sum;
}

std::size_t UpRow(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above, std::size_t n,
                  std::uint8_t* __restrict out) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
        sum += Cost(out[i]);
    }
    return sum;
}

std::size_t AverageRow(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above, std::size_t n,
                       std::size_t bpp, std::uint8_t* __restrict out) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < bpp; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - (above[i] >> 1));
        sum += Cost(out[i]);
    }
    for (std::size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + above[i]) >> 1));
        sum += Cost(out[i]);
    }
    return sum;
}

inline int PaethPredictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

std::size_t PaethRow(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above, std::size_t n,
                     std::size_t bpp, std::uint8_t* __restrict out) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < bpp; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
        sum += Cost(out[i]);
    }
    for (std::size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - PaethPredictor(row[i - bpp], above[i], above[i - bpp]));
        sum += Cost(out[i]);
    }
    return sum;
}

// Writes the filter type and the filtered row to out[0..n]. Candidates are tried in
// libpng's order and only a strictly smaller sum replaces the best so far, so ties go the
// way libpng's go. `scratch` holds 2 * n bytes.
void FilterRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t n, std::size_t bpp, bool adaptive,
               std::uint8_t* out, std::uint8_t* scratch) {
    std::uint8_t bestType = 0;
    const std::uint8_t* best = row;
    if (adaptive) {
        std::size_t bestSum = NoneCost(row, n);
        std::uint8_t* trial = scratch;
        std::uint8_t* spare = scratch + n;
        auto consider = [&](std::uint8_t type, std::size_t sum) {
            if (sum < bestSum) {
                bestSum = sum;
                bestType = type;
                best = trial;
                std::swap(trial, spare);
            }
        };
        consider(1, SubRow(row, n, bpp, trial));
        consider(2, UpRow(row, above, n, trial));
        consider(3, AverageRow(row, above, n, bpp, trial));
        consider(4, PaethRow(row, above, n, bpp, trial));
    }
    out[0] = bestType;
    std::memcpy(out + 1, best, n);
}

// --- Strips ----------------------------------------------------------------------------

struct Layout {
    std::size_t rowBytes = 0;  // samples of one row in bytes, without the filter byte
    std::size_t bpp = 0;       // bytes per pixel: how far back Sub, Average and Paeth look
    bool adaptive = true;
    int level = 6;
    int strategy = Z_FILTERED;
};

// One strip on its way: raw rows in, a deflate stream out.
struct Strip {
    // In PNG byte order: the row above the first history row (zeros at the image's top),
    // the history rows (whose filtered form is the strip's dictionary), the strip's rows.
    std::vector<std::uint8_t> raw;
    int historyRows = 0;
    int rows = 0;
    int filled = 0;
    bool last = false;

    // Written by whoever compresses the strip, read by the writer once `done`.
    std::vector<std::uint8_t> deflated;
    std::size_t deflatedSize = 0;
    uLong adler = 1;
    std::size_t dataSize = 0;  // filtered bytes of the strip's own rows
    std::exception_ptr error;
    bool done = false;  // guarded by the writer's mutex
};

// The filter and deflate state of one thread, reused from strip to strip.
class StripCompressor {
public:
    explicit StripCompressor(const Layout& layout) : layout_(layout) {}
    ~StripCompressor() {
        if (ready_) deflateEnd(&z_);
    }
    StripCompressor(const StripCompressor&) = delete;
    StripCompressor& operator=(const StripCompressor&) = delete;

    // Never throws: a failure is handed back in the strip.
    void Run(Strip& strip) noexcept {
        try {
            Compress(strip);
        } catch (...) {
            strip.error = std::current_exception();
        }
    }

private:
    void Compress(Strip& strip);
    void Deflate(Strip& strip, const std::uint8_t* data, std::size_t size);

    const Layout& layout_;
    z_stream z_{};
    bool ready_ = false;
    std::vector<std::uint8_t> filtered_;
    std::vector<std::uint8_t> scratch_;
};

void StripCompressor::Compress(Strip& strip) {
    if (!ready_) {
        // Raw deflate: the one zlib header and checksum of the file are the writer's.
        if (deflateInit2(&z_, layout_.level, Z_DEFLATED, -15, 8, layout_.strategy) != Z_OK)
            Fail("PNG compressor could not start (out of memory)");
        ready_ = true;
    } else if (deflateReset(&z_) != Z_OK) {
        Fail("PNG compressor could not be reset");
    }

    const std::size_t rb = layout_.rowBytes, filteredRow = rb + 1;
    const std::size_t rows = static_cast<std::size_t>(strip.historyRows + strip.rows);
    filtered_.resize(rows * filteredRow);
    scratch_.resize(2 * rb);
    for (std::size_t r = 0; r < rows; ++r)
        FilterRow(strip.raw.data() + (r + 1) * rb, strip.raw.data() + r * rb, rb, layout_.bpp, layout_.adaptive,
                  filtered_.data() + r * filteredRow, scratch_.data());

    const std::size_t historyBytes = static_cast<std::size_t>(strip.historyRows) * filteredRow;
    const std::uint8_t* data = filtered_.data() + historyBytes;
    strip.dataSize = static_cast<std::size_t>(strip.rows) * filteredRow;
    strip.adler = adler32_z(adler32(0, Z_NULL, 0), data, strip.dataSize);
    if (historyBytes > 0) {
        const std::size_t dictionary = std::min(kWindowBytes, historyBytes);
        if (deflateSetDictionary(&z_, data - dictionary, static_cast<uInt>(dictionary)) != Z_OK)
            Fail("PNG compressor refused its dictionary");
    }
    Deflate(strip, data, strip.dataSize);
}

void StripCompressor::Deflate(Strip& strip, const std::uint8_t* data, std::size_t size) {
    // A strip ends on a byte boundary (sync flush) and without the final-block bit, so the
    // next strip's stream simply continues it; the last one finishes the stream.
    const int finalFlush = strip.last ? Z_FINISH : Z_SYNC_FLUSH;
    const std::size_t bound = deflateBound(&z_, size) + 64;
    if (strip.deflated.size() < bound) strip.deflated.resize(bound);
    std::size_t in = 0, out = 0;
    // zlib counts in 32 bits; a strip of one very wide row may not fit.
    constexpr std::size_t kStep = std::size_t{1} << 30;
    for (;;) {
        const std::size_t step = std::min(size - in, kStep);
        const bool lastStep = in + step == size;
        const int flush = lastStep ? finalFlush : Z_NO_FLUSH;
        z_.next_in = const_cast<Bytef*>(data + in);
        z_.avail_in = static_cast<uInt>(step);
        int rc;
        do {
            if (out == strip.deflated.size()) strip.deflated.resize(strip.deflated.size() * 2);
            const std::size_t room = std::min(strip.deflated.size() - out, kStep);
            z_.next_out = strip.deflated.data() + out;
            z_.avail_out = static_cast<uInt>(room);
            rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) Fail("PNG compressor failed");
            out = static_cast<std::size_t>(z_.next_out - strip.deflated.data());
        } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        in += step;
        if (lastStep) break;
    }
    strip.deflatedSize = out;
}

// --- Chunks ----------------------------------------------------------------------------

bool ValidKeyword(const std::string& keyword) {
    if (keyword.empty() || keyword.size() > 79) return false;
    if (keyword.front() == ' ' || keyword.back() == ' ') return false;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(keyword[i]);
        if (c < 0x20 || c > 0x7e) return false;
        if (c == ' ' && keyword[i + 1] == ' ') return false;
    }
    return true;
}

void CheckKeyword(const std::string& keyword, const char* what) {
    if (!ValidKeyword(keyword))
        Fail(std::string("PNG ") + what + " keyword \"" + keyword +
             "\" is not 1 to 79 printable ASCII characters without leading, trailing or double spaces");
}

bool IsAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

void Append(std::vector<std::uint8_t>& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

std::vector<std::uint8_t> InternationalText(const std::string& keyword, const std::string& text) {
    std::vector<std::uint8_t> data;
    Append(data, keyword);
    // Keyword end, uncompressed, method 0, no language tag, no translated keyword.
    const std::uint8_t fields[] = {0, 0, 0, 0, 0};
    data.insert(data.end(), std::begin(fields), std::end(fields));
    Append(data, text);
    return data;
}

// The two bytes in front of the deflate data, as zlib writes them for this level.
void ZlibHeader(int level, int strategy, std::uint8_t out[2]) {
    unsigned levelFlags = 3;
    if (strategy >= Z_HUFFMAN_ONLY || level < 2)
        levelFlags = 0;
    else if (level < 6)
        levelFlags = 1;
    else if (level == 6)
        levelFlags = 2;
    unsigned header = ((Z_DEFLATED + ((15 - 8) << 4)) << 8) | (levelFlags << 6);
    header += 31 - header % 31;
    out[0] = static_cast<std::uint8_t>(header >> 8);
    out[1] = static_cast<std::uint8_t>(header);
}

}  // namespace

// --- The writer ------------------------------------------------------------------------

class PngStripWriter::Impl {
public:
    Impl(PngSink sink, const PngHeader& header, const PngMetadata& metadata, const PngWriteOptions& options);
    ~Impl() { StopWorkers(); }

    // Runs one public call; any failure leaves the writer spent and its threads joined.
    template <class F>
    void Guarded(F&& f) {
        if (state_ == State::kFailed) Fail("PNG writer cannot go on after an earlier error");
        if (state_ == State::kFinished) Fail("PNG writer has already finished its image");
        try {
            f();
        } catch (...) {
            state_ = State::kFailed;
            StopWorkers();
            throw;
        }
    }

    void AddRows(const std::uint8_t* rows, std::ptrdiff_t stride, int count);
    void Finish();

private:
    enum class State { kOpen, kFinished, kFailed };

    void WriteChunk(const char* type, const std::uint8_t* data, std::size_t size);
    void WriteChunk(const char* type, const std::vector<std::uint8_t>& data) {
        WriteChunk(type, data.data(), data.size());
    }
    void WriteHeaderChunks(const PngMetadata& metadata);
    void StartStrip();
    void SubmitStrip();
    // Emits finished strips in order; waits while more than `limit` are still in flight.
    void Collect(std::size_t limit);
    void EmitStrip(Strip& strip);
    void AppendImageData(const std::uint8_t* data, std::size_t size);
    void WorkerLoop();
    void StopWorkers();

    PngSink sink_;
    PngHeader header_;
    Layout layout_;
    int stripRows_ = 0;
    int threads_ = 1;
    std::size_t maxInFlight_ = 1;
    bool swapBytes_ = false;
    State state_ = State::kOpen;

    int rowsIn_ = 0;
    // The last raw rows seen, for the next strip's row above and history.
    int historyMax_ = 0;  // rows whose filtered bytes cover the deflate window
    int keepRows_ = 0;    // historyMax_ and the row above it
    std::vector<std::uint8_t> tail_;
    int tailRows_ = 0;

    std::unique_ptr<Strip> current_;
    std::deque<std::unique_ptr<Strip>> inFlight_;  // in image order
    std::vector<std::unique_ptr<Strip>> spare_;
    std::unique_ptr<StripCompressor> ownCompressor_;  // a single thread compresses here

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Strip*> queue_;
    bool stop_ = false;
    std::vector<std::thread> workers_;

    std::vector<std::uint8_t> idat_;  // image data not yet written as a chunk
    uLong adler_ = 1;
};

PngStripWriter::Impl::Impl(PngSink sink, const PngHeader& header, const PngMetadata& metadata,
                           const PngWriteOptions& options)
    : sink_(std::move(sink)), header_(header) {
    if (!sink_) Fail("PNG writer needs a sink");
    if (header.width < 1) Fail("PNG width must be 1 to 2147483647, not " + std::to_string(header.width));
    if (header.height < 1) Fail("PNG height must be 1 to 2147483647, not " + std::to_string(header.height));
    if (header.channels < 1 || header.channels > 4)
        Fail("PNG channels must be 1 to 4, not " + std::to_string(header.channels));
    if (header.bitDepth != 8 && header.bitDepth != 16)
        Fail("PNG bit depth must be 8 or 16, not " + std::to_string(header.bitDepth));
    if (options.compression < 0 || options.compression > 9)
        Fail("PNG compression must be 0 to 9, not " + std::to_string(options.compression));
    if (options.threads < 0) Fail("PNG threads must be 0 or more, not " + std::to_string(options.threads));
    if (options.stripRows < 0) Fail("PNG strip rows must be 0 or more, not " + std::to_string(options.stripRows));

    layout_.bpp = static_cast<std::size_t>(header.channels * header.bitDepth / 8);
    layout_.rowBytes = layout_.bpp * static_cast<std::size_t>(header.width);
    layout_.level = options.compression;
    // Stored data gains nothing from filtering; filtered data compresses better with
    // zlib's strategy for it, which libpng uses too.
    layout_.adaptive = options.compression > 0;
    layout_.strategy = layout_.adaptive ? Z_FILTERED : Z_DEFAULT_STRATEGY;
    swapBytes_ = header.bitDepth == 16 && std::endian::native == std::endian::little;

    std::size_t rows = options.stripRows;
    if (rows == 0) rows = std::max<std::size_t>(1, (kStripBytes + layout_.rowBytes - 1) / layout_.rowBytes);
    stripRows_ = static_cast<int>(std::min<std::size_t>(rows, static_cast<std::size_t>(header.height)));
    const long long strips = (static_cast<long long>(header.height) + stripRows_ - 1) / stripRows_;
    const int wanted = options.threads > 0 ? options.threads : FilterSpace::ProcessorCount();
    threads_ = static_cast<int>(std::max(1LL, std::min<long long>(wanted, strips)));
    // A strip or so queued per four threads, so that none waits for work while the oldest
    // strip is written out and the next one filled.
    maxInFlight_ = static_cast<std::size_t>(threads_ + threads_ / 4 + 1);
    if (layout_.adaptive) {
        historyMax_ = static_cast<int>(std::min<std::size_t>(
            (kWindowBytes + layout_.rowBytes) / (layout_.rowBytes + 1), static_cast<std::size_t>(header.height)));
        keepRows_ = historyMax_ + 1;
    }

    WriteHeaderChunks(metadata);
    idat_.reserve(kIdatBytes);
    std::uint8_t zlibHeader[2];
    ZlibHeader(layout_.level, layout_.strategy, zlibHeader);
    AppendImageData(zlibHeader, 2);
}

void PngStripWriter::Impl::WriteChunk(const char* type, const std::uint8_t* data, std::size_t size) {
    if (size > kMaxChunkBytes) Fail(std::string("PNG ") + type + " chunk would exceed 2 GiB");
    std::uint8_t head[8];
    PutU32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0) crc = crc32_z(crc, data, size);
    std::uint8_t tail[4];
    PutU32(tail, static_cast<std::uint32_t>(crc));
    sink_(head, sizeof head);
    if (size > 0) sink_(data, size);
    sink_(tail, sizeof tail);
}

void PngStripWriter::Impl::WriteHeaderChunks(const PngMetadata& metadata) {
    // Everything is checked before the first byte goes out.
    const std::string iccName = metadata.iccName.empty() ? "icc" : metadata.iccName;
    if (!metadata.icc.empty()) CheckKeyword(iccName, "ICC profile");
    std::size_t exifSkip = 0;
    if (!metadata.exif.empty()) {
        const auto& e = metadata.exif;
        if (e.size() >= 6 && std::memcmp(e.data(), "Exif\0\0", 6) == 0) exifSkip = 6;
        const std::uint8_t* tiff = e.data() + exifSkip;
        const bool tiffHeader = e.size() >= exifSkip + 8 && (std::memcmp(tiff, "II*\0", 4) == 0 ||
                                                             std::memcmp(tiff, "MM\0*", 4) == 0);
        if (!tiffHeader) Fail("PNG EXIF data does not start with a TIFF header (II*\\0 or MM\\0*)");
    }
    if (metadata.xmp.find('\0') != std::string::npos) Fail("PNG XMP packet contains a NUL byte");
    for (const auto& [keyword, text] : metadata.text) {
        CheckKeyword(keyword, "text");
        if (text.find('\0') != std::string::npos) Fail("PNG text \"" + keyword + "\" contains a NUL byte");
    }

    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    sink_(kSignature, sizeof kSignature);

    static const std::uint8_t kColourType[5] = {0, 0, 4, 2, 6};
    std::uint8_t ihdr[13];
    PutU32(ihdr, static_cast<std::uint32_t>(header_.width));
    PutU32(ihdr + 4, static_cast<std::uint32_t>(header_.height));
    ihdr[8] = static_cast<std::uint8_t>(header_.bitDepth);
    ihdr[9] = kColourType[header_.channels];
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filtering, not interlaced
    WriteChunk("IHDR", ihdr, sizeof ihdr);

    if (!metadata.icc.empty()) {
        std::vector<std::uint8_t> data;
        Append(data, iccName);
        data.push_back(0);
        data.push_back(0);  // deflate
        const std::size_t start = data.size();
        auto compressAt = [&](int level) {
            uLongf size = compressBound(metadata.icc.size());
            data.resize(start + size);
            if (compress2(data.data() + start, &size, metadata.icc.data(), metadata.icc.size(), level) != Z_OK)
                Fail("PNG ICC profile could not be compressed");
            data.resize(start + size);
        };
        compressAt(9);
        // libpng 1.6 takes the first 81 bytes of iCCP for its keyword and then wants 11
        // more, so it drops a shorter chunk as "too short"; a small profile that
        // compresses that well is stored instead.
        if (data.size() < 92) compressAt(0);
        WriteChunk("iCCP", data);
    }
    if (!metadata.exif.empty())
        WriteChunk("eXIf", metadata.exif.data() + exifSkip, metadata.exif.size() - exifSkip);
    if (!metadata.xmp.empty()) WriteChunk("iTXt", InternationalText("XML:com.adobe.xmp", metadata.xmp));
    for (const auto& [keyword, text] : metadata.text) {
        if (IsAscii(text)) {
            std::vector<std::uint8_t> data;
            Append(data, keyword);
            data.push_back(0);
            Append(data, text);
            WriteChunk("tEXt", data);
        } else {
            WriteChunk("iTXt", InternationalText(keyword, text));
        }
    }
}

void PngStripWriter::Impl::AddRows(const std::uint8_t* rows, std::ptrdiff_t stride, int count) {
    if (count < 0) Fail("PNG writer got a negative row count");
    if (count > header_.height - rowsIn_)
        Fail("PNG image is " + std::to_string(header_.height) + " rows high; " +
             std::to_string(rowsIn_ + static_cast<long long>(count)) + " rows were added");
    if (count > 0 && rows == nullptr) Fail("PNG writer got no row memory");
    const std::size_t rb = layout_.rowBytes;
    for (int done = 0; done < count;) {
        if (!current_) StartStrip();
        Strip& s = *current_;
        const int take = std::min(count - done, s.rows - s.filled);
        for (int i = 0; i < take; ++i) {
            // Indexed, not stepped: a pointer one stride past the last row may lie outside
            // the caller's memory.
            const std::uint8_t* src = rows + static_cast<std::ptrdiff_t>(done + i) * stride;
            std::uint8_t* dst = s.raw.data() + static_cast<std::size_t>(1 + s.historyRows + s.filled + i) * rb;
            if (!swapBytes_) {
                std::memcpy(dst, src, rb);
            } else {
                for (std::size_t j = 0; j < rb; j += 2) {
                    dst[j] = src[j + 1];
                    dst[j + 1] = src[j];
                }
            }
        }
        s.filled += take;
        rowsIn_ += take;
        done += take;
        if (s.filled == s.rows) SubmitStrip();
    }
}

void PngStripWriter::Impl::StartStrip() {
    if (spare_.empty()) {
        current_ = std::make_unique<Strip>();
    } else {
        current_ = std::move(spare_.back());
        spare_.pop_back();
    }
    Strip& s = *current_;
    const std::size_t rb = layout_.rowBytes;
    s.rows = std::min(stripRows_, header_.height - rowsIn_);
    s.historyRows = std::min(tailRows_, historyMax_);
    s.filled = 0;
    s.last = rowsIn_ + s.rows == header_.height;
    s.error = nullptr;
    s.done = false;
    s.raw.resize(static_cast<std::size_t>(1 + s.historyRows + s.rows) * rb);
    // The tail holds fewer rows than it keeps only near the top, where it is all rows so
    // far and the row above the first of them is the image's zero row.
    if (tailRows_ > s.historyRows) {
        std::memcpy(s.raw.data(), tail_.data(), static_cast<std::size_t>(tailRows_) * rb);
    } else {
        std::memset(s.raw.data(), 0, rb);
        if (tailRows_ > 0) std::memcpy(s.raw.data() + rb, tail_.data(), static_cast<std::size_t>(tailRows_) * rb);
    }
}

void PngStripWriter::Impl::SubmitStrip() {
    std::unique_ptr<Strip> strip = std::move(current_);
    const std::size_t rb = layout_.rowBytes;
    const int realRows = std::min(rowsIn_, 1 + strip->historyRows + strip->rows);
    tailRows_ = std::min(keepRows_, realRows);
    tail_.assign(strip->raw.end() - static_cast<std::ptrdiff_t>(tailRows_ * rb), strip->raw.end());

    if (threads_ == 1) {
        if (!ownCompressor_) ownCompressor_ = std::make_unique<StripCompressor>(layout_);
        ownCompressor_->Run(*strip);
        EmitStrip(*strip);
        spare_.push_back(std::move(strip));
        return;
    }
    if (workers_.empty()) {
        workers_.reserve(static_cast<std::size_t>(threads_));
        for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(strip.get());
    }
    work_.notify_one();
    inFlight_.push_back(std::move(strip));
    Collect(maxInFlight_);
}

void PngStripWriter::Impl::Collect(std::size_t limit) {
    while (!inFlight_.empty()) {
        Strip& front = *inFlight_.front();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!front.done) {
                if (inFlight_.size() <= limit) return;
                done_.wait(lock, [&] { return front.done; });
            }
        }
        EmitStrip(front);
        spare_.push_back(std::move(inFlight_.front()));
        inFlight_.pop_front();
    }
}

void PngStripWriter::Impl::EmitStrip(Strip& strip) {
    if (strip.error) std::rethrow_exception(strip.error);
    adler_ = adler32_combine(adler_, strip.adler, static_cast<z_off_t>(strip.dataSize));
    AppendImageData(strip.deflated.data(), strip.deflatedSize);
}

void PngStripWriter::Impl::AppendImageData(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const std::size_t take = std::min(size, kIdatBytes - idat_.size());
        idat_.insert(idat_.end(), data, data + take);
        data += take;
        size -= take;
        if (idat_.size() == kIdatBytes) {
            WriteChunk("IDAT", idat_);
            idat_.clear();
        }
    }
}

void PngStripWriter::Impl::Finish() {
    if (rowsIn_ != header_.height)
        Fail("PNG image is " + std::to_string(header_.height) + " rows high; only " + std::to_string(rowsIn_) +
             " rows were added");
    Collect(0);
    std::uint8_t trailer[4];
    PutU32(trailer, static_cast<std::uint32_t>(adler_));
    AppendImageData(trailer, sizeof trailer);
    if (!idat_.empty()) WriteChunk("IDAT", idat_);
    idat_.clear();
    WriteChunk("IEND", nullptr, 0);
    StopWorkers();
    state_ = State::kFinished;
}

void PngStripWriter::Impl::WorkerLoop() {
    StripCompressor compressor(layout_);
    for (;;) {
        Strip* strip;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            strip = queue_.front();
            queue_.pop_front();
        }
        compressor.Run(*strip);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            strip->done = true;
        }
        done_.notify_all();
    }
}

void PngStripWriter::Impl::StopWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
}

// --- Public surface --------------------------------------------------------------------

PngStripWriter::PngStripWriter(PngSink sink, const PngHeader& header, const PngMetadata& metadata,
                               const PngWriteOptions& options)
    : impl_(std::make_unique<Impl>(std::move(sink), header, metadata, options)) {}

PngStripWriter::~PngStripWriter() = default;

void PngStripWriter::AddRows(const void* rows, std::ptrdiff_t stride, int count) {
    impl_->Guarded([&] { impl_->AddRows(static_cast<const std::uint8_t*>(rows), stride, count); });
}

void PngStripWriter::Finish() {
    impl_->Guarded([&] { impl_->Finish(); });
}

void WritePng(const PngSink& sink, const PngHeader& header, const PngMetadata& metadata,
              const PngWriteOptions& options, const void* pixels, std::ptrdiff_t stride) {
    PngStripWriter writer(sink, header, metadata, options);
    writer.AddRows(pixels, stride, header.height);
    writer.Finish();
}

PngSink PngFileSink(std::FILE* file, std::string name) {
    return [file, name = std::move(name)](const std::uint8_t* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file) != size)
            Fail("cannot write " + name + ": " + std::strerror(errno));
    };
}

}  // namespace hsvadjust
