// Base64 of RFC 4648 (standard alphabet, "=" padding, no line breaks).
//
// The encoder pads every last group. The decoder takes back what the encoder gives and a
// little more: white space (space, tab, CR, LF) anywhere is skipped, and a last group of 2
// or 3 characters may come without its padding. Any other text is refused: a character
// outside the alphabet, "=" anywhere but at the end of the last group or in the wrong
// number, a lone character in the last group. A refused text, and one with no characters
// to decode, gives length 0 and leaves data as it was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace FilterSpace {

// The encoding of length bytes from in; empty when length is 0 or negative. Reads no byte
// past in[length - 1].
std::string base64(const std::uint8_t* in, std::int32_t length);

// Decodes strdata into a new buffer of exactly length bytes, stored in data and owned by
// the caller.
void base64(std::string_view strdata, std::unique_ptr<std::uint8_t[]>& data, std::int32_t& length);

}  // namespace FilterSpace
