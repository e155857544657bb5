// The checks on a JPEG's frame and the MCU geometry that follows from its sampling, for
// the JPEG writer and its compressors.
#include "codec/jpeg/jpeg_frame.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace hsvadjust {
namespace {

[[noreturn]] void Fail(const std::string& message) { throw std::runtime_error(message); }

// libjpeg's JPEG_MAX_DIMENSION, and its limit of blocks in one MCU.
constexpr int kMaxDimension = 65500;
constexpr int kMaxBlocksInMcu = 10;

}  // namespace

std::array<JpegSampling, 3> EffectiveSampling(const JpegHeader& header, const JpegEncoding& encoding) {
    if (header.channels == 1) return {{{1, 1}, {1, 1}, {1, 1}}};
    if (encoding.tables) return encoding.tables->sampling;
    const int luma = encoding.quality < 90 ? 2 : 1;
    return {{{luma, luma}, {1, 1}, {1, 1}}};
}

int McuRowHeight(const JpegHeader& header, const JpegEncoding& encoding) {
    int v = 1;
    for (const JpegSampling& s : EffectiveSampling(header, encoding)) v = std::max(v, s.v);
    return 8 * v;
}

int McusPerRow(const JpegHeader& header, const JpegEncoding& encoding) {
    int h = 1;
    for (const JpegSampling& s : EffectiveSampling(header, encoding)) h = std::max(h, s.h);
    return (header.width + 8 * h - 1) / (8 * h);
}

void ValidateJpegFrame(const JpegHeader& header, const JpegEncoding& encoding) {
    if (header.width < 1 || header.height < 1 || header.width > kMaxDimension || header.height > kMaxDimension)
        Fail("JPEG size " + std::to_string(header.width) + "x" + std::to_string(header.height) +
             " is outside 1 to 65500 pixels a side");
    if (header.channels != 1 && header.channels != 3)
        Fail("JPEG takes 1 or 3 channels, not " + std::to_string(header.channels));
    if (encoding.density && (encoding.density->x < 1 || encoding.density->x > 65535 || encoding.density->y < 1 ||
                             encoding.density->y > 65535))
        Fail("JPEG density must be 1 to 65535 dots per inch");
    if (!encoding.tables) {
        if (encoding.quality < 1 || encoding.quality > 100)
            Fail("JPEG quality must be 1 to 100, not " + std::to_string(encoding.quality));
        return;
    }
    const JpegTables& t = *encoding.tables;
    if (t.quant.empty() || t.quant.size() > 4)
        Fail("JPEG takes 1 to 4 quantisation tables, not " + std::to_string(t.quant.size()));
    for (const QuantTable& table : t.quant)
        for (std::uint16_t q : table)
            if (q < 1 || q > 32767) Fail("JPEG quantisation entries must be 1 to 32767, not " + std::to_string(q));
    int blocks = 0, maxH = 1, maxV = 1;
    for (int c = 0; c < header.channels; ++c) {
        const int table = t.tableOfComponent[c];
        if (table < 0 || table >= static_cast<int>(t.quant.size()))
            Fail("JPEG component " + std::to_string(c) + " uses quantisation table " + std::to_string(table) +
                 ", which is not given");
    }
    if (header.channels == 1) return;
    for (const JpegSampling& s : t.sampling) {
        if (s.h < 1 || s.h > 4 || s.v < 1 || s.v > 4) Fail("JPEG sampling factors must be 1 to 4");
        blocks += s.h * s.v;
        maxH = std::max(maxH, s.h);
        maxV = std::max(maxV, s.v);
    }
    if (blocks > kMaxBlocksInMcu) Fail("JPEG sampling needs more than 10 blocks in an MCU");
    // libjpeg's downsampler handles whole ratios only.
    for (const JpegSampling& s : t.sampling)
        if (maxH % s.h != 0 || maxV % s.v != 0) Fail("JPEG sampling factors must divide the largest ones");
}

}  // namespace hsvadjust
