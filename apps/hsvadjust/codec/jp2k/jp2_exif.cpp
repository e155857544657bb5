// Box lengths are values the file chose: each is checked against what is left of the
// file before use.
#include "codec/jp2k/jp2_exif.h"

#include <cstdint>

namespace hsvadjust {

namespace {

constexpr char kExifUuid[] = "JpgTiffExif->JP2";  // 16 bytes, without its NUL

std::uint64_t Be(const std::string& s, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

}  // namespace

bool ReplaceJp2ExifBox(std::string& jp2, const std::string& exif) {
    for (std::size_t at = 0; at < jp2.size();) {
        const std::size_t left = jp2.size() - at;
        if (left < 8) return false;
        std::uint64_t length = Be(jp2, at, 4);
        std::size_t header = 8;
        if (length == 1) {
            if (left < 16) return false;
            length = Be(jp2, at + 8, 8);
            header = 16;
        } else if (length == 0) {
            length = left;  // the last box runs to the file's end
        }
        if (length < header || length > left) return false;
        if (jp2.compare(at + 4, 4, "uuid") == 0 && length - header >= 16 &&
            jp2.compare(at + header, 16, kExifUuid, 16) == 0) {
            const std::uint64_t whole = 8 + 16 + std::uint64_t{exif.size()};
            if (whole > 0xffffffffu) return false;
            std::string box(4, '\0');
            for (int i = 0; i < 4; ++i) box[static_cast<std::size_t>(i)] = static_cast<char>(whole >> (24 - 8 * i));
            box += "uuid" + std::string(kExifUuid, 16) + exif;
            jp2.replace(at, static_cast<std::size_t>(length), box);
            return true;
        }
        at += static_cast<std::size_t>(length);
    }
    return false;
}

}  // namespace hsvadjust
