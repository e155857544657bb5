#include "codec/jpeg/jpeg_segments.h"

#include "codec/byte_order.h"

namespace hsvadjust {

bool ForEachJpegSegment(const InputBytes& bytes, int limit, const std::function<bool(const JpegSegment&)>& visit) {
    if (!StartsWith(bytes, "\xff\xd8", 2)) return false;
    std::uint64_t at = 2;
    for (int steps = 0; steps < limit; ++steps) {
        std::uint8_t marker[2];
        if (!bytes.Read(at, marker, 2) || marker[0] != 0xff) break;
        if (marker[1] == 0xff) {  // fill byte
            ++at;
            continue;
        }
        at += 2;
        const std::uint8_t m = marker[1];
        if (m == 0x01 || (m >= 0xd0 && m <= 0xd8)) continue;
        // The tables, the frame and the metadata all come before the first scan.
        if (m == 0xd9 || m == 0xda) break;
        std::uint8_t lengthBytes[2];
        if (!bytes.Read(at, lengthBytes, 2)) break;
        const std::uint16_t length = Be16(lengthBytes);
        if (length < 2 || at + length > bytes.size()) break;
        if (!visit({m, at + 2, length - 2u})) break;
        at += length;
    }
    return true;
}

}  // namespace hsvadjust
