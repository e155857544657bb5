// The chunk bodies and framing of codec/png/png_chunks.h, without libpng: what libpng would write
// for the same metadata, so that libpng and the other decoders read it back unchanged.
#include "codec/png/png_chunks.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "codec/byte_order.h"
#include "codec/common/exif.h"

namespace hsvadjust {
namespace {

constexpr std::size_t kMaxChunkBytes = 0x7fffffff;

void Append(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

void WriteChunk(const PngSink& sink, const char* type, const std::uint8_t* data, std::size_t size) {
    if (size > kMaxChunkBytes) throw std::runtime_error(std::string("PNG ") + type + " chunk would exceed 2 GiB");
    std::uint8_t head[8];
    PutBe32(head, static_cast<std::uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0) crc = crc32_z(crc, data, size);
    std::uint8_t tail[4];
    PutBe32(tail, static_cast<std::uint32_t>(crc));
    sink(head, sizeof head);
    if (size > 0) sink(data, size);
    sink(tail, sizeof tail);
}

bool IsPngKeyword(std::string_view keyword) {
    if (keyword.empty() || keyword.size() > 79) return false;
    if (keyword.front() == ' ' || keyword.back() == ' ') return false;
    for (std::size_t i = 0; i < keyword.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(keyword[i]);
        // 127 to 160 are DEL, the C1 controls and the no-break space, which libpng refuses.
        if (c < 32 || (c > 126 && c < 161)) return false;
        if (c == ' ' && i + 1 < keyword.size() && keyword[i + 1] == ' ') return false;
    }
    return true;
}

std::array<std::uint8_t, 13> ImageHeaderBody(std::uint32_t width, std::uint32_t height, int channels, int bitDepth) {
    static constexpr std::uint8_t kColourType[5] = {0, 0, 4, 2, 6};
    std::array<std::uint8_t, 13> ihdr{};
    PutBe32(ihdr.data(), width);
    PutBe32(ihdr.data() + 4, height);
    ihdr[8] = static_cast<std::uint8_t>(bitDepth);
    ihdr[9] = kColourType[channels];
    // ihdr[10..12] stay 0: deflate, adaptive filtering, not interlaced.
    return ihdr;
}

std::array<std::uint8_t, 9> PhysicalDimensionsBody(std::uint32_t xPerMetre, std::uint32_t yPerMetre) {
    std::array<std::uint8_t, 9> phys{};
    PutBe32(phys.data(), xPerMetre);
    PutBe32(phys.data() + 4, yPerMetre);
    phys[8] = 1;  // the unit is the metre
    return phys;
}

std::vector<std::uint8_t> TextBody(std::string_view keyword, std::string_view text) {
    std::vector<std::uint8_t> data;
    Append(data, keyword);
    data.push_back(0);
    Append(data, text);
    return data;
}

std::vector<std::uint8_t> InternationalTextBody(std::string_view keyword, std::string_view text) {
    std::vector<std::uint8_t> data;
    Append(data, keyword);
    // Keyword end, uncompressed, method 0, no language tag, no translated keyword.
    const std::uint8_t fields[] = {0, 0, 0, 0, 0};
    data.insert(data.end(), std::begin(fields), std::end(fields));
    Append(data, text);
    return data;
}

std::vector<std::uint8_t> CompressedTextBody(std::string_view keyword, std::string_view text) {
    std::vector<std::uint8_t> data;
    Append(data, keyword);
    data.push_back(0);
    data.push_back(0);  // deflate
    const std::size_t start = data.size();
    uLongf size = compressBound(text.size());
    data.resize(start + size);
    if (compress2(data.data() + start, &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9) != Z_OK)
        throw std::runtime_error("PNG text could not be compressed");
    data.resize(start + size);
    return data;
}

std::vector<std::uint8_t> IccProfileBody(std::string_view name, const std::vector<std::uint8_t>& profile) {
    std::vector<std::uint8_t> data;
    Append(data, name);
    data.push_back(0);
    data.push_back(0);  // deflate
    const std::size_t start = data.size();
    auto compressAt = [&](int level) {
        uLongf size = compressBound(profile.size());
        data.resize(start + size);
        if (compress2(data.data() + start, &size, profile.data(), profile.size(), level) != Z_OK)
            throw std::runtime_error("PNG ICC profile could not be compressed");
        data.resize(start + size);
    };
    compressAt(9);
    // libpng 1.6 takes the first 81 bytes of iCCP for its keyword and then wants 11
    // more, so it drops a shorter chunk as "too short"; a small profile that
    // compresses that well is stored instead.
    if (data.size() < 92) compressAt(0);
    return data;
}

std::span<const std::uint8_t> ExifBody(const std::vector<std::uint8_t>& exif) {
    return std::span<const std::uint8_t>(exif).subspan(ExifTiffOffset(exif));
}

std::array<std::uint8_t, 2> ZlibHeader(int level, int strategy) {
    unsigned levelFlags = 3;
    if (strategy >= Z_HUFFMAN_ONLY || level < 2)
        levelFlags = 0;
    else if (level < 6)
        levelFlags = 1;
    else if (level == 6)
        levelFlags = 2;
    unsigned header = ((Z_DEFLATED + ((15 - 8) << 4)) << 8) | (levelFlags << 6);
    header += 31 - header % 31;
    return {static_cast<std::uint8_t>(header >> 8), static_cast<std::uint8_t>(header)};
}

}  // namespace hsvadjust
