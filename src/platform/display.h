// Whether the environment names a window system to show a window on. Asked without Qt,
// so that a plug-in can tell whether loading its GUI could be of any use.
#pragma once

namespace FilterSpace {

// Whether the environment variable `name` is set and not empty.
bool NonEmptyEnvironment(const char* name);

// QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY set and not empty.
bool DisplayNamedInEnvironment();

}  // namespace FilterSpace
