// libvips loads its modules (HEIF, JPEG XL, ImageMagick, PDF, OpenSlide, and some twenty
// libraries behind them) as it starts: a third of the start-up of a run. hsvadjust starts
// it without them and loads them before the first file that may need one. A JPEG written
// as a JPEG needs none: libvips' own loader and saver (or ours) take it whatever else is
// loaded, since no module's loader claims a file that starts as a JPEG does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hsvadjust {

// VIPS_INIT, the modules left out; libvips' prefix, messages and libdir are those it would
// have found. Returns what VIPS_INIT returns.
int StartVipsWithoutModules(const char* argv0);

// libvips' modules, from the folder VIPS_INIT would have loaded them from; once, however
// many threads call it (the later calls return once the first has loaded them).
void LoadVipsModules();

// Whether bytes that start so are a JPEG to libvips' loaders, which no module claims.
bool StartsAsJpeg(const std::uint8_t* bytes, std::size_t size);

// The same of the file's first bytes; false for a file that cannot be read.
bool FileStartsAsJpeg(const char* path);

}  // namespace hsvadjust
