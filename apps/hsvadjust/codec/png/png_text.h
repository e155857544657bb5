// A PNG's text chunks (tEXt, zTXt and iTXt) as the file holds them, and the "Raw profile
// type KIND" texts in which ImageMagick and exiftool keep EXIF, IPTC, XMP and ICC blocks.
// metadata/ reads the texts of an input through ReadPngTexts (libvips' loader turns a
// Latin-1 text into a placeholder); the PNG writer (codec/png/png_writer.h) writes texts
// back Latin-1 where they can be, and a raw profile for the IPTC block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/input_bytes.h"

namespace hsvadjust {

struct PngText {
    std::string keyword;  // Latin-1, as the chunk holds it
    std::string text;     // UTF-8: a tEXt's or zTXt's Latin-1 converted, an iTXt's as it is
};

// The text chunks of a PNG, in file order; empty for an input that is no PNG. A chunk
// that does not decompress, or would decompress past 64 MiB, is left out.
std::vector<PngText> ReadPngTexts(const InputBytes& bytes);

// The kind ("exif", "iptc", "xmp", "icc", ...) of a raw-profile keyword, lower case; ""
// for any other keyword.
std::string RawProfileKind(std::string_view keyword);

// A raw profile's block: the text is a line with the kind, one with the length, then the
// bytes in hexadecimal. nullopt when it is not one, or holds fewer bytes than it says.
std::optional<std::string> DecodeRawProfile(std::string_view text);
// The text ImageMagick writes for `block`: 72 hexadecimal digits a line.
std::string EncodeRawProfile(std::string_view kind, std::string_view block);

// UTF-8 as Latin-1; nullopt when a character has no Latin-1 code or the text is no UTF-8.
std::optional<std::string> Latin1Of(std::string_view utf8);
std::string Utf8OfLatin1(std::string_view latin1);

}  // namespace hsvadjust
