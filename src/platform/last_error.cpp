/*
 * Holds one string per thread; the reference handed out changes with that thread's next set or
 * clear.
 */
#include "platform/last_error.h"

namespace FilterSpace {

namespace {
thread_local std::string lastError;
}

void SetLastError(std::string text) { lastError = std::move(text); }
void ClearLastError() { lastError.clear(); }
const std::string& LastErrorText() { return lastError; }

}  // namespace FilterSpace
