// The bytes of a PNG file around its image data: chunk framing (length, type, data, CRC),
// the keyword rule, and the bodies of the chunks the writer makes (IHDR, pHYs, iCCP,
// eXIf, tEXt, zTXt, iTXt) and the two zlib header bytes. codec/png/png_writer.cpp calls these after it has
// checked its input; the bodies check nothing themselves. IsPngKeyword is public so that
// the saver filters text keys by the same rule the writer holds them to.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace hsvadjust {

// Where the file's bytes go, in order. It reports a failure by throwing.
using PngSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

inline constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// One chunk to `sink`: its length, `type` (4 letters), the data and the CRC of type and
// data. Throws std::runtime_error, before any byte, when the data exceed 2^31 - 1 bytes.
void WriteChunk(const PngSink& sink, const char* type, const std::uint8_t* data, std::size_t size);
inline void WriteChunk(const PngSink& sink, const char* type, std::span<const std::uint8_t> data) {
    WriteChunk(sink, type, data.data(), data.size());
}

// A keyword of tEXt, iTXt or iCCP as libpng accepts it: 1 to 79 bytes, each printable
// Latin-1 (32 to 126 or 161 to 255), no leading or trailing space, no two spaces in a row.
bool IsPngKeyword(std::string_view keyword);

// IHDR: 8 or 16 bits, 1 to 4 channels (grey, grey and alpha, RGB, RGBA), not interlaced.
std::array<std::uint8_t, 13> ImageHeaderBody(std::uint32_t width, std::uint32_t height, int channels, int bitDepth);

// pHYs in pixels per metre.
std::array<std::uint8_t, 9> PhysicalDimensionsBody(std::uint32_t xPerMetre, std::uint32_t yPerMetre);

// tEXt: keyword and Latin-1 text.
std::vector<std::uint8_t> TextBody(std::string_view keyword, std::string_view text);

// zTXt: keyword and Latin-1 text, deflated. Throws std::runtime_error when zlib cannot.
std::vector<std::uint8_t> CompressedTextBody(std::string_view keyword, std::string_view text);

// iTXt: keyword and UTF-8 text, uncompressed, without language tag or translated keyword.
std::vector<std::uint8_t> InternationalTextBody(std::string_view keyword, std::string_view text);

// iCCP: the profile deflated under `name`. Throws std::runtime_error when zlib cannot.
std::vector<std::uint8_t> IccProfileBody(std::string_view name, const std::vector<std::uint8_t>& profile);

// eXIf: the TIFF structure of a block, without a leading "Exif\0\0".
std::span<const std::uint8_t> ExifBody(const std::vector<std::uint8_t>& exif);

// The two bytes in front of the deflate data, as zlib writes them for this level and
// strategy.
std::array<std::uint8_t, 2> ZlibHeader(int level, int strategy);

}  // namespace hsvadjust
