#include "util/text_conversion.h"

namespace FilterSpace {

std::string StringTostring(std::u16string_view s) {
    std::string out(s.size(), '\0');
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<char>(s[i] & 0xFF);
    return out;
}

std::u16string stringToString(std::string_view s) {
    std::u16string out(s.size(), u'\0');
    // Through unsigned char: a plain char is signed here and would widen 0xE9 to U+FFE9.
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<unsigned char>(s[i]);
    return out;
}

std::unique_ptr<std::uint8_t[]> StringToCharstring(std::u16string_view s) {
    auto out = std::make_unique<std::uint8_t[]>(s.size() + 1);  // zeroed: the terminator is in place
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<std::uint8_t>(s[i] & 0xFF);
    return out;
}

}  // namespace FilterSpace
