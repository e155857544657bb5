// JpegStripWriter: the checks, the frame's header and metadata, and the choice between
// the banded baseline coder and libjpeg's own progressive one.
#include "codec/jpeg/jpeg_writer.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "codec/byte_order.h"
#include "codec/jpeg/jpeg_compressor.h"
#include "codec/jpeg/jpeg_scan.h"
#include "codec/jpeg/jpeg_xmp.h"
#include "codec/jpeg/parallel_jpeg.h"

namespace hsvadjust {
namespace {

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

constexpr int kApp1 = 0xE1, kApp13 = 0xED;
// A marker segment's payload: 65535 bytes of length field less its own two.
constexpr std::size_t kMaxPayload = 65533;
// libjpeg's ICC chunk: the segment less "ICC_PROFILE\0", the sequence number and count.
constexpr std::size_t kIccChunk = kMaxPayload - 14;
constexpr char kExifPrefix[] = "Exif\0";  // with its terminator: "Exif\0\0"
constexpr char kXmpPrefix[] = "http://ns.adobe.com/xap/1.0/";

void CheckMetadata(const JpegMetadata& m) {
    const bool exifPrefixed = m.exif.size() >= 6 && std::memcmp(m.exif.data(), kExifPrefix, 6) == 0;
    if (m.exif.size() + (exifPrefixed ? 0 : 6) > kMaxPayload) Fail("JPEG EXIF block is larger than one APP1 segment");
    if (m.xmp.size() + sizeof kXmpPrefix > kMaxPayload) Fail("JPEG XMP packet is larger than one APP1 segment");
    if (!m.xmpExtended.empty() && (m.xmpGuid.size() != 32 || m.xmp.empty() || m.xmpExtended.size() > 0xffffffffu))
        Fail("JPEG extended XMP needs its 32-digit GUID and a main packet");
    if (m.iptc.size() > kMaxPayload) Fail("JPEG IPTC block is larger than one APP13 segment");
    if (m.icc.size() > 255 * kIccChunk) Fail("JPEG ICC profile is larger than 255 APP2 segments");
}

void WriteMetadata(JpegCompressor& c, const JpegMetadata& m) {
    if (!m.exif.empty()) {
        if (m.exif.size() >= 6 && std::memcmp(m.exif.data(), kExifPrefix, 6) == 0) {
            c.WriteMarker(kApp1, m.exif.data(), m.exif.size());
        } else {
            std::vector<std::uint8_t> block(kExifPrefix, kExifPrefix + 6);
            block.insert(block.end(), m.exif.begin(), m.exif.end());
            c.WriteMarker(kApp1, block.data(), block.size());
        }
    }
    if (!m.xmp.empty()) {
        std::vector<std::uint8_t> block(kXmpPrefix, kXmpPrefix + sizeof kXmpPrefix);
        block.insert(block.end(), m.xmp.begin(), m.xmp.end());
        c.WriteMarker(kApp1, block.data(), block.size());
    }
    // Each piece: the prefix, the GUID, the whole length and the piece's offset in it.
    for (std::size_t at = 0; at < m.xmpExtended.size(); at += kXmpExtensionChunk) {
        const std::size_t piece = std::min(kXmpExtensionChunk, m.xmpExtended.size() - at);
        std::vector<std::uint8_t> block(kXmpExtensionPrefix, kXmpExtensionPrefix + sizeof kXmpExtensionPrefix);
        block.insert(block.end(), m.xmpGuid.begin(), m.xmpGuid.end());
        block.resize(block.size() + 8);
        PutBe32(block.data() + block.size() - 8, static_cast<std::uint32_t>(m.xmpExtended.size()));
        PutBe32(block.data() + block.size() - 4, static_cast<std::uint32_t>(at));
        block.insert(block.end(), m.xmpExtended.begin() + static_cast<std::ptrdiff_t>(at),
                     m.xmpExtended.begin() + static_cast<std::ptrdiff_t>(at + piece));
        c.WriteMarker(kApp1, block.data(), block.size());
    }
    if (!m.icc.empty()) c.WriteIccProfile(m.icc.data(), m.icc.size());
    if (!m.iptc.empty()) c.WriteMarker(kApp13, m.iptc.data(), m.iptc.size());
}

}  // namespace

class JpegStripWriter::Impl {
public:
    Impl(JpegSink sink, const JpegHeader& header, const JpegEncoding& encoding, const JpegMetadata& metadata,
         const JpegWriteOptions& options)
        : sink_(std::move(sink)), header_(header), encoding_(encoding) {
        ValidateJpegFrame(header_, encoding_);
        CheckMetadata(metadata);
        if (options.threads < 0) Fail("JPEG writer thread count must not be negative");
        if (options.bandMcuRows < 0) Fail("JPEG writer band height must not be negative");
        rowBytes_ = static_cast<std::size_t>(header_.width) * header_.channels;
        if (encoding_.progressive) {
            progressive_.emplace();
            progressive_->Start(header_, header_.height, encoding_, false, sink_);
            WriteMetadata(*progressive_, metadata);
            return;
        }
        WriteHeader(metadata);
        bands_.emplace(header_, encoding_, JpegBands{options.bandMcuRows, options.threads}, sink_);
    }

    void AddRows(const void* rows, std::ptrdiff_t stride, int count) {
        if (finished_) Fail("JPEG writer was given rows after Finish");
        if (spent_) Fail("JPEG writer refuses rows after an earlier error");
        if (count < 0) Fail("JPEG writer was given a negative row count");
        if (count > header_.height - rowsIn_)
            Fail("JPEG writer was given rows beyond the image's " + std::to_string(header_.height));
        if (count == 0) return;
        if (rows == nullptr) Fail("JPEG writer was given no rows");
        spent_ = true;
        const auto* bytes = static_cast<const std::uint8_t*>(rows);
        if (progressive_)
            progressive_->WriteRows(bytes, stride, count);
        else
            bands_->Add(bytes, stride, count);
        rowsIn_ += count;
        spent_ = false;
    }

    bool MakesRows() const { return !progressive_; }

    void MakeRows(const std::vector<int>& bandRows, const ParallelJpeg::BandMaker& make) {
        if (finished_) Fail("JPEG writer was given rows after Finish");
        if (spent_) Fail("JPEG writer refuses rows after an earlier error");
        if (progressive_) Fail("JPEG writer makes no rows of a progressive file");
        if (rowsIn_ != 0) Fail("JPEG writer makes rows only of a picture given none");
        spent_ = true;
        bands_->Make(bandRows, make);
        rowsIn_ = header_.height;
        spent_ = false;
    }

    void Finish() {
        if (finished_) Fail("JPEG writer was finished twice");
        if (spent_) Fail("JPEG writer cannot finish after an earlier error");
        if (rowsIn_ != header_.height)
            Fail("JPEG writer finished after " + std::to_string(rowsIn_) + " of " + std::to_string(header_.height) +
                 " rows");
        spent_ = true;
        if (progressive_) {
            progressive_->Finish();
        } else {
            bands_->Finish();
            static constexpr std::uint8_t kEoi[] = {0xFF, 0xD9};
            sink_(kEoi, sizeof kEoi);
        }
        spent_ = false;
        finished_ = true;
    }

private:
    // Has libjpeg write the frame for the whole image and keeps it up to the scan data:
    // one row makes it write the tables and SOS; what it coded of that row is dropped.
    void WriteHeader(const JpegMetadata& metadata) {
        std::vector<std::uint8_t> bytes;
        JpegCompressor c;
        c.Start(header_, header_.height, encoding_, true,
                [&bytes](const std::uint8_t* d, std::size_t n) { bytes.insert(bytes.end(), d, d + n); });
        WriteMetadata(c, metadata);
        const std::vector<std::uint8_t> row(rowBytes_, 0);
        c.WriteRows(row.data(), 0, 1);
        c.Flush();
        c.Abort();
        sink_(bytes.data(), ScanDataStart(bytes.data(), bytes.size()));
    }

    const JpegSink sink_;
    const JpegHeader header_;
    const JpegEncoding encoding_;
    std::size_t rowBytes_ = 0;
    std::optional<JpegCompressor> progressive_;
    std::optional<ParallelJpeg> bands_;
    int rowsIn_ = 0;
    bool spent_ = false;
    bool finished_ = false;
};

JpegStripWriter::JpegStripWriter(JpegSink sink, const JpegHeader& header, const JpegEncoding& encoding,
                                 const JpegMetadata& metadata, const JpegWriteOptions& options)
    : impl_(std::make_unique<Impl>(std::move(sink), header, encoding, metadata, options)) {}

JpegStripWriter::~JpegStripWriter() = default;

void JpegStripWriter::AddRows(const void* rows, std::ptrdiff_t stride, int count) {
    impl_->AddRows(rows, stride, count);
}

bool JpegStripWriter::MakesRows() const { return impl_->MakesRows(); }

void JpegStripWriter::MakeRows(const std::vector<int>& bandRows, const ParallelJpeg::BandMaker& make) {
    impl_->MakeRows(bandRows, make);
}

void JpegStripWriter::Finish() { impl_->Finish(); }

}  // namespace hsvadjust
