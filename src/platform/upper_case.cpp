#include "platform/upper_case.h"

#include <cwctype>

namespace FilterSpace {

namespace {
char16_t UpperUnit(char16_t c) {
    if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    // Surrogates are halves of characters, never letters of their own.
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    std::wint_t u = std::towupper(static_cast<std::wint_t>(c));
    return u <= 0xFFFF ? static_cast<char16_t>(u) : c;
}
}  // namespace

bool NamesMatch(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (UpperUnit(a[i]) != UpperUnit(b[i])) return false;
    return true;
}

}  // namespace FilterSpace
