// The EXIF helpers of codec/common/exif.h. Offsets inside the block are 32-bit values the file chose:
// every one is checked against the block's size in 64-bit arithmetic before use.
#include "codec/common/exif.h"

#include <algorithm>
#include <cstring>

#include "codec/byte_order.h"

namespace hsvadjust {

// Offsets stored in the block count from the TIFF header, which may follow a 6-byte prefix. This
// result is added to turn such an offset into an index of the vector, and subtracted on the way
// back.
std::size_t ExifTiffOffset(const std::vector<std::uint8_t>& exif) {
    return exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0 ? 6 : 0;
}

// Requires the whole 8-byte header, so that callers can read the byte order and the first
// directory's offset at t + 4 without a further size check.
bool IsTiffStructured(const std::vector<std::uint8_t>& exif) {
    const std::size_t base = ExifTiffOffset(exif);
    if (exif.size() < base + 8) return false;
    const std::uint8_t* t = exif.data() + base;
    return std::memcmp(t, "II*\0", 4) == 0 || std::memcmp(t, "MM\0*", 4) == 0;
}

namespace {

// A directory entry's place in the block, and the block's TIFF structure.
struct TiffView {
    // Points into the caller's vector, so a resize can leave it dangling: ReplaceExifThumbnail
    // takes a new view after growing the block.
    const std::uint8_t* t = nullptr;
    // Counted from the TIFF header, without the prefix, to match the stored offsets it is compared
    // with.
    std::uint64_t size = 0;
    TiffByteOrder order;

    static std::optional<TiffView> Of(const std::vector<std::uint8_t>& exif) {
        if (!IsTiffStructured(exif)) return std::nullopt;
        const std::size_t base = ExifTiffOffset(exif);
        TiffView v{exif.data() + base, exif.size() - base, *TiffByteOrder::Of(exif.data() + base)};
        return v;
    }
    // The entry of `tag` in the directory at `ifd`, as its offset; 0 when none.
    std::uint64_t Entry(std::uint64_t ifd, std::uint16_t tag) const {
        // Offset 0 is the header itself, so 0 can mean "no directory" and "no entry". Failed
        // lookups therefore chain: Entry on directory 0 gives 0, and Number on entry 0 gives
        // nullopt.
        if (ifd == 0 || ifd + 2 > size) return 0;
        const unsigned count = order.U16(t + ifd);
        for (unsigned i = 0; i < count; ++i) {
            // A 2-byte count precedes entries of 12 bytes: in a directory at 8, the second starts
            // at 8 + 2 + 12 = 22. Within an entry the tag is at 0, the type at 2, the count at 4
            // and the value or its offset at 8.
            const std::uint64_t entry = ifd + 2 + 12 * std::uint64_t{i};
            if (entry + 12 > size) return 0;
            if (order.U16(t + entry) == tag) return entry;
        }
        return 0;
    }
    // A single SHORT or LONG entry's value.
    std::optional<std::uint32_t> Number(std::uint64_t entry) const {
        if (entry == 0 || order.U32(t + entry + 4) != 1) return std::nullopt;
        const std::uint16_t type = order.U16(t + entry + 2);
        // A SHORT takes the first two of the four value bytes in both byte orders. Read as 32
        // bits, a big-endian 1 would come out as 65536.
        if (type == 3) return order.U16(t + entry + 8);
        if (type == 4) return order.U32(t + entry + 8);
        return std::nullopt;
    }
    // A SHORT or LONG entry's single value set, in the block `exif` this views.
    void Put(std::vector<std::uint8_t>& exif, std::uint64_t entry, std::uint32_t v) const {
        std::uint8_t* p = exif.data() + ExifTiffOffset(exif) + entry + 8;
        if (order.U16(t + entry + 2) == 3) {
            order.PutU16(p, static_cast<std::uint16_t>(v));
        } else {
            PutLink(exif, entry + 8, v);
        }
    }
    void PutLink(std::vector<std::uint8_t>& exif, std::uint64_t at, std::uint32_t v) const {
        std::uint8_t* p = exif.data() + ExifTiffOffset(exif) + at;
        // The low half goes first in a little-endian block and second in a big-endian one:
        // 0x12345678 becomes 78 56 34 12 or 12 34 56 78.
        order.PutU16(p + (order.little ? 0 : 2), static_cast<std::uint16_t>(v));
        order.PutU16(p + (order.little ? 2 : 0), static_cast<std::uint16_t>(v >> 16));
    }
    // The offset of the directory after the one at `ifd`, where it has a place for it; 0 when none.
    std::uint64_t NextLink(std::uint64_t ifd) const {
        // The result is where the 4-byte link lies, not what it holds, so that Ifd1 can read it
        // and RemoveExifThumbnail overwrite it. A directory at 8 with 2 entries has its link at 8
        // + 2 + 24 = 34.
        if (ifd == 0 || ifd + 2 > size) return 0;
        const std::uint64_t link = ifd + 2 + 12 * std::uint64_t{order.U16(t + ifd)};
        return link + 4 <= size ? link : 0;
    }
    std::uint64_t Ifd1() const {
        const std::uint64_t link = NextLink(order.U32(t + 4));
        return link == 0 ? 0 : order.U32(t + link);
    }
};

}  // namespace

// Changes an existing SHORT entry in place and adds none, so the block keeps its size and its
// other offsets stay right.
bool SetExifOrientation(std::vector<std::uint8_t>& exif, int orientation) {
    if (!IsTiffStructured(exif)) return false;
    const std::size_t base = ExifTiffOffset(exif);
    std::uint8_t* t = exif.data() + base;
    const TiffByteOrder order = *TiffByteOrder::Of(t);
    const std::uint64_t size = exif.size() - base;
    const std::uint64_t ifd = order.U32(t + 4);
    if (ifd + 2 > size) return false;
    const unsigned count = order.U16(t + ifd);
    for (unsigned i = 0; i < count; ++i) {
        const std::uint64_t entry = ifd + 2 + 12 * std::uint64_t{i};
        if (entry + 12 > size) return false;
        if (order.U16(t + entry) != 0x0112 || order.U16(t + entry + 2) != 3) continue;
        order.PutU16(t + entry + 8, static_cast<std::uint16_t>(orientation));
        return true;
    }
    // Without such an entry the image counts as upright, which is what orientation 1 says; another
    // value could not be recorded.
    return orientation == 1;
}

std::optional<int> ExifOrientation(const std::vector<std::uint8_t>& exif) {
    const std::optional<TiffView> v = TiffView::Of(exif);
    if (!v) return std::nullopt;
    const std::uint64_t entry = v->Entry(v->order.U32(v->t + 4), 0x0112);
    // Number would also accept a LONG; only a SHORT counts here, as in SetExifOrientation. The
    // value is returned as stored, even outside 1 to 8.
    if (entry == 0 || v->order.U16(v->t + entry + 2) != 3) return std::nullopt;
    const std::optional<std::uint32_t> value = v->Number(entry);
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ExifPixelDimensions(const std::vector<std::uint8_t>& exif) {
    const std::optional<TiffView> v = TiffView::Of(exif);
    if (!v) return std::nullopt;
    // Entry 0x8769 of the first directory holds the offset of the Exif directory, where width
    // (0xa002) and height (0xa003) are looked up.
    const std::optional<std::uint32_t> exifIfd = v->Number(v->Entry(v->order.U32(v->t + 4), 0x8769));
    if (!exifIfd) return std::nullopt;
    const std::optional<std::uint32_t> width = v->Number(v->Entry(*exifIfd, 0xa002));
    const std::optional<std::uint32_t> height = v->Number(v->Entry(*exifIfd, 0xa003));
    if (!width || !height) return std::nullopt;
    return std::pair{*width, *height};
}

void SetExifPixelDimensions(std::vector<std::uint8_t>& exif, std::uint32_t width, std::uint32_t height) {
    const std::optional<TiffView> v = TiffView::Of(exif);
    if (!v) return;
    const std::optional<std::uint32_t> exifIfd = v->Number(v->Entry(v->order.U32(v->t + 4), 0x8769));
    if (!exifIfd) return;
    for (const auto& [tag, value] : {std::pair{std::uint16_t{0xa002}, width}, std::pair{std::uint16_t{0xa003}, height}}) {
        const std::uint64_t entry = v->Entry(*exifIfd, tag);
        // Each dimension is handled alone, and an absent one is not added. A SHORT entry keeps its
        // old value when the new one exceeds 65535: 70000 would be stored as 4464.
        if (v->Number(entry) && (v->order.U16(v->t + entry + 2) == 4 || value <= 0xffff)) v->Put(exif, entry, value);
    }
}

std::string ExifIfd0Bytes(const std::vector<std::uint8_t>& exif, std::uint16_t tag) {
    // Bytes per element, indexed by TIFF type number: 2 (ASCII) takes 1, 3 (SHORT) takes 2, 5
    // (RATIONAL) takes 8. No type has number 0.
    static constexpr std::uint64_t kTypeSizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
    const std::optional<TiffView> v = TiffView::Of(exif);
    if (!v) return "";
    const std::uint64_t entry = v->Entry(v->order.U32(v->t + 4), tag);
    if (entry == 0) return "";
    const std::uint16_t type = v->order.U16(v->t + entry + 2);
    if (type == 0 || type > 13) return "";
    const std::uint64_t bytes = v->order.U32(v->t + entry + 4) * kTypeSizes[type];
    const std::uint32_t at = v->order.U32(v->t + entry + 8);
    // Values of up to 4 bytes sit in the entry itself, so its last field is no offset. They give
    // "", as a missing tag does.
    if (bytes <= 4 || at + bytes > v->size) return "";
    return std::string(reinterpret_cast<const char*>(v->t) + at, static_cast<std::size_t>(bytes));
}

std::optional<ExifMakerNotePlace> FindExifMakerNote(const std::vector<std::uint8_t>& exif) {
    const std::optional<TiffView> v = TiffView::Of(exif);
    if (!v) return std::nullopt;
    const std::optional<std::uint32_t> exifIfd = v->Number(v->Entry(v->order.U32(v->t + 4), 0x8769));
    if (!exifIfd) return std::nullopt;
    const std::uint64_t entry = v->Entry(*exifIfd, 0x927c);
    // Type 7 (UNDEFINED) has elements of one byte, so the count below is a length in bytes.
    if (entry == 0 || v->order.U16(v->t + entry + 2) != 7) return std::nullopt;
    const std::uint32_t count = v->order.U32(v->t + entry + 4), at = v->order.U32(v->t + entry + 8);
    if (count <= 4 || std::uint64_t{at} + count > v->size) return std::nullopt;
    // This offset counts from the TIFF header, whereas FindExifThumbnail's includes the prefix and
    // indexes the vector directly.
    return ExifMakerNotePlace{at, !v->order.little};
}

std::optional<ExifThumbnailPlace> FindExifThumbnail(const std::vector<std::uint8_t>& exif) {
    const std::optional<TiffView> v = TiffView::Of(exif);
    if (!v) return std::nullopt;
    const std::uint64_t ifd1 = v->Ifd1();
    const std::optional<std::uint32_t> at = v->Number(v->Entry(ifd1, 0x0201));
    const std::optional<std::uint32_t> length = v->Number(v->Entry(ifd1, 0x0202));
    if (!at || !length || *length == 0 || std::uint64_t{*at} + *length > v->size) return std::nullopt;
    return ExifThumbnailPlace{ExifTiffOffset(exif) + *at, *length};
}

// Every refusal comes before the first write, so false leaves the block untouched. A JPEG that
// fits takes the old one's place; a longer one extends the block, and then both entries are
// updated.
bool ReplaceExifThumbnail(std::vector<std::uint8_t>& exif, const std::string& jpeg, std::size_t maxSize) {
    const std::optional<ExifThumbnailPlace> place = FindExifThumbnail(exif);
    if (!place || jpeg.empty()) return false;
    // The entries to change, found before any byte moves. A thumbnail said to lie over
    // them would be zeroed with them: such a block is left as it is.
    const std::optional<TiffView> before = TiffView::Of(exif);
    const std::uint64_t ifd1 = before->Ifd1();
    // Kept as offsets rather than pointers, so they still hold after the resize.
    const std::uint64_t offsetEntry = before->Entry(ifd1, 0x0201), lengthEntry = before->Entry(ifd1, 0x0202);
    const std::uint64_t from = place->at - ExifTiffOffset(exif);
    for (const std::uint64_t entry : {offsetEntry, lengthEntry})
        if (entry < from + place->length && from < entry + 12) return false;
    std::size_t at = place->at;
    if (jpeg.size() > place->length) {
        // Where the old one ends the block, the block grows; else the new one follows it.
        const bool last = place->at + place->length == exif.size();
        // An appended thumbnail starts at an even index: a block of 501 bytes gets it at 502.
        at = last ? place->at : exif.size() + exif.size() % 2;
        // maxSize limits only a block that grows. The second test keeps the thumbnail's end within
        // what 32-bit offsets can express.
        if (at + jpeg.size() > maxSize || at - ExifTiffOffset(exif) + jpeg.size() > 0xffffffffu) return false;
        if (!last) std::fill_n(exif.begin() + static_cast<std::ptrdiff_t>(place->at), place->length, 0);
        exif.resize(at + jpeg.size(), 0);
    } else {
        // The whole old length is zeroed, so a shorter JPEG leaves no remains of the old one
        // behind it.
        std::fill_n(exif.begin() + static_cast<std::ptrdiff_t>(place->at), place->length, 0);
    }
    std::copy(jpeg.begin(), jpeg.end(), exif.begin() + static_cast<std::ptrdiff_t>(at));
    const std::optional<TiffView> v = TiffView::Of(exif);
    v->Put(exif, offsetEntry, static_cast<std::uint32_t>(at - ExifTiffOffset(exif)));
    v->Put(exif, lengthEntry, static_cast<std::uint32_t>(jpeg.size()));
    return true;
}

void RemoveExifThumbnail(std::vector<std::uint8_t>& exif) {
    const std::optional<TiffView> v = TiffView::Of(exif);
    if (!v) return;
    const std::uint64_t link = v->NextLink(v->order.U32(v->t + 4));
    if (link == 0 || v->order.U32(v->t + link) == 0) return;
    // Looked up before the link is cleared, because FindExifThumbnail reaches the second directory
    // through that link.
    const std::optional<ExifThumbnailPlace> place = FindExifThumbnail(exif);
    // Cuts off the second directory and any after it, even when no thumbnail was found; their
    // entries stay as unreachable bytes.
    v->PutLink(exif, link, 0);
    if (!place) return;
    // Only a thumbnail at the very end is cut off. Elsewhere it is zeroed, since taking bytes out
    // of the middle would shift what follows and falsify stored offsets.
    if (place->at + place->length == exif.size()) {
        exif.resize(place->at);
    } else {
        std::fill_n(exif.begin() + static_cast<std::ptrdiff_t>(place->at), place->length, 0);
    }
}

}  // namespace hsvadjust
