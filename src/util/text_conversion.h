// Wide (UTF-16 code units) and narrow (8-bit) text, converted unit for byte with no code
// page: a narrow byte b becomes the code unit b, and a code unit becomes its low 8 bits.
// So every narrow text survives the trip to wide text and back; a wide text does only when
// all its units are below U+0100. For wide text that holds real Unicode, use
// Utf16ToUtf8 / Utf8ToUtf16 of the platform layer instead.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace FilterSpace {

// Each code unit's low 8 bits, one byte per unit.
std::string StringTostring(std::u16string_view s);

// Each byte as the code unit of the same value (0xE9 becomes U+00E9).
std::u16string stringToString(std::string_view s);

// StringTostring's bytes followed by a 0 byte: s.size() + 1 bytes, owned by the caller.
// A unit whose low 8 bits are 0 gives a 0 byte before the end too.
std::unique_ptr<std::uint8_t[]> StringToCharstring(std::u16string_view s);

}  // namespace FilterSpace
