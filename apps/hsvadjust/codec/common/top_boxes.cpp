// Box lengths are values the file chose: each is checked against the input's size before use.
#include "codec/common/top_boxes.h"

#include <cstring>

namespace hsvadjust {

namespace {

// Big-endian, for at most 8 bytes: 00 00 01 00 gives 256.
std::uint64_t Be(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

}  // namespace

std::optional<std::string> ReadTopLevelBox(const InputBytes& bytes, const char* type, const std::string& prefix,
                                           std::uint64_t limit) {
    for (std::uint64_t at = 0; at < bytes.size();) {
        std::uint8_t head[16];
        if (!bytes.Read(at, head, 8)) return std::nullopt;
        std::uint64_t length = Be(head, 4), header = 8;
        if (length == 1) {
            if (!bytes.Read(at + 8, head + 8, 8)) return std::nullopt;
            length = Be(head + 8, 8);
            header = 16;
        } else if (length == 0) {
            length = bytes.size() - at;
        }
        // The length counts the header too. The lower bound makes every step move forward by at
        // least 8 bytes, and the upper one keeps `at` from passing the input's size, so the
        // subtraction cannot wrap.
        if (length < header || length > bytes.size() - at) return std::nullopt;
        // A box of the right type with a payload too short for the prefix, or a different start,
        // is passed over and the search goes on.
        if (std::memcmp(head + 4, type, 4) == 0 && length - header >= prefix.size()) {
            std::string start(prefix.size(), '\0');
            if (!prefix.empty() && !bytes.Read(at + header, start.data(), start.size())) return std::nullopt;
            if (start == prefix) {
                const std::uint64_t size = length - header - prefix.size();
                // Tested before the payload is allocated. An oversized match ends the search;
                // later boxes are not tried. A 20-byte box with an 8-byte header and a 4-byte
                // prefix leaves 8 to compare.
                if (size > limit) return std::nullopt;
                std::string payload(static_cast<std::size_t>(size), '\0');
                if (!bytes.Read(at + header + prefix.size(), payload.data(), payload.size())) return std::nullopt;
                return payload;
            }
        }
        at += length;
    }
    return std::nullopt;
}

}  // namespace hsvadjust
