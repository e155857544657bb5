/*
 * Walks a PNG's chunks in file order and turns each tEXt, zTXt and iTXt into a keyword and UTF-8
 * text. ReadPngTexts finds the chunks and keeps a running budget of bytes, TextOf splits one chunk
 * by its type, and Inflate and Utf8OfLatin1 bring the body to its final form. The remaining
 * functions are plain string conversions that need no file: raw profiles to and from hexadecimal,
 * and Latin-1 to and from UTF-8. Nothing is kept between calls, and damaged input is answered with
 * an empty result instead of an exception of its own.
 */
#include "codec/png/png_text.h"

#include <zlib.h>

#include <cctype>
#include <cstring>

namespace hsvadjust {

namespace {

// Used for three limits: where Inflate stops, the running total of ReadPngTexts, and the length a
// raw profile may claim.
constexpr std::size_t kMaxText = std::size_t{64} << 20;

std::uint32_t Be32At(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// zlib data inflated, no more than kMaxText bytes; nullopt when it is damaged or larger.
std::optional<std::string> Inflate(std::string_view data) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    int status = Z_OK;
    char buffer[16384];
    while (status == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        // A truncated stream ends the loop too: with no input left, inflate makes no progress and
        // returns something other than Z_OK.
        status = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
        if (out.size() > kMaxText || (status == Z_BUF_ERROR && z.avail_in == 0)) break;
    }
    inflateEnd(&z);
    // Text inflated before an error or before the size limit is thrown away; only a stream that
    // reached its own end counts.
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

// A chunk's text: its keyword and its text as UTF-8; nullopt when the chunk is damaged.
std::optional<PngText> TextOf(const std::string& type, const std::string& data) {
    const std::size_t nul = data.find('\0');
    // The index of the NUL is also the keyword's length, hence the bounds 1 and 79.
    if (nul == std::string::npos || nul == 0 || nul > 79) return std::nullopt;
    PngText text{data.substr(0, nul), ""};
    if (type == "tEXt") {
        text.text = Utf8OfLatin1(std::string_view(data).substr(nul + 1));
    } else if (type == "zTXt") {
        // The byte after the NUL is the compression method, 0 for deflate; the stream starts
        // behind it.
        if (data.size() < nul + 2 || data[nul + 1] != 0) return std::nullopt;
        const auto inflated = Inflate(std::string_view(data).substr(nul + 2));
        if (!inflated) return std::nullopt;
        text.text = Utf8OfLatin1(*inflated);
    } else {
        // iTXt: compression flag and method, language tag, translated keyword, text.
        if (data.size() < nul + 3) return std::nullopt;
        const bool compressed = data[nul + 1] != 0;
        // Flag and method take the two bytes after the keyword's NUL. For the keyword "Title" the
        // NUL is at 5 and the language tag starts at 8; with both tag and translated keyword
        // empty, their NULs are at 8 and 9 and the text starts at 10.
        const std::size_t language = data.find('\0', nul + 3);
        // A missing language NUL is passed on as npos, because npos + 1 would wrap to 0 and search
        // the keyword again.
        const std::size_t translated = language == std::string::npos ? language : data.find('\0', language + 1);
        if (translated == std::string::npos) return std::nullopt;
        const std::string_view body = std::string_view(data).substr(translated + 1);
        if (compressed) {
            const auto inflated = Inflate(body);
            if (!inflated) return std::nullopt;
            text.text = *inflated;
        } else {
            text.text = std::string(body);
        }
    }
    return text;
}

}  // namespace

std::vector<PngText> ReadPngTexts(const InputBytes& bytes) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<PngText> texts;
    std::uint8_t head[8];
    if (!bytes.Read(0, head, 8) || std::memcmp(head, kSignature, 8) != 0) return texts;
    std::uint64_t at = 8;
    std::size_t total = 0;
    while (at + 12 <= bytes.size() && bytes.Read(at, head, 8)) {
        const std::uint32_t length = Be32At(head);
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        // The loop condition guarantees 12 bytes from `at`, so this subtraction cannot wrap.
        if (length > bytes.size() - at - 12 || type == "IEND") break;
        // A chunk too large for what is left of the budget is stepped over, and later, smaller
        // ones may still be read.
        if ((type == "tEXt" || type == "zTXt" || type == "iTXt") && total + length <= kMaxText) {
            std::string data(length, '\0');
            if (!bytes.Read(at + 8, data.data(), length)) break;
            total += length;
            if (auto text = TextOf(type, data)) {
                // Stored and decoded sizes both count. A text that takes the total over the limit
                // is dropped and ends the walk; those before it are kept.
                total += text->text.size();
                if (total > kMaxText) break;
                texts.push_back(std::move(*text));
            }
        }
        at += 12 + std::uint64_t{length};
    }
    return texts;
}

std::string RawProfileKind(std::string_view keyword) {
    constexpr std::string_view kRaw = "Raw profile type ";
    // The prefix is matched with its case and its final space; "Raw profile type EXIF" gives
    // "exif".
    if (!keyword.starts_with(kRaw) || keyword.size() == kRaw.size()) return "";
    std::string kind(keyword.substr(kRaw.size()));
    for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return kind;
}

std::optional<std::string> DecodeRawProfile(std::string_view text) {
    std::size_t at = 0;
    const auto skipSpace = [&] {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    };
    skipSpace();
    // The kind's name, then the length.
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    skipSpace();
    std::size_t length = 0;
    const std::size_t digits = at;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
        length = length * 10 + static_cast<std::size_t>(text[at++] - '0');
        // Checked after every digit, so a long run of digits is refused well before `length` could
        // overflow.
        if (length > kMaxText) return std::nullopt;
    }
    if (at == digits || length == 0) return std::nullopt;
    std::string block;
    block.reserve(length);
    // The first digit of a pair waits here, -1 meaning none; it survives white space, so a line
    // may break inside a byte.
    int high = -1;
    for (; at < text.size() && block.size() < length; ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (std::isspace(c)) continue;
        if (!std::isxdigit(c)) return std::nullopt;
        const int nibble = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            block.push_back(static_cast<char>(high << 4 | nibble));
            high = -1;
        }
    }
    // The text ran out early; a single digit left over makes no byte. Anything after the last byte
    // wanted is not looked at.
    if (block.size() != length) return std::nullopt;
    return block;
}

std::string EncodeRawProfile(std::string_view kind, std::string_view block) {
    static const char* kHex = "0123456789abcdef";
    std::string length = std::to_string(block.size());
    // The length is right-aligned to 8 columns, 5 becoming seven spaces and "5"; a longer number
    // is written in full.
    std::string text = "\n" + std::string(kind) + "\n" + std::string(length.size() < 8 ? 8 - length.size() : 0, ' ') +
                       length;
    for (std::size_t i = 0; i < block.size(); ++i) {
        // True at byte 0 as well, which ends the length line before the first digits.
        if (i % 36 == 0) text += '\n';
        text += kHex[static_cast<unsigned char>(block[i]) >> 4];
        text += kHex[static_cast<unsigned char>(block[i]) & 15];
    }
    return text + "\n";
}

std::optional<std::string> Latin1Of(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if ((c == 0xc2 || c == 0xc3) && i + 1 < utf8.size() &&
                   (static_cast<unsigned char>(utf8[i + 1]) & 0xc0) == 0x80) {
            // C3 A9 gives 3 << 6 | 0x29 = E9, and the increment consumes the second byte.
            out.push_back(static_cast<char>((c & 0x03) << 6 | (static_cast<unsigned char>(utf8[++i]) & 0x3f)));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

std::string Utf8OfLatin1(std::string_view latin1) {
    std::string out;
    out.reserve(latin1.size());
    for (const char ch : latin1) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            // The reverse of Latin1Of: E9 becomes C3 (C0 | 3) and A9 (80 | 29).
            out.push_back(static_cast<char>(0xc0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

}  // namespace hsvadjust
