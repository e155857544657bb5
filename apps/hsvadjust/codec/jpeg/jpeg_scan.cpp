// Walking JPEG markers and entropy-coded data, for the band joiner.
#include "codec/jpeg/jpeg_scan.h"

#include <stdexcept>

namespace hsvadjust {

std::size_t ScanDataStart(const std::uint8_t* jpeg, std::size_t size) {
    if (size < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) throw std::runtime_error("JPEG band does not begin with SOI");
    std::size_t at = 2;
    while (at + 4 <= size) {
        if (jpeg[at] != 0xFF) break;
        const std::uint8_t marker = jpeg[at + 1];
        const std::size_t length = static_cast<std::size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (length < 2 || at + 2 + length > size) break;
        at += 2 + length;
        if (marker == 0xDA) return at;
    }
    throw std::runtime_error("JPEG band has no well-formed SOS segment");
}

int RenumberRestarts(std::uint8_t* scan, std::size_t size, int shift) {
    int markers = 0;
    for (std::size_t i = 0; i + 1 < size; ++i) {
        if (scan[i] != 0xFF) continue;
        const std::uint8_t next = scan[i + 1];
        if (next >= 0xD0 && next <= 0xD7) {
            scan[i + 1] = static_cast<std::uint8_t>(0xD0 + ((next - 0xD0 + shift) & 7));
            ++markers;
        }
        ++i;  // the stuffed 0x00 or the marker code is not data
    }
    return markers;
}

}  // namespace hsvadjust
