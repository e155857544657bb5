// Why the current host call failed, per thread. The filter records a reason where it
// refuses input; the plug-in's boundary clears it at the start of each call and reports
// it through the C interface.
#pragma once

#include <string>

namespace FilterSpace {

void SetLastError(std::string text);
void ClearLastError();
const std::string& LastErrorText();

}  // namespace FilterSpace
