// ParallelJpeg: bands, their compressors, the pool of threads that runs them and the
// ordered hand-over of their scan data.
#include "codec/jpeg/parallel_jpeg.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/jpeg/jpeg_compressor.h"
#include "codec/jpeg/jpeg_scan.h"
#include "platform/processor_count.h"

namespace hsvadjust {
namespace {

// Default band size in samples: each band costs a compressor start (tables, buffers)
// and nothing in the file but its joining marker, which every MCU row has anyway. About
// 300 KiB (two MCU rows of a 6000-pixel 4:4:4 picture, one of 4:2:0) keeps that start
// small and what is in flight, a few bands a thread, a few MiB, touched once and reused:
// larger bands held more fresh memory and coded no faster.
constexpr std::size_t kBandBytes = 320 * 1024;

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

struct Band {
    std::vector<std::uint8_t> raw;
    // Rows coded where the caller holds them, instead of `raw`: Add waits for them.
    const std::uint8_t* borrowed = nullptr;
    std::ptrdiff_t borrowedStride = 0;
    int rows = 0;
    int filled = 0;
    int firstMcuRow = 0;
    int mcuRows = 0;
    // Made on the coding thread by the maker, into that thread's rows, where set.
    std::size_t made = 0;
    bool toMake = false;

    // Written by whoever codes the band, read by the writer once `done`.
    std::vector<std::uint8_t> coded;  // the band's own JPEG, its scan joined in place
    std::size_t begin = 0, end = 0;   // what of it goes into the file
    std::exception_ptr error;
    bool done = false;  // guarded by the mutex
};

class BandCoder {
public:
    BandCoder(const JpegHeader& header, const JpegEncoding& encoding) : header_(header), encoding_(encoding) {}

    // Never throws: a failure is handed back in the band.
    void Run(Band& band) noexcept {
        try {
            Code(band);
        } catch (...) {
            band.error = std::current_exception();
        }
    }

private:
    void Code(Band& band) {
        band.coded.clear();
        compressor_.Start(header_, band.rows, encoding_, true, [&band](const std::uint8_t* d, std::size_t n) {
            band.coded.insert(band.coded.end(), d, d + n);
        });
        const std::size_t rowBytes = static_cast<std::size_t>(header_.width) * header_.channels;
        if (band.borrowed != nullptr)
            compressor_.WriteRows(band.borrowed, band.borrowedStride, band.rows);
        else
            compressor_.WriteRows(band.raw.data(), static_cast<std::ptrdiff_t>(rowBytes), band.rows);
        compressor_.Finish();

        std::vector<std::uint8_t>& c = band.coded;
        const std::size_t begin = ScanDataStart(c.data(), c.size());
        if (c.size() < begin + 2 || c[c.size() - 2] != 0xFF || c[c.size() - 1] != 0xD9)
            Fail("JPEG band does not end with EOI");
        const std::size_t end = c.size() - 2;
        // libjpeg numbers the band's markers from RST0; in the file they continue the
        // count of the MCU rows above.
        const int markers = RenumberRestarts(c.data() + begin, end - begin, band.firstMcuRow & 7);
        if (markers != band.mcuRows - 1) Fail("JPEG band has " + std::to_string(markers) + " restart markers, not " +
                                              std::to_string(band.mcuRows - 1));
        band.begin = begin;
        band.end = end;
        if (band.firstMcuRow > 0) {
            // The last bytes of the band's own SOS segment, which is not written, make
            // room for the marker between the band above and this one.
            band.begin -= 2;
            c[band.begin] = 0xFF;
            c[band.begin + 1] = static_cast<std::uint8_t>(0xD0 + ((band.firstMcuRow - 1) & 7));
        }
    }

    const JpegHeader& header_;
    const JpegEncoding& encoding_;
    JpegCompressor compressor_;
};

}  // namespace

class ParallelJpeg::Impl {
public:
    Impl(const JpegHeader& header, const JpegEncoding& encoding, const JpegBands& bands, Output output);
    ~Impl() { StopWorkers(); }

    void Add(const std::uint8_t* rows, std::ptrdiff_t stride, int count);
    void Make(const std::vector<int>& bandRows, const BandMaker& make);
    void Finish();

private:
    // A band's rows made, where the maker makes them, then the band coded.
    void Code(BandCoder& coder, Band& band, int worker, std::vector<std::uint8_t>& rows) noexcept;
    // Rows [done, done + most) of the caller's (no more than `count`) copied into bands;
    // returns how many.
    int CopyRows(const std::uint8_t* rows, std::ptrdiff_t stride, int done, int count, int most);
    void StartBand(int rows = 0);
    void SubmitBand();
    // Emits finished bands in order; waits while more than `limit` are still in flight.
    void Collect(std::size_t limit);
    void EmitBand(Band& band);
    void WorkerLoop(int worker);
    void StopWorkers();

    const JpegHeader header_;
    const JpegEncoding encoding_;
    const Output output_;
    std::size_t rowBytes_ = 0;
    int mcuHeight_ = 8;
    int bandMcuRows_ = 1;
    int threads_ = 1;
    std::size_t maxInFlight_ = 1;
    int rowsIn_ = 0;
    int mcuRowsIn_ = 0;

    std::unique_ptr<Band> current_;
    std::deque<std::unique_ptr<Band>> inFlight_;  // in image order
    std::vector<std::unique_ptr<Band>> spare_;
    std::unique_ptr<BandCoder> ownCoder_;  // a single thread codes here
    std::vector<std::uint8_t> ownRows_;    // and makes rows here
    const BandMaker* make_ = nullptr;

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable done_;
    std::deque<Band*> queue_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

ParallelJpeg::Impl::Impl(const JpegHeader& header, const JpegEncoding& encoding, const JpegBands& bands,
                         Output output)
    : header_(header), encoding_(encoding), output_(std::move(output)) {
    if (encoding_.progressive) Fail("JPEG bands cannot be progressive");
    rowBytes_ = static_cast<std::size_t>(header_.width) * header_.channels;
    mcuHeight_ = McuRowHeight(header_, encoding_);
    const int mcuRows = (header_.height + mcuHeight_ - 1) / mcuHeight_;
    int perBand = bands.mcuRows;
    if (perBand <= 0) perBand = static_cast<int>(std::max<std::size_t>(1, kBandBytes / (rowBytes_ * mcuHeight_)));
    bandMcuRows_ = std::min(perBand, mcuRows);
    const int bandCount = (mcuRows + bandMcuRows_ - 1) / bandMcuRows_;
    const int wanted = bands.threads > 0 ? bands.threads : FilterSpace::ProcessorCount();
    threads_ = std::max(1, std::min(wanted, bandCount));
    // A band or so queued per four threads, so that none waits for work while the oldest
    // band is written out and the next one filled.
    maxInFlight_ = static_cast<std::size_t>(threads_ + threads_ / 4 + 1);
}

void ParallelJpeg::Impl::Add(const std::uint8_t* rows, std::ptrdiff_t stride, int count) {
    if (count < 0 || count > header_.height - rowsIn_) Fail("JPEG coder got more rows than the image has");
    int done = 0;
    // A band begun by an earlier call is filled first, by copy.
    if (current_) done = CopyRows(rows, stride, 0, count, current_->rows - current_->filled);
    // Rows that hold a band for every thread are coded where they are, with no copy, and
    // this call waits for them; fewer would leave threads idle while it waits.
    const int bandRows = bandMcuRows_ * mcuHeight_;
    if (!current_ && count - done >= threads_ * std::min(bandRows, header_.height - rowsIn_)) {
        for (;;) {
            const int rest = header_.height - rowsIn_;
            const int take = std::min(bandRows, rest);
            // Only the last band may end inside an MCU row, and only at the picture's bottom.
            if (take == 0 || count - done < take) break;
            StartBand();
            Band& b = *current_;
            b.borrowed = rows + static_cast<std::ptrdiff_t>(done) * stride;
            b.borrowedStride = stride;
            b.filled = b.rows;
            rowsIn_ += b.rows;
            done += b.rows;
            SubmitBand();
        }
        Collect(0);
    }
    CopyRows(rows, stride, done, count, count - done);
}

void ParallelJpeg::Impl::Make(const std::vector<int>& bandRows, const BandMaker& make) {
    if (rowsIn_ != 0 || current_) Fail("JPEG coder was given rows before its bands were made");
    int total = 0;
    for (std::size_t i = 0; i < bandRows.size(); ++i) {
        const int rows = bandRows[i];
        if (rows <= 0 || rows > header_.height - total || (i + 1 < bandRows.size() && rows % mcuHeight_ != 0))
            Fail("JPEG coder's bands are not whole MCU rows of the picture");
        total += rows;
    }
    if (total != header_.height) Fail("JPEG coder's bands do not cover the picture");
    if (workers_.empty()) threads_ = std::max(1, std::min(threads_, static_cast<int>(bandRows.size())));
    make_ = &make;
    // A band in flight holds only its coded bytes: every band is queued at once, and no
    // thread waits for the oldest to be written out.
    maxInFlight_ = std::max(maxInFlight_, bandRows.size());
    try {
        for (std::size_t i = 0; i < bandRows.size(); ++i) {
            StartBand(bandRows[i]);
            current_->toMake = true;
            current_->made = i;
            current_->filled = current_->rows;
            rowsIn_ += current_->rows;
            SubmitBand();
        }
        Collect(0);
    } catch (...) {
        // `make` may go once this returns: no thread is left in it.
        StopWorkers();
        throw;
    }
}

void ParallelJpeg::Impl::Code(BandCoder& coder, Band& band, int worker, std::vector<std::uint8_t>& rows) noexcept {
    if (band.toMake) {
        try {
            rows.resize(static_cast<std::size_t>(band.rows) * rowBytes_);
            (*make_)(band.made, worker, rows.data(), static_cast<std::ptrdiff_t>(rowBytes_));
        } catch (...) {
            band.error = std::current_exception();
            return;
        }
        band.borrowed = rows.data();
        band.borrowedStride = static_cast<std::ptrdiff_t>(rowBytes_);
    }
    coder.Run(band);
}

int ParallelJpeg::Impl::CopyRows(const std::uint8_t* rows, std::ptrdiff_t stride, int done, int count, int most) {
    const int end = done + std::min(most, count - done);
    const int start = done;
    while (done < end) {
        if (!current_) StartBand();
        Band& b = *current_;
        if (b.raw.size() < static_cast<std::size_t>(b.rows) * rowBytes_)
            b.raw.resize(static_cast<std::size_t>(b.rows) * rowBytes_);
        const int take = std::min(end - done, b.rows - b.filled);
        for (int i = 0; i < take; ++i)
            // Indexed, not stepped: a pointer one stride past the last row may lie outside
            // the caller's memory.
            std::memcpy(b.raw.data() + static_cast<std::size_t>(b.filled + i) * rowBytes_,
                        rows + static_cast<std::ptrdiff_t>(done + i) * stride, rowBytes_);
        b.filled += take;
        rowsIn_ += take;
        done += take;
        if (b.filled == b.rows) SubmitBand();
    }
    return done - start;
}

void ParallelJpeg::Impl::StartBand(int rows) {
    if (spare_.empty()) {
        current_ = std::make_unique<Band>();
    } else {
        current_ = std::move(spare_.back());
        spare_.pop_back();
    }
    Band& b = *current_;
    // Only the last band may end inside an MCU row: libjpeg replicates the bottom row of
    // an image into its last MCU, which must happen at the image's bottom alone.
    b.firstMcuRow = mcuRowsIn_;
    b.rows = rows > 0 ? rows : std::min(bandMcuRows_ * mcuHeight_, header_.height - rowsIn_);
    b.mcuRows = (b.rows + mcuHeight_ - 1) / mcuHeight_;
    mcuRowsIn_ += b.mcuRows;
    b.filled = 0;
    b.error = nullptr;
    b.done = false;
    // The raw rows are sized when the band is copied into.
    b.borrowed = nullptr;
    b.toMake = false;
}

void ParallelJpeg::Impl::SubmitBand() {
    std::unique_ptr<Band> band = std::move(current_);
    if (threads_ == 1) {
        if (!ownCoder_) ownCoder_ = std::make_unique<BandCoder>(header_, encoding_);
        Code(*ownCoder_, *band, 0, ownRows_);
        EmitBand(*band);
        spare_.push_back(std::move(band));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(band.get());
    }
    work_.notify_one();
    inFlight_.push_back(std::move(band));
    // The first band is queued before the threads start: the first of them takes it at
    // once instead of after every thread has started.
    if (workers_.empty()) {
        workers_.reserve(static_cast<std::size_t>(threads_));
        for (int i = 0; i < threads_; ++i) workers_.emplace_back([this, i] { WorkerLoop(i); });
    }
    Collect(maxInFlight_);
}

void ParallelJpeg::Impl::Collect(std::size_t limit) {
    while (!inFlight_.empty()) {
        Band& front = *inFlight_.front();
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!front.done) {
                if (inFlight_.size() <= limit) return;
                done_.wait(lock, [&] { return front.done; });
            }
        }
        EmitBand(front);
        spare_.push_back(std::move(inFlight_.front()));
        inFlight_.pop_front();
    }
}

void ParallelJpeg::Impl::EmitBand(Band& band) {
    if (band.error) std::rethrow_exception(band.error);
    output_(band.coded.data() + band.begin, band.end - band.begin);
}

void ParallelJpeg::Impl::Finish() {
    if (rowsIn_ != header_.height || current_) Fail("JPEG coder finished before the last row");
    Collect(0);
    StopWorkers();
}

void ParallelJpeg::Impl::WorkerLoop(int worker) {
    // A compressor that cannot start fails every band this thread takes, one at a time.
    std::unique_ptr<BandCoder> coder;
    std::exception_ptr startError;
    std::vector<std::uint8_t> rows;  // the rows this thread makes, band after band
    try {
        coder = std::make_unique<BandCoder>(header_, encoding_);
    } catch (...) {
        startError = std::current_exception();
    }
    for (;;) {
        Band* band;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            band = queue_.front();
            queue_.pop_front();
        }
        if (coder)
            Code(*coder, *band, worker, rows);
        else
            band->error = startError;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            band->done = true;
        }
        done_.notify_all();
    }
}

void ParallelJpeg::Impl::StopWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
}

ParallelJpeg::ParallelJpeg(const JpegHeader& header, const JpegEncoding& encoding, const JpegBands& bands,
                           Output output)
    : impl_(std::make_unique<Impl>(header, encoding, bands, std::move(output))) {}

ParallelJpeg::~ParallelJpeg() = default;

void ParallelJpeg::Add(const std::uint8_t* rows, std::ptrdiff_t stride, int count) { impl_->Add(rows, stride, count); }

void ParallelJpeg::Make(const std::vector<int>& bandRows, const BandMaker& make) { impl_->Make(bandRows, make); }

void ParallelJpeg::Finish() { impl_->Finish(); }

}  // namespace hsvadjust
