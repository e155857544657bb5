// ParallelDeflate: strips, their compressors, the pool of threads that runs them and the
// ordered hand-over of their output. The design is pigz's; the strip size and the number
// in flight are chosen for the PNG writer's memory bound.
#include "codec/png/parallel_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/common/ordered_strips.h"
#include "codec/png/png_filters.h"
#include "platform/processor_count.h"

namespace hsvadjust {
namespace {

// Deflate refers back at most this far, so this much of the data before a strip is all
// its compressor needs to see to compress as one stream would.
constexpr std::size_t kWindowBytes = 32768;
// Default strip size in samples. Each strip costs its flush marker, a block boundary and
// a 32 KiB dictionary to hash: on a 24-megapixel photo 256 KiB strips are 0.01 % larger
// than one stream and as fast as larger ones, and what is in flight stays about 1 MiB a
// thread.
constexpr std::size_t kStripBytes = 256 * 1024;

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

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
    bool done = false;  // guarded by the compressors' mutex
};

// The filter and deflate state of one thread, reused from strip to strip.
class StripCompressor {
public:
    explicit StripCompressor(const DeflateRows& layout) : layout_(layout) {}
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

    const DeflateRows& layout_;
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
        FilterRow(strip.raw.data() + (r + 1) * rb, strip.raw.data() + r * rb, rb, layout_.pixelBytes, layout_.filter,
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

}  // namespace

class ParallelDeflate::Impl {
public:
    Impl(const DeflateRows& rows, Output output);

    void Add(const std::uint8_t* rows, std::ptrdiff_t stride, int count);
    std::uint32_t Finish();

private:
    void StartStrip();
    void SubmitStrip();
    void EmitStrip(Strip& strip);

    const DeflateRows layout_;
    const Output output_;
    int stripRows_ = 0;

    int rowsIn_ = 0;
    // The last raw rows seen, for the next strip's row above and history.
    int historyMax_ = 0;  // rows whose filtered bytes cover the deflate window
    int keepRows_ = 0;    // historyMax_ and the row above it
    std::vector<std::uint8_t> tail_;
    int tailRows_ = 0;

    std::unique_ptr<Strip> current_;
    uLong adler_ = 1;
    // Last, so that its threads stop before what they read goes.
    OrderedStrips<Strip, StripCompressor> compressing_{[this] { return std::make_unique<StripCompressor>(layout_); },
                                                       [](StripCompressor& c, Strip& strip) { c.Run(strip); }};
};

ParallelDeflate::Impl::Impl(const DeflateRows& rows, Output output) : layout_(rows), output_(std::move(output)) {
    const std::size_t rb = layout_.rowBytes;
    std::size_t strip = static_cast<std::size_t>(layout_.stripRows);
    if (strip == 0) strip = std::max<std::size_t>(1, (kStripBytes + rb - 1) / rb);
    stripRows_ = static_cast<int>(std::min<std::size_t>(strip, static_cast<std::size_t>(layout_.rows)));
    const long long strips = (static_cast<long long>(layout_.rows) + stripRows_ - 1) / stripRows_;
    const int wanted = layout_.threads > 0 ? layout_.threads : FilterSpace::ProcessorCount();
    const int threads = static_cast<int>(std::max(1LL, std::min<long long>(wanted, strips)));
    // A strip or so queued per four threads, so that none waits for work while the oldest
    // strip is written out and the next one filled.
    compressing_.Configure(threads, static_cast<std::size_t>(threads + threads / 4 + 1));
    if (layout_.filter) {
        historyMax_ = static_cast<int>(
            std::min<std::size_t>((kWindowBytes + rb) / (rb + 1), static_cast<std::size_t>(layout_.rows)));
        keepRows_ = historyMax_ + 1;
    }
}

void ParallelDeflate::Impl::Add(const std::uint8_t* rows, std::ptrdiff_t stride, int count) {
    // The writer checks the count with its own message; this only keeps the strips sound.
    if (count < 0 || count > layout_.rows - rowsIn_) Fail("PNG compressor got more rows than the image has");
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
            if (!layout_.swapBytePairs) {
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

void ParallelDeflate::Impl::StartStrip() {
    current_ = compressing_.Take();
    Strip& s = *current_;
    const std::size_t rb = layout_.rowBytes;
    s.rows = std::min(stripRows_, layout_.rows - rowsIn_);
    s.historyRows = std::min(tailRows_, historyMax_);
    s.filled = 0;
    s.last = rowsIn_ + s.rows == layout_.rows;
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

void ParallelDeflate::Impl::SubmitStrip() {
    std::unique_ptr<Strip> strip = std::move(current_);
    const std::size_t rb = layout_.rowBytes;
    const int realRows = std::min(rowsIn_, 1 + strip->historyRows + strip->rows);
    tailRows_ = std::min(keepRows_, realRows);
    tail_.assign(strip->raw.end() - static_cast<std::ptrdiff_t>(tailRows_ * rb), strip->raw.end());

    compressing_.Submit(std::move(strip), [this](Strip& done) { EmitStrip(done); });
}

void ParallelDeflate::Impl::EmitStrip(Strip& strip) {
    if (strip.error) std::rethrow_exception(strip.error);
    adler_ = adler32_combine(adler_, strip.adler, static_cast<z_off_t>(strip.dataSize));
    output_(strip.deflated.data(), strip.deflatedSize);
}

std::uint32_t ParallelDeflate::Impl::Finish() {
    if (rowsIn_ != layout_.rows || current_) Fail("PNG compressor finished before the last row");
    compressing_.Collect(0, [this](Strip& strip) { EmitStrip(strip); });
    compressing_.Stop();
    return static_cast<std::uint32_t>(adler_);
}

ParallelDeflate::ParallelDeflate(const DeflateRows& rows, Output output)
    : impl_(std::make_unique<Impl>(rows, std::move(output))) {}

ParallelDeflate::~ParallelDeflate() = default;

void ParallelDeflate::Add(const std::uint8_t* rows, std::ptrdiff_t stride, int count) { impl_->Add(rows, stride, count); }

std::uint32_t ParallelDeflate::Finish() { return impl_->Finish(); }

}  // namespace hsvadjust
