/*
 * Decodes the strips of an 8-bit RGB or RGBA TIFF on worker threads and copies rectangles of
 * pixels out of them for its callers. Opening checks the layout once on the caller's thread; after
 * that the layout is only read and needs no lock. A read queues the strips it needs and some below
 * them, waits until the workers have decoded its own, copies, and drops a strip that has been read
 * out. One mutex guards the queue, the strip table and each strip's state and counters, while
 * decoding and copying run outside it.
 */
#include "codec/tiff/tiff_strip_reader.h"

#include <tiffio.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "codec/tiff/tiff_open.h"

namespace hsvadjust {

namespace {

// Bytes in memory, read through libtiff's procedures.
struct MemoryFile {
    // The bytes are borrowed: Close frees nothing, and their owner must outlive the handle.
    const std::uint8_t* data = nullptr;
    toff_t size = 0;
    toff_t position = 0;

    static MemoryFile* Of(thandle_t handle) { return static_cast<MemoryFile*>(handle); }
    static tmsize_t Read(thandle_t handle, void* data, tmsize_t size) {
        MemoryFile* f = Of(handle);
        // A read is cut at the end of the bytes, and Seek may have gone past it: with size 100 and
        // position 96, a request for 8 gives 4, and the next gives 0.
        const toff_t n = f->position >= f->size ? 0 : std::min<toff_t>(static_cast<toff_t>(size), f->size - f->position);
        if (n > 0) std::memcpy(data, f->data + f->position, static_cast<std::size_t>(n));
        f->position += n;
        return static_cast<tmsize_t>(n);
    }
    static tmsize_t Write(thandle_t, void*, tmsize_t) { return -1; }
    static toff_t Seek(thandle_t handle, toff_t offset, int whence) {
        MemoryFile* f = Of(handle);
        if (whence == SEEK_SET) f->position = offset;
        if (whence == SEEK_CUR) f->position += offset;
        if (whence == SEEK_END) f->position = f->size + offset;
        return f->position;
    }
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t handle) { return Of(handle)->size; }
    // Returning 0 tells libtiff that there is no mapping, so it goes through Read.
    static int Map(thandle_t, void**, toff_t*) { return 0; }
    static void Unmap(thandle_t, void*, toff_t) {}
};

// One decoder's handle on the file. Not mapped ("m"): each strip is read into the
// handle's own buffer, so that the file's pages are not all held at once.
class Handle {
public:
    explicit Handle(const TiffStripReader::Source& source) {
        // libtiff's words alone: its module is often the file's name.
        TIFFOpenOptions* options = TiffOptionsKeepingErrors(&lastError_, false);
        if (!source.path.empty()) {
            tiff_ = TIFFOpenExt(source.path.c_str(), "rm", options);
        } else {
            file_.data = source.data;
            file_.size = source.size;
            tiff_ = TIFFClientOpenExt("strips", "rm", &file_, MemoryFile::Read, MemoryFile::Write, MemoryFile::Seek,
                                      MemoryFile::Close, MemoryFile::Size, MemoryFile::Map, MemoryFile::Unmap, options);
        }
        TIFFOpenOptionsFree(options);
    }
    // The close runs before the members are destroyed, so file_ and lastError_, whose addresses
    // were handed out at the opening, still exist while libtiff finishes.
    ~Handle() {
        if (tiff_ != nullptr) TIFFClose(tiff_);
    }
    // A copy would close the same TIFF twice, and its libtiff handle would still point into the
    // first object's file_.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    TIFF* tiff() const { return tiff_; }
    const std::string& lastError() const { return lastError_; }

private:
    MemoryFile file_;
    std::string lastError_;
    TIFF* tiff_ = nullptr;
};

// T must be the very type libtiff stores for the tag, as the pointer goes through variadic
// arguments and nothing checks it; a narrower T would be written past its end.
template <typename T>
bool Field(TIFF* tiff, ttag_t tag, T want) {
    T value{};
    return TIFFGetFieldDefaulted(tiff, tag, &value) == 1 && value == want;
}

// Codings whose decode is the file's own bytes, whoever runs libtiff.
bool Lossless(std::uint16_t compression) {
    switch (compression) {
        case COMPRESSION_NONE:
        case COMPRESSION_LZW:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_PACKBITS:
        case COMPRESSION_ZSTD:
        case COMPRESSION_LZMA:
            return true;
        default:
            return false;
    }
}

// The state only moves forward, from queued through decoding to ready or failed. The pixels belong
// to one worker until the state is ready and are only read after that; the other fields change
// under the mutex.
struct Strip {
    enum State { kQueued, kDecoding, kReady, kFailed } state = kQueued;
    std::vector<std::uint8_t> pixels;
    std::string error;
    std::uint64_t pixelsRead = 0;  // of its own, read out
    int users = 0;                 // callers waiting for it or copying from it
};

}  // namespace

class TiffStripReader::Impl {
public:
    // At least one decoder, or a read would wait for ever on a queue that nobody serves.
    Impl(TiffStripReader::Source source, int decoders) : source_(std::move(source)), decoders_(std::max(1, decoders)) {}
    ~Impl() {
        {
            // stop_ is set under the lock so that a worker about to sleep cannot miss it. A strip
            // being decoded is finished first, the queued ones are dropped, so no caller may still
            // be inside Read.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        for (auto& worker : workers_) worker.join();
    }

    // The layout, from a handle of the caller's; false for a file not read.
    bool Describe() {
        Handle handle(source_);
        TIFF* tiff = handle.tiff();
        if (tiff == nullptr || TIFFIsTiled(tiff)) return false;
        std::uint16_t samples = 0, compression = 0;
        TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
        if (!Field<std::uint16_t>(tiff, TIFFTAG_BITSPERSAMPLE, 8) ||
            !Field<std::uint16_t>(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) ||
            !Field<std::uint16_t>(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) ||
            !Field<std::uint16_t>(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) ||
            !Field<std::uint16_t>(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) || (samples != 3 && samples != 4) ||
            !Lossless(compression) || TIFFIsCODECConfigured(compression) != 1)
            return false;
        // Only the codings that predict know the tag.
        std::uint16_t predictor = PREDICTOR_NONE, value = 0;
        if (compression != COMPRESSION_NONE && compression != COMPRESSION_PACKBITS &&
            TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &value) == 1)
            predictor = value;
        // This leaves out the floating point predictor, among others.
        if (predictor != PREDICTOR_NONE && predictor != PREDICTOR_HORIZONTAL) return false;
        if (samples == 4) {
            std::uint16_t extra = 0;
            // The array stays libtiff's own and is not freed here.
            std::uint16_t* kinds = nullptr;
            if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra, &kinds) != 1 || extra != 1 || kinds == nullptr ||
                kinds[0] != EXTRASAMPLE_UNASSALPHA)
                return false;
        }
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width_);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height_);
        TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip_);
        bands_ = samples;
        if (width_ == 0 || height_ == 0 || rowsPerStrip_ == 0) return false;
        // Without the tag libtiff reports 2^32-1 rows per strip; the limit turns that into one
        // strip of the whole height.
        rowsPerStrip_ = std::min(rowsPerStrip_, height_);
        // Rounded up: 1000 rows in strips of 64 make 16 strips, and RowsOf gives the last one 1000
        // - 15 * 64 = 40 rows.
        strips_ = (height_ + rowsPerStrip_ - 1) / rowsPerStrip_;
        rowBytes_ = std::size_t{width_} * samples;
        // The decode buffers and the row offsets in Read are computed from these numbers, so a
        // file where libtiff counts or sizes the strips otherwise is refused.
        return TIFFNumberOfStrips(tiff) == strips_ &&
               static_cast<std::uint64_t>(TIFFStripSize(tiff)) == rowBytes_ * rowsPerStrip_;
    }

    void Read(std::uint32_t top, std::uint32_t count, std::uint32_t left, std::uint32_t columns, std::uint8_t* out,
              std::ptrdiff_t stride) {
        if (count == 0 || top + count > height_ || left + columns > width_ || columns == 0)
            throw std::logic_error("TiffStripReader: rows outside the picture");
        const std::uint32_t first = top / rowsPerStrip_, last = (top + count - 1) / rowsPerStrip_;
        std::unique_lock lock(mutex_);
        // Asks for the wanted strips and one more per decoder below them. With 16-row strips and 4
        // decoders, 20 rows from row 40 lie in strips 2 and 3, and strips 2 to 7 are scheduled.
        Schedule(first, std::min(strips_ - 1, last + static_cast<std::uint32_t>(decoders_)));
        for (std::uint32_t s = first; s <= last; ++s) {
            // A strip read out in full by others meanwhile is decoded again.
            Schedule(s, s);
            Strip* strip = strips_in_.at(s).get();
            // Counted before the wait, which gives up the mutex: from here no other caller can
            // erase the strip.
            ++strip->users;
            done_.wait(lock, [&] { return strip->state == Strip::kReady || strip->state == Strip::kFailed; });
            // A failed strip stays in the table, so later reads of it throw the same reason
            // without another decode.
            if (strip->state == Strip::kFailed) {
                --strip->users;
                throw std::runtime_error(strip->error);
            }
            // The part of the request inside this strip: for rows 40 to 59, strip 2 (rows 32 to
            // 47) gives 40 to 47 and strip 3 gives 48 to 59.
            const std::uint32_t from = std::max(top, s * rowsPerStrip_);
            const std::uint32_t to = std::min(top + count, (s + 1) * rowsPerStrip_);
            // A strip with users is never freed, so it is copied unlocked.
            lock.unlock();
            const std::size_t pixelBytes = static_cast<std::size_t>(bands_);
            for (std::uint32_t y = from; y < to; ++y)
                std::memcpy(out + static_cast<std::ptrdiff_t>(y - top) * stride,
                            strip->pixels.data() + (y - s * rowsPerStrip_) * rowBytes_ + left * pixelBytes,
                            columns * pixelBytes);
            lock.lock();
            // Counts pixels, not rows, so that callers reading columns side by side share a strip:
            // at 1000 wide and 16 rows, two reads of 500 columns add 8000 each and the second one
            // frees it. Pixels read twice count twice; a strip freed early that way is decoded
            // again when asked for.
            strip->pixelsRead += std::uint64_t{to - from} * columns;
            if (--strip->users == 0 && strip->pixelsRead >= std::uint64_t{RowsOf(s)} * width_) strips_in_.erase(s);
        }
    }

    std::uint32_t width_ = 0, height_ = 0, rowsPerStrip_ = 0, strips_ = 0;
    int bands_ = 0;

private:
    std::uint32_t RowsOf(std::uint32_t s) const { return std::min(rowsPerStrip_, height_ - s * rowsPerStrip_); }

    // Strips first..last that are neither decoded nor on their way go to the decoders.
    void Schedule(std::uint32_t first, std::uint32_t last) {
        // The caller holds mutex_. The table entry is made before the number is queued, because
        // the worker looks the strip up by it.
        bool added = false;
        for (std::uint32_t s = first; s <= last; ++s) {
            if (strips_in_.count(s) != 0) continue;
            strips_in_.emplace(s, std::make_unique<Strip>());
            queue_.push_back(s);
            added = true;
        }
        if (!added) return;
        // The threads start with the first strip asked for, so a reader that is opened but never
        // read has none. They cannot take a strip until the caller lets go of the mutex.
        if (workers_.empty())
            for (int i = 0; i < decoders_; ++i) workers_.emplace_back([this] { WorkerLoop(); });
        work_.notify_all();
    }

    // Each worker opens its own handle, since a libtiff handle keeps a current position and codec
    // state. A failed open does not end the worker: it marks the strips it takes as failed, which
    // wakes the callers waiting for them.
    void WorkerLoop() {
        Handle handle(source_);
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (stop_) return;
            const std::uint32_t s = queue_.front();
            queue_.pop_front();
            Strip* strip = strips_in_.at(s).get();
            strip->state = Strip::kDecoding;
            lock.unlock();
            const std::size_t size = RowsOf(s) * rowBytes_;
            std::string error;
            // An exception leaving the thread would end the process, so a failed allocation, too,
            // becomes the strip's error.
            try {
                strip->pixels.resize(size);
                if (handle.tiff() == nullptr) {
                    error = handle.lastError().empty() ? "libtiff cannot open the file" : handle.lastError();
                } else if (TIFFReadEncodedStrip(handle.tiff(), s, strip->pixels.data(), static_cast<tmsize_t>(size)) !=
                           static_cast<tmsize_t>(size)) {
                    error = handle.lastError().empty() ? "libtiff cannot decode strip " + std::to_string(s)
                                                       : handle.lastError();
                }
            } catch (const std::exception& e) {
                error = e.what();
            }
            lock.lock();
            strip->error = error;
            strip->state = error.empty() ? Strip::kReady : Strip::kFailed;
            // Callers waiting for different strips share this condition, so all are woken and each
            // checks its own strip.
            done_.notify_all();
        }
    }

    // Also carries the owner of bytes in memory, which keeps them alive until the workers are
    // joined and this object goes.
    const TiffStripReader::Source source_;
    const int decoders_;
    std::size_t rowBytes_ = 0;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::map<std::uint32_t, std::unique_ptr<Strip>> strips_in_;
    std::deque<std::uint32_t> queue_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// A refused file costs one handle and no threads, as Describe starts none.
std::unique_ptr<TiffStripReader> TiffStripReader::Open(Source source, int decoders) {
    auto impl = std::make_unique<Impl>(std::move(source), decoders);
    if (!impl->Describe()) return nullptr;
    return std::unique_ptr<TiffStripReader>(new TiffStripReader(std::move(impl)));
}

TiffStripReader::TiffStripReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TiffStripReader::~TiffStripReader() = default;

std::uint32_t TiffStripReader::width() const { return impl_->width_; }
std::uint32_t TiffStripReader::height() const { return impl_->height_; }
int TiffStripReader::bands() const { return impl_->bands_; }

void TiffStripReader::Read(std::uint32_t top, std::uint32_t count, std::uint32_t left, std::uint32_t columns,
                           std::uint8_t* out, std::ptrdiff_t stride) {
    impl_->Read(top, count, left, columns, out, stride);
}

}  // namespace hsvadjust
