// PngStripWriter: the checks, the order of the chunks and the IDAT framing; the chunk
// bodies are codec/png/png_chunks.cpp's and the compression codec/png/parallel_deflate.cpp's.
#include "codec/png/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "codec/byte_order.h"
#include "codec/common/exif.h"
#include "codec/png/parallel_deflate.h"
#include "codec/png/png_text.h"

namespace hsvadjust {
namespace {

// IDAT payload: framing costs 12 bytes a chunk, so this is free, and it bounds what
// waits here for the sink.
constexpr std::size_t kIdatBytes = 256 * 1024;
// PNG limits its four-byte integers to 2^31 - 1, although the field could hold more.
constexpr std::uint32_t kMaxPngValue = 0x7fffffff;

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

void CheckKeyword(const std::string& keyword, const char* what) {
    if (!IsPngKeyword(keyword))
        Fail(std::string("PNG ") + what + " keyword \"" + keyword +
             "\" is not 1 to 79 printable Latin-1 characters without leading, trailing or double spaces");
}

}  // namespace

// Carries one image from signature to IEND. The constructor writes every chunk in front of the
// image data, AddRows passes rows to the deflater, the deflater's output comes back through
// AppendImageData to be cut into IDAT chunks, and Finish closes the stream and the file. The
// public AddRows and Finish enter through Guarded.
class PngStripWriter::Impl {
public:
    Impl(PngSink sink, const PngHeader& header, const PngMetadata& metadata, const PngWriteOptions& options);

    // Runs one public call; any failure leaves the writer spent and its threads joined.
    template <class F>
    void Guarded(F&& f) {
        // Both state checks stand outside the try block, so a call after Finish throws but does
        // not turn a finished writer into a failed one.
        if (state_ == State::kFailed) Fail("PNG writer cannot go on after an earlier error");
        if (state_ == State::kFinished) Fail("PNG writer has already finished its image");
        try {
            f();
        } catch (...) {
            state_ = State::kFailed;
            // From here `deflate_` is null; the kFailed check above is what keeps a later call
            // from using it.
            deflate_.reset();
            throw;
        }
    }

    void AddRows(const std::uint8_t* rows, std::ptrdiff_t stride, int count);
    void Finish();

private:
    // kOpen is left once, for one of the other two, and neither is ever left again.
    enum class State { kOpen, kFinished, kFailed };

    void WriteHeaderChunks(const PngMetadata& metadata);
    void AppendImageData(const std::uint8_t* data, std::size_t size);

    PngSink sink_;
    PngHeader header_;
    State state_ = State::kOpen;
    int rowsIn_ = 0;
    std::vector<std::uint8_t> idat_;  // image data not yet written as a chunk
    // Last, so that its threads are joined before the rest goes.
    std::unique_ptr<ParallelDeflate> deflate_;
};

PngStripWriter::Impl::Impl(PngSink sink, const PngHeader& header, const PngMetadata& metadata,
                           const PngWriteOptions& options)
    : sink_(std::move(sink)), header_(header) {
    // An empty std::function would otherwise throw std::bad_function_call at the first write,
    // without saying what was wrong.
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

    DeflateRows rows;
    // Exact, since the depth is 8 or 16 by now: RGBA at 16 bits gives 4 * 16 / 8 = 8 bytes.
    rows.pixelBytes = static_cast<std::size_t>(header.channels * header.bitDepth / 8);
    rows.rowBytes = rows.pixelBytes * static_cast<std::size_t>(header.width);
    rows.rows = header.height;
    // Stored data gains nothing from filtering; filtered data compresses better with
    // zlib's strategy for it, which libpng uses too.
    rows.filter = options.compression > 0;
    // PNG stores 16-bit samples with the high byte first, so only a little-endian machine has to
    // swap.
    rows.swapBytePairs = header.bitDepth == 16 && std::endian::native == std::endian::little;
    rows.level = options.compression;
    rows.strategy = rows.filter ? Z_FILTERED : Z_DEFAULT_STRATEGY;
    rows.stripRows = options.stripRows;
    rows.threads = options.threads;

    // Bytes reach the sink from here on, so the option checks must stay above. A throw after this
    // point leaves a partial file in the sink and no writer object.
    WriteHeaderChunks(metadata);
    // AppendImageData never fills the buffer past this size and clear() keeps the capacity, so
    // this one allocation serves the whole image.
    idat_.reserve(kIdatBytes);
    const std::array<std::uint8_t, 2> zlibHeader = ZlibHeader(rows.level, rows.strategy);
    // Queued before the deflater exists, so that these two bytes precede all of its output. They
    // are made from the same level and strategy the deflater gets.
    AppendImageData(zlibHeader.data(), zlibHeader.size());
    // The callback captures `this`, so an Impl must stay at one address; PngStripWriter holds it
    // by pointer.
    deflate_ = std::make_unique<ParallelDeflate>(
        rows, [this](const std::uint8_t* data, std::size_t size) { AppendImageData(data, size); });
}

void PngStripWriter::Impl::WriteHeaderChunks(const PngMetadata& metadata) {
    // Everything is checked before the first byte goes out.
    if (const auto& r = metadata.resolution;
        r && (r->xPerMetre < 1 || r->xPerMetre > kMaxPngValue || r->yPerMetre < 1 || r->yPerMetre > kMaxPngValue))
        Fail("PNG resolution must be 1 to 2147483647 pixels per metre, not " + std::to_string(r->xPerMetre) + " x " +
             std::to_string(r->yPerMetre));
    // A keyword cannot be empty, so a profile without a name gets this one. The name is checked
    // only when there is a profile to write under it.
    const std::string iccName = metadata.iccName.empty() ? "icc" : metadata.iccName;
    if (!metadata.icc.empty()) CheckKeyword(iccName, "ICC profile");
    if (!metadata.exif.empty() && !IsTiffStructured(metadata.exif))
        Fail("PNG EXIF data does not start with a TIFF header (II*\\0 or MM\\0*)");
    if (metadata.xmp.find('\0') != std::string::npos) Fail("PNG XMP packet contains a NUL byte");
    for (const auto& [keyword, text] : metadata.text) {
        CheckKeyword(keyword, "text");
        if (text.find('\0') != std::string::npos) Fail("PNG text \"" + keyword + "\" contains a NUL byte");
    }

    // PNG requires pHYs and iCCP to come before the first IDAT; all metadata goes out here, ahead
    // of any image data.
    sink_(kPngSignature.data(), kPngSignature.size());
    WriteChunk(sink_, "IHDR",
               ImageHeaderBody(static_cast<std::uint32_t>(header_.width), static_cast<std::uint32_t>(header_.height),
                               header_.channels, header_.bitDepth));
    if (metadata.resolution)
        WriteChunk(sink_, "pHYs", PhysicalDimensionsBody(metadata.resolution->xPerMetre, metadata.resolution->yPerMetre));
    if (!metadata.icc.empty()) WriteChunk(sink_, "iCCP", IccProfileBody(iccName, metadata.icc));
    if (!metadata.exif.empty()) WriteChunk(sink_, "eXIf", ExifBody(metadata.exif));
    if (!metadata.xmp.empty()) WriteChunk(sink_, "iTXt", InternationalTextBody("XML:com.adobe.xmp", metadata.xmp));
    // The IPTC block travels as hexadecimal text, two digits a byte, which zTXt then deflates.
    if (!metadata.iptc.empty())
        WriteChunk(sink_, "zTXt", CompressedTextBody("Raw profile type iptc", EncodeRawProfile("iptc", metadata.iptc)));
    // Latin-1 stays Latin-1, as the input's tEXt or zTXt held it.
    constexpr std::size_t kCompressedFrom = 1024;
    for (const auto& [keyword, text] : metadata.text) {
        if (const auto latin1 = Latin1Of(text)) {
            // The Latin-1 size decides, not the UTF-8 size: 600 letters é are 1200 bytes of UTF-8
            // but 600 here, and stay an uncompressed tEXt.
            if (latin1->size() >= kCompressedFrom) {
                WriteChunk(sink_, "zTXt", CompressedTextBody(keyword, *latin1));
            } else {
                WriteChunk(sink_, "tEXt", TextBody(keyword, *latin1));
            }
        } else {
            // Reached when a character lies outside Latin-1, and also when the text is not valid
            // UTF-8, which is then written as it came.
            WriteChunk(sink_, "iTXt", InternationalTextBody(keyword, text));
        }
    }
}

void PngStripWriter::Impl::AddRows(const std::uint8_t* rows, std::ptrdiff_t stride, int count) {
    if (count < 0) Fail("PNG writer got a negative row count");
    // Compared by subtraction, because rowsIn_ + count could overflow an int; rowsIn_ never
    // exceeds the height, so the difference is not negative. With 90 of 100 rows in, 10 more pass
    // and 11 are refused.
    if (count > header_.height - rowsIn_)
        Fail("PNG image is " + std::to_string(header_.height) + " rows high; " +
             std::to_string(rowsIn_ + static_cast<long long>(count)) + " rows were added");
    // A null pointer is accepted together with a count of 0.
    if (count > 0 && rows == nullptr) Fail("PNG writer got no row memory");
    deflate_->Add(rows, stride, count);
    rowsIn_ += count;
}

void PngStripWriter::Impl::AppendImageData(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // At least 1, since a full buffer is emptied before the next round. With 262000 bytes
        // waiting and 500 arriving, 144 complete a chunk of 262144 and 356 stay behind.
        const std::size_t take = std::min(size, kIdatBytes - idat_.size());
        idat_.insert(idat_.end(), data, data + take);
        data += take;
        size -= take;
        if (idat_.size() == kIdatBytes) {
            WriteChunk(sink_, "IDAT", idat_);
            idat_.clear();
        }
    }
}

void PngStripWriter::Impl::Finish() {
    // Too few rows spends the writer as well: the exception passes through Guarded, so the missing
    // rows cannot be added afterwards.
    if (rowsIn_ != header_.height)
        Fail("PNG image is " + std::to_string(header_.height) + " rows high; only " + std::to_string(rowsIn_) +
             " rows were added");
    std::uint8_t trailer[4];
    // The deflater finishes before the trailer is queued, so any data it still delivers lands in
    // front of these four bytes, which end the zlib stream.
    PutBe32(trailer, deflate_->Finish());
    AppendImageData(trailer, sizeof trailer);
    // Empty when the trailer exactly filled a chunk that has already gone out; no IDAT without
    // data is written then.
    if (!idat_.empty()) WriteChunk(sink_, "IDAT", idat_);
    idat_.clear();
    WriteChunk(sink_, "IEND", nullptr, 0);
    deflate_.reset();
    // Set last, so that a sink that throws on the final chunks leaves the writer failed, not
    // finished.
    state_ = State::kFinished;
}

PngStripWriter::PngStripWriter(PngSink sink, const PngHeader& header, const PngMetadata& metadata,
                               const PngWriteOptions& options)
    : impl_(std::make_unique<Impl>(std::move(sink), header, metadata, options)) {}

// Defined here, where Impl is a complete type, as unique_ptr needs to delete it. Destroying a
// writer without Finish writes no IEND.
PngStripWriter::~PngStripWriter() = default;

void PngStripWriter::AddRows(const void* rows, std::ptrdiff_t stride, int count) {
    impl_->Guarded([&] { impl_->AddRows(static_cast<const std::uint8_t*>(rows), stride, count); });
}

void PngStripWriter::Finish() {
    impl_->Guarded([&] { impl_->Finish(); });
}

}  // namespace hsvadjust
