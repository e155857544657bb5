#include "codec/common/heif_exif.h"

#include <cstring>

#include "codec/common/exif.h"

namespace hsvadjust {

namespace {

// A view of bytes that never reads past its end: every read says whether it fitted.
class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t begin, std::size_t end) : data_(data), at_(begin), end_(end) {}
    std::size_t at() const { return at_; }
    std::size_t left() const { return end_ - at_; }
    bool Skip(std::size_t n) {
        if (n > left()) return false;
        at_ += n;
        return true;
    }
    // `n` bytes (0 to 8) big-endian.
    bool Read(std::size_t n, std::uint64_t& value) {
        if (n > 8 || n > left()) return false;
        value = 0;
        for (std::size_t i = 0; i < n; ++i) value = value << 8 | data_[at_ + i];
        at_ += n;
        return true;
    }

private:
    const std::uint8_t* data_;
    std::size_t at_, end_;
};

struct Box {
    std::size_t body = 0, end = 0;  // the body after the header, and the box's end
    char type[4] = {};
};

// The box at the reader's place, which is moved to the box's end. False for one cut short.
bool NextBox(const std::uint8_t* data, Reader& r, Box& box) {
    const std::size_t start = r.at();
    std::uint64_t size = 0, type = 0;
    if (!r.Read(4, size) || !r.Read(4, type)) return false;
    if (size == 1 && !r.Read(8, size)) return false;
    const std::size_t header = r.at() - start;
    // 0: to the end of what encloses it.
    if (size == 0) size = header + r.left();
    if (size < header || size - header > r.left()) return false;
    std::memcpy(box.type, data + start + 4, 4);
    box.body = r.at();
    box.end = start + static_cast<std::size_t>(size);
    r.Skip(box.end - box.body);
    return true;
}

bool Is(const Box& box, const char* type) { return std::memcmp(box.type, type, 4) == 0; }

// The item ID of "iinf"'s entry of type "Exif", if there is one.
std::optional<std::uint64_t> ExifItemId(const std::uint8_t* data, const Box& iinf) {
    Reader r(data, iinf.body, iinf.end);
    std::uint64_t version = 0, count = 0;
    if (!r.Read(1, version) || !r.Skip(3) || !r.Read(version == 0 ? 2 : 4, count)) return std::nullopt;
    Box infe;
    for (std::uint64_t i = 0; i < count && NextBox(data, r, infe); ++i) {
        if (!Is(infe, "infe")) continue;
        Reader e(data, infe.body, infe.end);
        std::uint64_t v = 0, id = 0, type = 0;
        // Versions below 2 carry no item type.
        if (!e.Read(1, v) || v < 2 || !e.Skip(3) || !e.Read(v == 2 ? 2 : 4, id) || !e.Skip(2) || !e.Read(4, type))
            continue;
        if (type == 0x45786966) return id;  // "Exif"
    }
    return std::nullopt;
}

std::optional<HeifExifExtent> ExtentOf(const std::uint8_t* data, const Box& iloc, std::uint64_t item) {
    Reader r(data, iloc.body, iloc.end);
    std::uint64_t version = 0, sizes = 0, more = 0, count = 0;
    if (!r.Read(1, version) || version > 2 || !r.Skip(3) || !r.Read(1, sizes) || !r.Read(1, more) ||
        !r.Read(version < 2 ? 2 : 4, count))
        return std::nullopt;
    const std::size_t offsetSize = sizes >> 4, lengthSize = sizes & 15, baseSize = more >> 4;
    const std::size_t indexSize = version == 0 ? 0 : more & 15;
    for (const std::size_t s : {offsetSize, lengthSize, baseSize, indexSize})
        if (s != 0 && s != 4 && s != 8) return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t id = 0, method = 0, reference = 0, base = 0, extents = 0;
        if (!r.Read(version < 2 ? 2 : 4, id)) return std::nullopt;
        if (version > 0 && !r.Read(2, method)) return std::nullopt;
        if (!r.Read(2, reference) || !r.Read(baseSize, base) || !r.Read(2, extents)) return std::nullopt;
        if (id == item) {
            // Anything but one extent of this file's own bytes is not patched.
            if ((method & 15) != 0 || reference != 0 || extents != 1) return std::nullopt;
            HeifExifExtent extent;
            extent.base = base;
            if (!r.Skip(indexSize)) return std::nullopt;
            extent.offsetAt = r.at();
            extent.offsetSize = offsetSize;
            if (!r.Skip(offsetSize)) return std::nullopt;
            extent.lengthAt = r.at();
            extent.lengthSize = lengthSize;
            if (!r.Skip(lengthSize)) return std::nullopt;
            return extent;
        }
        if (extents > r.left() || !r.Skip(extents * (indexSize + offsetSize + lengthSize))) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<HeifExifExtent> FindHeifExifExtent(const std::uint8_t* file, std::size_t size) {
    Reader top(file, 0, size);
    Box box;
    while (top.left() > 0 && NextBox(file, top, box)) {
        if (!Is(box, "meta")) continue;
        // A full box: its version and flags first.
        Reader inside(file, box.body, box.end);
        if (!inside.Skip(4)) return std::nullopt;
        std::optional<Box> iinf, iloc;
        Box child;
        while (inside.left() > 0 && NextBox(file, inside, child)) {
            if (Is(child, "iinf")) iinf = child;
            if (Is(child, "iloc")) iloc = child;
        }
        if (!iinf || !iloc) return std::nullopt;
        const std::optional<std::uint64_t> item = ExifItemId(file, *iinf);
        return item ? ExtentOf(file, *iloc, *item) : std::nullopt;
    }
    return std::nullopt;
}

std::string HeifExifBox(const std::vector<std::uint8_t>& exif, std::uint64_t fileSize, std::uint64_t& offset,
                        std::uint64_t& length) {
    // The item's data: the TIFF header's distance from the end of these four bytes, then
    // the block as JPEG holds it.
    std::string data = {0, 0, 0, 6, 'E', 'x', 'i', 'f', 0, 0};
    const std::size_t tiff = ExifTiffOffset(exif);
    data.append(exif.begin() + static_cast<std::ptrdiff_t>(tiff), exif.end());
    const std::uint64_t size = 8 + data.size();
    std::string box;
    for (int shift = 24; shift >= 0; shift -= 8) box += static_cast<char>(size >> shift);
    box += "mdat";
    offset = fileSize + 8;
    length = data.size();
    return box + data;
}

bool SetHeifExifExtent(std::uint8_t* file, const HeifExifExtent& extent, std::uint64_t offset, std::uint64_t length) {
    if (offset < extent.base) return false;
    const std::uint64_t relative = offset - extent.base;
    const auto fits = [](std::uint64_t value, std::size_t bytes) { return bytes == 8 || (bytes == 4 && value <= 0xffffffffu); };
    // An offset field of no bytes means the extent starts at the base: it cannot move.
    if (!fits(relative, extent.offsetSize) || !fits(length, extent.lengthSize)) return false;
    const auto put = [&](std::size_t at, std::size_t bytes, std::uint64_t value) {
        for (std::size_t i = 0; i < bytes; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
    };
    put(extent.offsetAt, extent.offsetSize, relative);
    put(extent.lengthAt, extent.lengthSize, length);
    return true;
}

}  // namespace hsvadjust
