/*
 * Rewrites a JPEG XL file held in memory so that it carries the given EXIF and XMP. A bare
 * codestream is wrapped whole in a new container; an existing container is walked box by box, each
 * size checked against the bytes left, and copied with the new metadata put in once. Both paths
 * build the new boxes with the same helpers.
 */
#include "codec/jxl/jxl_boxes.h"

#include <cstdint>

#include "codec/byte_order.h"

namespace hsvadjust {

namespace {

constexpr char kSignature[] = "\0\0\0\x0cJXL \x0d\x0a\x87\x0a";  // 12 bytes
// The literal is split because \x14 followed directly by the f of ftyp would be read as one longer
// hex escape.
constexpr char kFileType[] = "\0\0\0\x14" "ftypjxl \0\0\0\0jxl ";  // 20 bytes

void PutBe64(std::uint8_t* p, std::uint64_t v) {
    PutBe32(p, static_cast<std::uint32_t>(v >> 32));
    PutBe32(p + 4, static_cast<std::uint32_t>(v));
}

std::string Box(const char* type, const std::string& payload) {
    const std::uint64_t size = 8 + payload.size();
    std::uint8_t head[16];
    std::size_t headSize = 8;
    if (size <= 0xffffffffu) {
        PutBe32(head, static_cast<std::uint32_t>(size));
    } else {  // the 64-bit size that follows the type
        PutBe32(head, 1);
        // The size counts the header, now 16 bytes rather than the 8 already added.
        PutBe64(head + 8, size + 8);
        headSize = 16;
    }
    for (int i = 0; i < 4; ++i) head[4 + i] = static_cast<std::uint8_t>(type[i]);
    return std::string(reinterpret_cast<const char*>(head), headSize) + payload;
}

std::string MetadataBoxes(const std::string& exif, const std::string& xmp) {
    std::string boxes;
    // The payload starts with the offset of the TIFF header in what follows: none.
    if (!exif.empty()) boxes += Box("Exif", std::string(4, '\0') + exif);
    if (!xmp.empty()) boxes += Box("xml ", xmp);
    return boxes;
}

}  // namespace

std::optional<std::string> JxlWithMetadata(const std::string& file, const std::string& exif, const std::string& xmp) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
    if (file.size() >= 2 && bytes[0] == 0xff && bytes[1] == 0x0a)
        return std::string(kSignature, 12) + std::string(kFileType, 20) + MetadataBoxes(exif, xmp) + Box("jxlc", file);
    if (file.compare(0, 12, std::string(kSignature, 12)) != 0) return std::nullopt;
    // A container: its boxes again, the new ones after the file type (and level) box.
    std::string out = std::string(kSignature, 12);
    bool added = false;
    for (std::uint64_t at = 12; at < file.size();) {
        if (file.size() - at < 8) return std::nullopt;
        std::uint64_t size = Be32(bytes + at), head = 8;
        if (size == 1) {
            if (file.size() - at < 16) return std::nullopt;
            size = Be64(bytes + at + 8);
            head = 16;
        } else if (size == 0) {  // the last box, to the end of the file
            size = file.size() - at;
        }
        // At least the header, so the walk always moves on; compared with the bytes left because
        // at + size could wrap for a 64-bit size.
        if (size < head || size > file.size() - at) return std::nullopt;
        const std::string type = file.substr(at + 4, 4);
        if (!added && type != "ftyp" && type != "jxll") {
            out += MetadataBoxes(exif, xmp);
            added = true;
        }
        // Old boxes go even where `exif` or `xmp` is empty, so an empty argument removes that
        // metadata.
        if (type != "Exif" && type != "xml ") out += file.substr(at, size);
        at += size;
    }
    // Reached when the container holds nothing but file type and level boxes.
    if (!added) out += MetadataBoxes(exif, xmp);
    return out;
}

}  // namespace hsvadjust
