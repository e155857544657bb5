/*
 * Reads the environment anew on each call; an empty variable counts as unset, and one non-empty
 * name is enough.
 */
#include "platform/display.h"

#include <cstdlib>

namespace FilterSpace {

bool NonEmptyEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool DisplayNamedInEnvironment() {
    return NonEmptyEnvironment("QT_QPA_PLATFORM") || NonEmptyEnvironment("DISPLAY") ||
           NonEmptyEnvironment("WAYLAND_DISPLAY");
}

}  // namespace FilterSpace
