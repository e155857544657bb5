/*
 * Writes an RGB or RGBA TIFF whose strips are compressed on several threads. Rows are gathered
 * into a strip; a full strip goes to a coder, which has a libtiff handle of its own and collects
 * the compressed bytes in memory, and the result is put into the real file as a raw strip. The
 * file's handle therefore never compresses, but carries the tags that describe what the coders
 * did. Rows come from top to bottom until the height is reached, then Finish must run, since it
 * reports whether the last strips and the directory were written.
 */
#include "codec/tiff/tiff_strip_writer.h"

#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "codec/common/ordered_strips.h"
#include "codec/tiff/tiff_open.h"
#include "platform/processor_count.h"

namespace hsvadjust {

namespace {

// Raw and coded strips in flight stay within about this much: enough for a few coders to
// keep up with the pipeline that fills the strips.
constexpr std::size_t kInFlightBytes = std::size_t{32} << 20;
// What a coder buffers before it hands coded bytes over (libtiff's default is a strip).
constexpr tmsize_t kCoderBufferBytes = 64 << 10;

[[noreturn]] void Fail(const std::string& why) { throw std::runtime_error(why); }

// The same opening serves the output file and the coders, which differ only in their procedures.
// The mapping procedure refuses, and lastError must live as long as the handle.
TIFF* OpenWith(const char* mode, thandle_t handle, std::string* lastError, TIFFReadWriteProc read,
               TIFFReadWriteProc write, TIFFSeekProc seek, TIFFCloseProc close, TIFFSizeProc size) {
    TIFFOpenOptions* options = TiffOptionsKeepingErrors(lastError);
    TIFF* tiff = TIFFClientOpenExt(
        "strips", mode, handle, read, write, seek, close, size, [](thandle_t, void**, toff_t*) { return 0; },
        [](thandle_t, void*, toff_t) {}, options);
    TIFFOpenOptionsFree(options);
    return tiff;
}

// The file written, on a duplicate of the caller's descriptor; the first failed write's
// errno is kept, for the file system's own reason.
struct OutputDescriptor {
    int fd = -1;
    int error = 0;

    static OutputDescriptor* Of(thandle_t handle) { return static_cast<OutputDescriptor*>(handle); }
    static tmsize_t Read(thandle_t handle, void* data, tmsize_t size) {
        ssize_t n;
        // A read or write interrupted by a signal is tried again and is no error.
        do n = read(Of(handle)->fd, data, static_cast<std::size_t>(size));
        while (n < 0 && errno == EINTR);
        return n;
    }
    static tmsize_t Write(thandle_t handle, void* data, tmsize_t size) {
        OutputDescriptor* d = Of(handle);
        const auto* bytes = static_cast<const char*>(data);
        // A write may take only a part: of 65536 bytes, 40000 may go first and the loop then
        // offers the other 25536.
        for (tmsize_t done = 0; done < size;) {
            const ssize_t n = write(d->fd, bytes + done, static_cast<std::size_t>(size - done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write of 0 bytes sets no errno, so it is taken as a full disk. Only the first
                // error is kept, as later ones may merely follow from it.
                if (d->error == 0) d->error = n < 0 ? errno : ENOSPC;
                return -1;
            }
            done += n;
        }
        return size;
    }
    static toff_t Seek(thandle_t handle, toff_t offset, int whence) {
        return static_cast<toff_t>(lseek(Of(handle)->fd, static_cast<off_t>(offset), whence));
    }
    static int Close(thandle_t handle) {
        OutputDescriptor* d = Of(handle);
        const int rc = d->fd >= 0 ? close(d->fd) : 0;
        // A second call then closes nothing, which matters because the descriptor's number may be
        // in use again by then.
        d->fd = -1;
        return rc;
    }
    static toff_t Size(thandle_t handle) {
        struct stat st {};
        return fstat(Of(handle)->fd, &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
    }
};

// The fields every strip's coding depends on, on the file's handle and the coders' alike.
// The coders take rows already differenced, which spares libtiff's copy of each strip.
void SetCodingFields(TIFF* tiff, const TiffStripImage& image, int predictor) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // The compression comes before the level and the predictor: libtiff knows those two tags only
    // once the codec that defines them is chosen.
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, image.compression);
    if (image.compression == COMPRESSION_ZSTD && image.zstdLevel > 0) TIFFSetField(tiff, TIFFTAG_ZSTD_LEVEL, image.zstdLevel);
    // Left unset for no predictor, as codings without one do not know the tag.
    if (predictor != PREDICTOR_NONE) TIFFSetField(tiff, TIFFTAG_PREDICTOR, predictor);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, image.bands);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    if (image.bands == 4) {
        const std::uint16_t kind = static_cast<std::uint16_t>(image.extraSample);
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, image.rowsPerStrip);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
}

// One worker's libtiff coder: a handle that writes nowhere but into the strip being coded.
class StripCoder {
public:
    explicit StripCoder(const TiffStripImage& image) {
        tiff_ = OpenWith(image.bigTiff ? "w8" : "w", this, &lastError_, Read, Write, Seek, Close, Size);
        if (tiff_ == nullptr) Fail(lastError_.empty() ? "libtiff cannot start a strip coder" : lastError_);
        // The coder is told that there is no predictor, because Code does the differencing itself;
        // telling it otherwise would difference the rows twice.
        SetCodingFields(tiff_, image, PREDICTOR_NONE);
        if (TIFFWriteBufferSetup(tiff_, nullptr, kCoderBufferBytes) != 1)
            Fail(lastError_.empty() ? "libtiff cannot start a strip coder" : lastError_);
        // Code goes through a row from right to left, so each sample subtracts a neighbour that is
        // still unchanged: reds of 10, 13, 11 become 10, 3, 254. The first pixel stays as it is.
        differenced_ = image.predictor == PREDICTOR_HORIZONTAL;
        rowBytes_ = std::size_t{image.width} * static_cast<std::size_t>(image.bands);
        pixelBytes_ = static_cast<std::size_t>(image.bands);
        rowsPerStrip_ = image.rowsPerStrip;
    }
    ~StripCoder() {
        // TIFFClose still writes through Write; without a strip to capture into, those bytes are
        // only counted.
        capture_ = nullptr;
        TIFFClose(tiff_);
    }
    StripCoder(const StripCoder&) = delete;
    StripCoder& operator=(const StripCoder&) = delete;

    // `raw` is changed.
    void Code(std::uint32_t index, std::uint8_t* raw, std::size_t size, std::vector<std::uint8_t>& coded) {
        // The horizontal predictor: each sample less the one a pixel before, modulo 256.
        if (differenced_)
            for (std::size_t row = 0; row < size; row += rowBytes_)
                for (std::size_t i = rowBytes_ - 1; i >= pixelBytes_; --i) raw[row + i] -= raw[row + i - pixelBytes_];
        coded.clear();
        // A photo's strip codes to less than its rows: room for that at once, rather than
        // twice what the appends would grow to.
        coded.reserve(size);
        capture_ = &coded;
        // Row by row, as libvips' saver hands libtiff the rows: deflate's stream depends on
        // how its input comes.
        bool ok = true;
        // The picture's own row number, as libtiff works out the strip from the row: strip 3 of 16
        // rows starts at row 48.
        const std::uint32_t first = index * rowsPerStrip_;
        for (std::size_t row = 0; ok && row < size; row += rowBytes_)
            ok = TIFFWriteScanline(tiff_, raw + row, first + static_cast<std::uint32_t>(row / rowBytes_), 0) == 1;
        // Pushes out what the codec and libtiff's buffer still hold. Without it the end of the
        // strip would be missing from `coded`.
        ok = ok && TIFFFlushData(tiff_) == 1;
        // Cleared before a failure is thrown, so that the coder keeps no pointer to a strip it
        // does not own.
        capture_ = nullptr;
        if (!ok) Fail(lastError_.empty() ? "libtiff cannot code a strip" : lastError_);
    }

private:
    static StripCoder* Of(thandle_t handle) { return static_cast<StripCoder*>(handle); }
    static tmsize_t Read(thandle_t, void*, tmsize_t) { return 0; }
    // What libtiff writes while a strip is coded is that strip, appended at the end.
    static tmsize_t Write(thandle_t handle, void* data, tmsize_t size) {
        StripCoder* c = Of(handle);
        // The header, written when the handle is opened, comes while nothing is captured and so
        // stays out of the strips.
        if (c->capture_ != nullptr) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            c->capture_->insert(c->capture_->end(), bytes, bytes + size);
        }
        // The position and end move as in a real file, so that the offsets libtiff asks for and
        // keeps agree with each other although no file exists.
        c->position_ += static_cast<toff_t>(size);
        c->end_ = std::max(c->end_, c->position_);
        return size;
    }
    static toff_t Seek(thandle_t handle, toff_t offset, int whence) {
        StripCoder* c = Of(handle);
        if (whence == SEEK_SET) c->position_ = offset;
        if (whence == SEEK_CUR) c->position_ += offset;
        if (whence == SEEK_END) c->position_ = c->end_ + offset;
        return c->position_;
    }
    static int Close(thandle_t) { return 0; }
    static toff_t Size(thandle_t handle) { return Of(handle)->end_; }

    std::string lastError_;
    TIFF* tiff_ = nullptr;
    std::vector<std::uint8_t>* capture_ = nullptr;
    toff_t position_ = 0, end_ = 0;
    bool differenced_ = false;
    std::size_t rowBytes_ = 0, pixelBytes_ = 0;
    std::uint32_t rowsPerStrip_ = 0;
};

// AddRows fills `raw`, a coder turns it into `coded`, and Emit writes that out. An exception met
// on the way is carried in `error` to whoever emits the strip.
struct Strip {
    std::uint32_t index = 0;
    std::uint32_t rows = 0, filled = 0;
    std::vector<std::uint8_t> raw, coded;
    std::exception_ptr error;
    bool done = false;  // guarded by the coders' mutex
};

}  // namespace

class TiffStripWriter::Impl {
public:
    Impl(int fd, const TiffStripImage& image);
    ~Impl() {
        // The coders stop before the file's handle is closed. After Finish tiff_ is null and
        // nothing is closed again. An abandoned file is closed without a report, so only a Finish
        // that returned means a complete file.
        coding_.Stop();
        if (tiff_ != nullptr) TIFFClose(tiff_);
    }

    void AddRows(const std::uint8_t* rows, std::ptrdiff_t stride, int count);
    void Finish();

private:
    void Emit(Strip& strip);
    [[noreturn]] void FailWriting(const char* what);

    const TiffStripImage image_;
    std::string lastError_;
    OutputDescriptor out_;
    TIFF* tiff_ = nullptr;
    std::size_t rowBytes_ = 0;
    std::uint32_t strips_ = 0, rowsIn_ = 0, nextStrip_ = 0;

    // Null between strips, and after the last row; Finish relies on that.
    std::unique_ptr<Strip> current_;
    // Declared last and so destroyed first, while image_, which its coders are made from, still
    // exists.
    OrderedStrips<Strip, StripCoder> coding_{
        [this] { return std::make_unique<StripCoder>(image_); },
        [](StripCoder& coder, Strip& strip) { coder.Code(strip.index, strip.raw.data(), strip.raw.size(), strip.coded); }};
};

// Settles the threads, opens the file and sets the tags; the directory itself is written at the
// close. Throws std::logic_error for an impossible image and std::system_error for a descriptor
// that cannot be used.
TiffStripWriter::Impl::Impl(int fd, const TiffStripImage& image) : image_(image) {
    if (image.width == 0 || image.height == 0 || image.rowsPerStrip == 0 || (image.bands != 3 && image.bands != 4))
        throw std::logic_error("TiffStripWriter: no such image");
    rowBytes_ = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.bands);
    // Rounded up: 100 rows in strips of 16 make 7 strips, the last with 4 rows.
    strips_ = (image.height + image.rowsPerStrip - 1) / image.rowsPerStrip;
    const int wanted = image.threads > 0 ? image.threads : FilterSpace::ProcessorCount();
    // Each strip in flight holds its rows and, about as large, their coding; a thread more
    // than there are strips in flight would wait.
    const std::size_t stripBytes = rowBytes_ * std::min(image.rowsPerStrip, image.height);
    // At 6000 pixels, 3 bands and 16 rows a strip has 288000 bytes, twice that is 576000, and 32
    // MiB hold 58 of them. Strips too large for the limit still get 2, one to fill while another
    // is coded.
    const std::size_t byMemory = std::max<std::size_t>(2, kInFlightBytes / std::max<std::size_t>(1, 2 * stripBytes));
    const int threads = static_cast<int>(std::max<long long>(
        1, std::min<long long>({wanted, static_cast<long long>(strips_), static_cast<long long>(byMemory)})));
    // A quarter more strips than threads, plus one, keeps work waiting for a coder that gets free:
    // 8 threads give 8 + 2 + 1 = 11, unless memory allows fewer.
    coding_.Configure(threads, std::min<std::size_t>(static_cast<std::size_t>(threads + threads / 4 + 1), byMemory));

    // libtiff writes the header where the descriptor stands.
    out_.fd = dup(fd);
    // The duplicate shares its position with the caller's descriptor, so this moves both. A
    // descriptor that cannot seek, such as a pipe, fails here.
    if (out_.fd < 0 || lseek(out_.fd, 0, SEEK_SET) != 0) {
        // Saved first, because close may change errno.
        const int error = errno;
        if (out_.fd >= 0) close(out_.fd);
        throw std::system_error(error, std::generic_category());
    }
    tiff_ = OpenWith(image.bigTiff ? "w8" : "w", &out_, &lastError_, OutputDescriptor::Read, OutputDescriptor::Write,
                     OutputDescriptor::Seek, OutputDescriptor::Close, OutputDescriptor::Size);
    if (tiff_ == nullptr) {
        // The failed opening has left the duplicate open, and no handle exists that would close it
        // later.
        OutputDescriptor::Close(&out_);
        FailWriting("libtiff cannot start the file");
    }
    // Here the true predictor is named, for readers to undo the differencing that the coders did.
    SetCodingFields(tiff_, image, image.predictor);
    TIFFSetField(tiff_, TIFFTAG_ORIENTATION, image.orientation);
    TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, image.resolutionUnit);
    TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, image.xResolution);
    TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, image.yResolution);
    // The count goes through variadic arguments, where libtiff reads 32 bits; hence the casts from
    // size_t here and below.
    if (!image.icc.empty())
        TIFFSetField(tiff_, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(image.icc.size()), image.icc.data());
    if (!image.xmp.empty())
        TIFFSetField(tiff_, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(image.xmp.size()), image.xmp.data());
    // This tag is counted in 32-bit words, not in bytes as its neighbours are.
    if (image.iptcWords > 0) TIFFSetField(tiff_, TIFFTAG_RICHTIFFIPTC, image.iptcWords, image.iptc.data());
    if (!image.photoshop.empty())
        TIFFSetField(tiff_, TIFFTAG_PHOTOSHOP, static_cast<std::uint32_t>(image.photoshop.size()),
                     image.photoshop.data());
    if (image.imageDescription) TIFFSetField(tiff_, TIFFTAG_IMAGEDESCRIPTION, image.imageDescription->c_str());
}

// Takes any number of rows, whatever the strip height: with strips of 16, a first call with 40
// rows submits strips 0 and 1 and leaves 8 rows in strip 2 for the next call. The caller may reuse
// `rows` afterwards, as they are copied.
void TiffStripWriter::Impl::AddRows(const std::uint8_t* rows, std::ptrdiff_t stride, int count) {
    // The negative count is ruled out before the cast, and the sum is taken in 64 bits so that it
    // cannot wrap.
    if (count < 0 || static_cast<std::uint64_t>(rowsIn_) + static_cast<std::uint64_t>(count) > image_.height)
        throw std::logic_error("TiffStripWriter: more rows than the image has");
    for (int done = 0; done < count;) {
        if (!current_) {
            current_ = coding_.Take();
            current_->index = nextStrip_++;
            // A strip starts only when the one before is full, so rowsIn_ is its first row: at 96
            // of 100 rows the last strip gets 4.
            current_->rows = std::min(image_.rowsPerStrip, image_.height - rowsIn_);
            current_->filled = 0;
            current_->raw.resize(current_->rows * rowBytes_);
        }
        Strip& s = *current_;
        const int take = static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(count - done), s.rows - s.filled));
        for (int i = 0; i < take; ++i)
            std::memcpy(s.raw.data() + (s.filled + static_cast<std::size_t>(i)) * rowBytes_,
                        rows + static_cast<std::ptrdiff_t>(done + i) * stride, rowBytes_);
        s.filled += static_cast<std::uint32_t>(take);
        rowsIn_ += static_cast<std::uint32_t>(take);
        done += take;
        // The move leaves current_ null, so the next row takes a new strip, and `s` must not be
        // used after it. Emit is passed along, so an earlier strip's failure may come out of this
        // call.
        if (s.filled == s.rows) coding_.Submit(std::move(current_), [this](Strip& strip) { Emit(strip); });
    }
}

void TiffStripWriter::Impl::Emit(Strip& strip) {
    // Brings a coder's exception over to the thread that emits.
    if (strip.error) std::rethrow_exception(strip.error);
    // The bytes go in as they are, past the codec, under the strip's own number.
    if (TIFFWriteRawStrip(tiff_, strip.index, strip.coded.data(), static_cast<tmsize_t>(strip.coded.size())) < 0)
        FailWriting("libtiff cannot write a strip");
}

void TiffStripWriter::Impl::FailWriting(const char* what) {
    // The file system's reason, such as a full disk, says more than libtiff's message about the
    // write that failed.
    if (out_.error != 0) throw std::system_error(out_.error, std::generic_category());
    Fail(lastError_.empty() ? std::string(what) : lastError_);
}

void TiffStripWriter::Impl::Finish() {
    // Also refuses a second call, as the first one leaves tiff_ null.
    if (rowsIn_ != image_.height || current_ || tiff_ == nullptr)
        throw std::logic_error("TiffStripWriter: finished before the last row");
    // The strips still under way must be in the file before the close, because the directory
    // records where each one lies.
    coding_.Collect(0, [this](Strip& strip) { Emit(strip); });
    coding_.Stop();
    TIFF* tiff = tiff_;
    // Given up before the close, so that the destructor does not close it again when the check
    // below throws.
    tiff_ = nullptr;
    // An earlier message would otherwise pass for a failure of the close.
    lastError_.clear();
    // TIFFClose writes the directory; its failure shows in the error kept.
    TIFFClose(tiff);
    // TIFFClose returns nothing, so a kept message or errno is the only sign that the directory
    // was not written.
    if (!lastError_.empty() || out_.error != 0) FailWriting("");
}

TiffStripWriter::TiffStripWriter(int fd, const TiffStripImage& image) : impl_(std::make_unique<Impl>(fd, image)) {}

TiffStripWriter::~TiffStripWriter() = default;

void TiffStripWriter::AddRows(const std::uint8_t* rows, std::ptrdiff_t stride, int count) {
    impl_->AddRows(rows, stride, count);
}

void TiffStripWriter::Finish() { impl_->Finish(); }

}  // namespace hsvadjust
