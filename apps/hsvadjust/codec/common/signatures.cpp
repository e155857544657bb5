/*
 * Names a file's kind by comparing its leading bytes with fixed tables; the first matching row
 * wins. The two functions work independently, and a match says nothing about whether the rest of
 * the file is valid.
 */
#include "codec/common/signatures.h"

#include <cstdint>
#include <string>
#include <utility>

namespace hsvadjust {

std::string CompressedContainer(const InputBytes& bytes) {
    // The signatures cfitsio takes for compressed FITS files.
    static const std::pair<const char*, const char*> kSignatures[] = {
        {"\x1f\x8b", "gzip"}, {"PK", "zip"}, {"\x1f\x9d", "compress"}, {"\x1f\x1e", "pack"}, {"\x1f\xa0", "LZH"},
        {"BZh", "bzip2"},
    };
    // Measuring up to the terminating zero works because none of these signatures contains a zero
    // byte.
    for (const auto& [magic, name] : kSignatures)
        if (StartsWith(bytes, magic, std::char_traits<char>::length(magic))) return name;
    return "";
}

std::string RecogniseFormat(const InputBytes& bytes) {
    struct Magic {
        const char* bytes;
        std::size_t length;
        std::uint64_t at;
        const char* name;
    };
    // Lengths are written out because some signatures hold zero bytes: "MM\x00*" would measure as
    // 2. Order matters too: an "ftyp" box of 256 bytes begins 00 00 01 00, just like the icon row,
    // so the HEIC and AVIF rows must stay above it.
    static const Magic kMagics[] = {
        {"8BPS", 4, 0, "Photoshop PSD"},
        {"gimp xcf", 8, 0, "GIMP XCF"},
        {"\x00\x00\x00\x0cjP  ", 8, 0, "JPEG 2000"},
        {"\xff\x4f\xff\x51", 4, 0, "JPEG 2000 codestream"},
        {"II\xbc", 3, 0, "JPEG XR"},
        {"DDS ", 4, 0, "DirectDraw Surface"},
        {"qoif", 4, 0, "QOI"},
        {"\x76\x2f\x31\x01", 4, 0, "OpenEXR"},
        {"\xff\x0a", 2, 0, "JPEG XL"},
        {"\x00\x00\x00\x0cJXL ", 8, 0, "JPEG XL"},
        {"ftypheic", 8, 4, "HEIC"},
        {"ftypavif", 8, 4, "AVIF"},
        {"\x00\x00\x01\x00", 4, 0, "Windows icon"},
        {"FORM", 4, 0, "IFF"},
        {"%PDF", 4, 0, "PDF"},
        {"%!PS", 4, 0, "PostScript"},
        {"\xff\xd8", 2, 0, "JPEG"},
        {"\x89PNG", 4, 0, "PNG"},
        {"GIF8", 4, 0, "GIF"},
        {"II*\x00", 4, 0, "TIFF"},
        {"MM\x00*", 4, 0, "TIFF"},
        {"BM", 2, 0, "BMP"},
    };
    for (const auto& magic : kMagics)
        if (StartsWith(bytes, magic.bytes, magic.length, magic.at)) return magic.name;
    return "";
}

}  // namespace hsvadjust
