// ParallelJpegReader: the plan of bands, the pool that decodes them ahead of the reader,
// and libjpeg's decode of one band.
#include "codec/jpeg/parallel_jpeg_reader.h"

#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "codec/jpeg/libjpeg_decode.h"
#include "platform/processor_count.h"

namespace hsvadjust {
namespace {

// Small enough that the bands in flight stay a few MiB, large enough that a band's own
// header and decoder set-up are a small part of it.
constexpr std::size_t kBandBytes = 512 * 1024;

}  // namespace

struct JpegRowDecoder::State {
    jpeg_decompress_struct d{};
    LibjpegErrors errors;
    // The rows above `skip`, read and dropped.
    std::vector<std::uint8_t> scratch;
};

JpegRowDecoder::JpegRowDecoder() : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.errors.Attach(s.d);
    if (setjmp(s.errors.jump) != 0) throw std::runtime_error("JPEG band decode: the decoder could not start");
    jpeg_create_decompress(&s.d);
}

JpegRowDecoder::~JpegRowDecoder() { jpeg_destroy_decompress(&state_->d); }

void JpegRowDecoder::Decode(const std::uint8_t* data, std::size_t size, int skip, int count, int channels,
                            std::uint8_t* rows, std::ptrdiff_t stride, bool blueFirst) {
    State& s = *state_;
    jpeg_decompress_struct& d = s.d;
    // A warning (corrupt data, extraneous bytes) means the band was not the clean one
    // the index promised: it fails like an error.
    s.errors.warnings = 0;
    // Nothing here has a destructor for the longjmp to skip.
    char message[JMSG_LENGTH_MAX] = "";
    if (setjmp(s.errors.jump) != 0) {
        s.errors.pub.format_message(reinterpret_cast<j_common_ptr>(&d), message);
        jpeg_abort_decompress(&d);
        throw std::runtime_error(std::string("JPEG band decode: ") + message);
    }
    jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
    jpeg_read_header(&d, TRUE);
    d.dct_method = JDCT_ISLOW;
    if (blueFirst && d.out_color_space == JCS_RGB) d.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&d);
    if (d.output_components != channels || static_cast<int>(d.output_height) < skip + count) {
        jpeg_abort_decompress(&d);
        throw std::runtime_error("JPEG band decode: not the band planned");
    }
    try {
        s.scratch.resize(static_cast<std::size_t>(d.output_width) * static_cast<std::size_t>(channels));
    } catch (...) {
        jpeg_abort_decompress(&d);
        throw;
    }
    for (int row = 0; row < skip; ++row) {
        JSAMPROW target = s.scratch.data();
        jpeg_read_scanlines(&d, &target, 1);
    }
    for (int row = 0; row < count;) {
        JSAMPROW targets[16];
        const int take = std::min(count - row, 16);
        for (int i = 0; i < take; ++i) targets[i] = rows + static_cast<std::ptrdiff_t>(row + i) * stride;
        row += static_cast<int>(jpeg_read_scanlines(&d, targets, static_cast<JDIMENSION>(take)));
    }
    const int warnings = s.errors.warnings;
    // The rows below the band are not decoded; the decoder is ready for the next band.
    jpeg_abort_decompress(&d);
    if (warnings != 0) throw std::runtime_error("JPEG band decode: libjpeg warned of damage");
}

std::vector<JpegDecodeBand> PlanJpegDecodeBands(const JpegBandSource& source, int mcuRows, int rowMultiple) {
    const JpegBandLayout& layout = source.layout();
    const std::size_t rowBytes = static_cast<std::size_t>(layout.width) * static_cast<std::size_t>(layout.components);
    int perBand = mcuRows;
    if (perBand <= 0)
        perBand = std::max<int>(1, static_cast<int>(kBandBytes / (rowBytes * static_cast<std::size_t>(layout.mcuHeight))));
    // The overlap costs two MCU rows a band: not on bands much thinner than that.
    if (layout.verticalContext && mcuRows <= 0) perBand = std::max(perBand, 6);
    const int context = layout.verticalContext ? 1 : 0;
    std::vector<JpegDecodeBand> bands;
    for (int first = 0; first < layout.mcuRows;) {
        int end = std::min(layout.mcuRows, first + perBand);
        // The next band's decode starts where the index says one can.
        while (end < layout.mcuRows &&
               (!source.CanStartAt(end - context) || (end * layout.mcuHeight) % std::max(rowMultiple, 1) != 0))
            ++end;
        JpegDecodeBand band;
        band.decodeFirst = std::max(0, first - context);
        band.decodeEnd = std::min(layout.mcuRows, end + context);
        band.firstRow = first * layout.mcuHeight;
        band.rows = std::min(end * layout.mcuHeight, layout.height) - band.firstRow;
        bands.push_back(band);
        first = end;
    }
    return bands;
}

void DecodeJpegBand(const JpegBandSource& source, const JpegDecodeBand& band, JpegRowDecoder& decoder,
                    std::vector<std::uint8_t>& jpeg, std::uint8_t* rows, std::ptrdiff_t stride, bool blueFirst) {
    const JpegBandLayout& layout = source.layout();
    source.Synthesise(band.decodeFirst, band.decodeEnd, jpeg);
    decoder.Decode(jpeg.data(), jpeg.size(), band.firstRow - band.decodeFirst * layout.mcuHeight, band.rows,
                   layout.components, rows, stride, blueFirst);
}

void DecodeJpegRows(const std::uint8_t* data, std::size_t size, int skip, int count, int channels,
                    std::uint8_t* rows, std::ptrdiff_t stride) {
    JpegRowDecoder().Decode(data, size, skip, count, channels, rows, stride);
}

class ParallelJpegReader::Impl {
public:
    Impl(std::shared_ptr<const JpegBandSource> source, const JpegReadBands& bands) : source_(std::move(source)) {
        const JpegBandLayout& layout = source_->layout();
        rowBytes_ = static_cast<std::size_t>(layout.width) * static_cast<std::size_t>(layout.components);
        for (const JpegDecodeBand& plan : PlanJpegDecodeBands(*source_, bands.mcuRows)) {
            Band band;
            band.plan = plan;
            bands_.push_back(std::move(band));
        }
        const int wanted = bands.threads > 0 ? bands.threads : FilterSpace::ProcessorCount();
        threads_ = std::max(1, std::min<int>(wanted, static_cast<int>(bands_.size())));
        // Enough finished bands that no worker waits while the reader copies one out.
        ahead_ = static_cast<std::size_t>(threads_ + 4);
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& worker : workers_) worker.join();
    }

    const JpegBandLayout& layout() const { return source_->layout(); }
    int bandCount() const { return static_cast<int>(bands_.size()); }

    void Read(std::uint8_t* rows, std::ptrdiff_t stride, int count) {
        const std::vector<Piece> pieces = Take(count);
        for (const Piece& piece : pieces)
            for (int i = 0; i < piece.count; ++i, rows += stride)
                std::memcpy(rows, piece.rows + static_cast<std::size_t>(i) * rowBytes_, rowBytes_);
        Release(pieces);
    }

    void Start() {
        if (workers_.empty())
            for (int i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
    }

    std::vector<Piece> Take(int count) {
        if (count < 0 || count > layout().height - rowsRead_)
            throw std::logic_error("ParallelJpegReader::Read: more rows than the picture has");
        if (count > 0) Start();
        std::vector<Piece> pieces;
        while (count > 0) {
            Band& band = bands_[current_];
            {
                std::unique_lock lock(mutex_);
                done_.wait(lock, [&] { return band.done; });
            }
            if (band.error) {
                Release(pieces);
                std::rethrow_exception(band.error);
            }
            const int take = std::min(count, band.plan.rows - offset_);
            pieces.push_back({band.pixels.data() + static_cast<std::size_t>(offset_) * rowBytes_, take, current_});
            count -= take;
            offset_ += take;
            rowsRead_ += take;
            const bool last = offset_ == band.plan.rows;
            {
                std::lock_guard lock(mutex_);
                ++band.held;
                if (last) {
                    band.allTaken = true;
                    ++current_;
                }
            }
            if (last) {
                offset_ = 0;
                // One more band may be started: one worker for it.
                wake_.notify_one();
            }
        }
        return pieces;
    }

    void Release(const std::vector<Piece>& pieces) {
        std::lock_guard lock(mutex_);
        for (const Piece& piece : pieces) {
            Band& band = bands_[piece.band];
            // The buffers of bands read come back to the workers: no allocation a band.
            if (--band.held == 0 && band.allTaken) spare_.push_back(std::move(band.pixels));
        }
    }

private:
    struct Band {
        JpegDecodeBand plan;
        std::vector<std::uint8_t> pixels;
        std::exception_ptr error;
        bool done = false;
        bool allTaken = false;  // every row taken: its buffer goes back once none holds it
        int held = 0;           // pieces taken and not yet released
    };

    void Work() {
        // Made once a worker: the band's own JPEG and its decoder, reused band after band.
        std::vector<std::uint8_t> jpeg;
        std::optional<JpegRowDecoder> decoder;
        for (;;) {
            std::size_t index;
            std::vector<std::uint8_t> pixels;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || (next_ < bands_.size() && next_ < current_ + ahead_); });
                if (stop_) return;
                index = next_++;
                if (!spare_.empty()) {
                    pixels = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            Band& band = bands_[index];
            std::exception_ptr error;
            try {
                pixels.resize(static_cast<std::size_t>(band.plan.rows) * rowBytes_);
                if (!decoder) decoder.emplace();
                DecodeJpegBand(*source_, band.plan, *decoder, jpeg, pixels.data(), static_cast<std::ptrdiff_t>(rowBytes_));
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                band.pixels = std::move(pixels);
                band.error = error;
                band.done = true;
            }
            done_.notify_all();
        }
    }

    std::shared_ptr<const JpegBandSource> source_;
    std::size_t rowBytes_ = 0;
    std::vector<Band> bands_;
    int threads_ = 1;
    std::size_t ahead_ = 2;
    std::vector<std::thread> workers_;

    std::mutex mutex_;
    std::condition_variable wake_;  // workers: a band may be started, or stop
    std::condition_variable done_;  // the reader: a band is done
    std::size_t next_ = 0;          // the next band to start
    std::size_t current_ = 0;       // the band the reader is in
    std::vector<std::vector<std::uint8_t>> spare_;
    bool stop_ = false;

    int offset_ = 0;    // rows of the current band already read
    int rowsRead_ = 0;
};

ParallelJpegReader::ParallelJpegReader(std::shared_ptr<const JpegBandSource> source, const JpegReadBands& bands)
    : impl_(std::make_unique<Impl>(std::move(source), bands)) {}
ParallelJpegReader::~ParallelJpegReader() = default;

int ParallelJpegReader::width() const { return impl_->layout().width; }
int ParallelJpegReader::height() const { return impl_->layout().height; }
int ParallelJpegReader::channels() const { return impl_->layout().components; }
int ParallelJpegReader::bands() const { return impl_->bandCount(); }

void ParallelJpegReader::Start() { impl_->Start(); }

void ParallelJpegReader::Read(std::uint8_t* rows, std::ptrdiff_t stride, int count) {
    impl_->Read(rows, stride, count);
}

std::vector<ParallelJpegReader::Piece> ParallelJpegReader::Take(int count) { return impl_->Take(count); }

void ParallelJpegReader::Release(const std::vector<Piece>& pieces) { impl_->Release(pieces); }

}  // namespace hsvadjust
