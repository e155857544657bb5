// A JPEG's extended XMP: the part of an XMP packet too large for one APP1 segment, in
// APP1 "http://ns.adobe.com/xmp/extension/" segments named by the GUID that the main
// packet's xmpNote:HasExtendedXMP gives (Pixel phones put their HdrPlusMakernote there).
// The reader joins the pieces; the writer (codec/jpeg/jpeg_writer.h) cuts them again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/input_bytes.h"

namespace hsvadjust {

inline constexpr char kXmpExtensionPrefix[] = "http://ns.adobe.com/xmp/extension/";
// What one extension segment holds after its prefix, GUID, length and offset.
inline constexpr std::size_t kXmpExtensionChunk = 65400;

// The extended XMP of `guid` (32 hex digits) joined from its segments, which may come in
// any order; nullopt when there is none or its pieces do not cover the length they claim.
std::optional<std::string> ReadJpegExtendedXmp(const InputBytes& bytes, const std::string& guid);

}  // namespace hsvadjust
