#pragma once

#include <string>
#include <string_view>

namespace FilterSpace {

// Upper-cases text code unit by code unit in the current locale (std::towupper).
// Code units outside the basic plane's letters, surrogates included, stay as they are.
std::u16string ToUpper(std::u16string_view text);

// Whether two names are equal once both are upper-cased.
bool NamesMatch(std::u16string_view a, std::u16string_view b);

}  // namespace FilterSpace
