#pragma once

#include <string>
#include <string_view>

namespace FilterSpace {

// Whether two names are equal once both are upper-cased, code unit by code unit in the
// current locale (std::towupper). Surrogates and code units without an upper case stay
// as they are.
bool NamesMatch(std::u16string_view a, std::u16string_view b);

}  // namespace FilterSpace
