// The byte-level surgery that joins separately coded bands into one scan: where a
// JPEG's scan data begins (just past its SOS segment) and the renumbering of the RSTn
// markers inside entropy-coded data. The band workers (codec/jpeg/parallel_jpeg.cpp) and the
// writer's header (codec/jpeg/jpeg_writer.cpp) use it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hsvadjust {

// The offset just past the first SOS segment of a JPEG that begins with SOI; throws
// std::runtime_error when the markers before it are malformed or there is none.
std::size_t ScanDataStart(const std::uint8_t* jpeg, std::size_t size);

// Adds `shift` (mod 8) to the number of every RSTn marker in entropy-coded data, whose
// other 0xFF bytes are followed by a stuffed 0x00. Returns how many markers there were.
int RenumberRestarts(std::uint8_t* scan, std::size_t size, int shift);

}  // namespace hsvadjust
