// Chunk lengths are 32-bit values the file chose: each is checked against what is left
// of the file before use.
#include "codec/webp/webp_exif.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace hsvadjust {

namespace {

constexpr std::size_t kHeader = 12;  // "RIFF", the size, "WEBP"

std::uint32_t Le32(const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[at + 3])) << 24;
}

void PutLe32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

struct Chunk {
    std::size_t at, whole;  // its first byte; its header, data and padding
};

// The chunks after the header, each whole inside the file; nullopt when they do not add up.
std::optional<std::vector<Chunk>> Chunks(const std::string& webp) {
    if (webp.size() < kHeader || webp.compare(0, 4, "RIFF") != 0 || webp.compare(8, 4, "WEBP") != 0)
        return std::nullopt;
    std::vector<Chunk> chunks;
    for (std::size_t at = kHeader; at < webp.size();) {
        if (webp.size() - at < 8) return std::nullopt;
        const std::uint64_t length = Le32(webp, at + 4);
        // Chunks are padded to an even length.
        const std::uint64_t whole = 8 + length + (length & 1);
        if (whole > webp.size() - at) return std::nullopt;
        chunks.push_back({at, static_cast<std::size_t>(whole)});
        at += whole;
    }
    return chunks;
}

void SetRiffSize(std::string& webp) { PutLe32(webp, 4, static_cast<std::uint32_t>(webp.size() - 8)); }

}  // namespace

std::optional<std::string> WebpExifData(const std::string& webp) {
    const std::optional<std::vector<Chunk>> chunks = Chunks(webp);
    if (!chunks) return std::nullopt;
    for (const Chunk& c : *chunks)
        if (webp.compare(c.at, 4, "EXIF") == 0) return webp.substr(c.at + 8, Le32(webp, c.at + 4));
    return std::nullopt;
}

bool DropWebpExifChunk(std::string& webp) {
    const std::optional<std::vector<Chunk>> chunks = Chunks(webp);
    if (!chunks) return false;
    std::string out = webp.substr(0, kHeader);
    for (const Chunk& c : *chunks)
        if (webp.compare(c.at, 4, "EXIF") != 0) out.append(webp, c.at, c.whole);
    // VP8X flags: bit 3 says an EXIF chunk follows.
    if (out.size() >= kHeader + 9 && out.compare(kHeader, 4, "VP8X") == 0) out[kHeader + 8] &= ~0x08;
    SetRiffSize(out);
    webp = std::move(out);
    return true;
}

bool ReplaceWebpExifChunk(std::string& webp, const std::string& exif) {
    const std::optional<std::vector<Chunk>> chunks = Chunks(webp);
    if (!chunks) return false;
    for (const Chunk& c : *chunks) {
        if (webp.compare(c.at, 4, "EXIF") != 0) continue;
        const std::size_t whole = 8 + exif.size() + (exif.size() & 1);
        if (webp.size() - c.whole + whole - 8 > 0xffffffffu) return false;
        std::string chunk = "EXIF" + std::string(4, '\0') + exif + std::string(exif.size() & 1, '\0');
        PutLe32(chunk, 4, static_cast<std::uint32_t>(exif.size()));
        webp.replace(c.at, c.whole, chunk);
        SetRiffSize(webp);
        return true;
    }
    return false;
}

}  // namespace hsvadjust
