// The PNG layout checks that keep a hostile file from costing more than its size: run
// on every input before a decoder sees it (pipeline/image_load.cpp). They look only at
// chunk headers, through InputBytes, and answer with the reason the layout is damaged,
// or nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/input_bytes.h"

namespace hsvadjust {

// For a PNG (by its signature): why its chunk layout is damaged (a chunk that claims more
// bytes than follow it, a length no chunk may have, a file that ends before IEND), or
// nullopt when the layout is sound or the input is not a PNG. With `refuseDamage` false
// (--fail-on none) only what would cost memory is refused: a file cut short before IEND
// or inside its pixel data (IDAT), and a CRC that does not match, are left to the decoder.
// With `refuseAncillaryCrc` false, an ancillary chunk (its type's first letter lower case)
// that fails its CRC check is no damage: libpng's own rule leaves such a chunk out with a
// warning (DropDamagedPngChunks), the picture being whole.
std::optional<std::string> CheckPngChunks(const InputBytes& bytes, bool refuseDamage = true,
                                          bool refuseAncillaryCrc = true);

// A PNG without its ancillary chunks that fail their CRC check, and their types; nullopt
// when it has none (or the input is no PNG). Only for a layout CheckPngChunks passed.
struct PngWithoutDamagedChunks {
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> dropped;
};
std::optional<PngWithoutDamagedChunks> DropDamagedPngChunks(const InputBytes& bytes);

}  // namespace hsvadjust
