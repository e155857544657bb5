/*
 * Builds inputs for the image tests and computes the results to hold them against. Pixels, packed
 * rows of interleaved 8-bit samples, is the common form: FromPixels and ToPixels convert it to and
 * from libvips images, and Adjusted applies the kernel to it. PNG, Exif and HEIF structures are
 * assembled or edited byte by byte, TIFF pages go through libtiff. AddHeifTransforms writes
 * transforms into a HEIF file and TransformedAsHeif computes the picture they should give.
 * Functions that create or load an image start libvips themselves; those handed a VImage rely on
 * that having happened.
 */
#include "image_fixtures.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <stdexcept>

#include "kernel/filter_core.h"

namespace hsvadjust_testing {

using vips::VImage;

// May be called any number of times and from several threads: the first call does the work and the
// others wait for it.
void StartVips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("hsvadjust_image_tests") != 0) std::abort();
        // With no operation cache, a file written again under the same name is decoded anew and
        // not answered from an earlier load.
        vips_cache_set_max(0);
    });
}

namespace {

// The samples are copied, so callers can pass a local vector. `size` is in bytes. The closing
// copy() sets the interpretation, which tells later operations whether the bands are colour or
// grey.
VImage FromMemory(const void* data, std::size_t size, int width, int height, int bands, VipsBandFormat format,
                  VipsInterpretation interpretation) {
    // The new reference passes to the VImage below, which releases it.
    VipsImage* image = vips_image_new_from_memory_copy(data, size, width, height, bands, format);
    if (image == nullptr) throw vips::VError();
    return VImage(image).copy(VImage::option()->set("interpretation", interpretation));
}

}  // namespace

// The standard fixes the sequence of mt19937, so a seed gives the same picture on every platform.
// Four bands are RGB with alpha, one or two are grey.
VImage RandomImage8(int width, int height, int bands, std::uint32_t seed) {
    StartVips();
    // The cast comes first so that the product is computed in size_t and not in int.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * bands);
    std::mt19937 rng(seed);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return FromMemory(bytes.data(), bytes.size(), width, height, bands, VIPS_FORMAT_UCHAR,
                      bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W);
}

VImage RandomImage16(int width, int height, int bands, std::uint32_t seed) {
    StartVips();
    std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height * bands);
    std::mt19937 rng(seed);
    for (auto& s : samples) s = static_cast<std::uint16_t>(rng());
    // The size is in bytes, two for every 16-bit sample.
    return FromMemory(samples.data(), samples.size() * 2, width, height, bands, VIPS_FORMAT_USHORT,
                      bands >= 3 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_GREY16);
}

// `bytes` must hold width * height * bands samples without row padding.
VImage FromPixels(const Pixels& p) {
    StartVips();
    return FromMemory(p.bytes.data(), p.bytes.size(), p.width, p.height, p.bands, VIPS_FORMAT_UCHAR,
                      p.bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W);
}

Pixels ToPixels(const VImage& image) {
    Pixels p;
    // EXPECT and not ASSERT, since ASSERT can be used only in functions that return void. An image
    // of another sample type fails the test and gives an empty Pixels.
    EXPECT_EQ(image.format(), VIPS_FORMAT_UCHAR);
    if (image.format() != VIPS_FORMAT_UCHAR) return p;
    p.width = image.width();
    p.height = image.height();
    p.bands = image.bands();
    size_t size = 0;
    // Here libvips actually computes the image. The buffer belongs to the caller, hence the g_free
    // after copying.
    void* data = image.write_to_memory(&size);
    p.bytes.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    g_free(data);
    return p;
}

Pixels ReadPixels(const std::string& path) {
    StartVips();
    return ToPixels(VImage::new_from_file(path.c_str()));
}

// The reference result for images of three or more bands. A mask must cover the image; its first
// band decides, from 128 up.
Pixels Adjusted(const Pixels& in, const Adjustment& a, const Pixels* mask) {
    // Starting from a copy carries over the size and any band after the third, such as alpha.
    Pixels out = in;
    const auto shifts = FilterSpace::MakeShifts(a.hue, a.saturation, a.value);
    // The kernel takes rows of blue, green, red without alpha, so each row goes through these two
    // buffers.
    std::vector<std::uint8_t> bgr(static_cast<std::size_t>(in.width) * 3), adjusted(bgr.size());
    std::vector<std::uint8_t> bits(static_cast<std::size_t>((in.width + 7) / 8));
    for (int y = 0; y < in.height; ++y) {
        const std::uint8_t* row = in.bytes.data() + static_cast<std::size_t>(y) * in.width * in.bands;
        // Reverses the channel order and skips extra bands: with four bands, the blue of pixel 1,
        // bgr[3], comes from row[1 * 4 + 2], which is row[6].
        for (int x = 0; x < in.width; ++x)
            for (int c = 0; c < 3; ++c) bgr[3 * x + c] = row[x * in.bands + 2 - c];
        if (mask != nullptr) {
            // Cleared for every row, because the loop below only sets bits.
            std::fill(bits.begin(), bits.end(), 0);
            for (int x = 0; x < in.width; ++x)
                if (mask->bytes[static_cast<std::size_t>(y) * mask->width * mask->bands + x * mask->bands] >= 128)
                    bits[x / 8] |= static_cast<std::uint8_t>(1u << (x % 8));
        }
        // Pixels outside the mask are left as they were.
        adjusted = bgr;
        FilterSpace::AdjustRow(bgr.data(), adjusted.data(), mask != nullptr ? bits.data() : nullptr, 0, in.width, shifts);
        std::uint8_t* to = out.bytes.data() + static_cast<std::size_t>(y) * in.width * in.bands;
        // The reverse of the unpacking above; bands after the third are not touched.
        for (int x = 0; x < in.width; ++x)
            for (int c = 0; c < 3; ++c) to[x * in.bands + c] = adjusted[3 * x + 2 - c];
    }
    return out;
}

// The most significant byte first, as PNG and HEIF store numbers: 258 becomes 00 00 01 02. Each
// cast keeps the low eight bits.
std::string Be32(std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}
std::string Be16(std::uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; }

// The length counts the data alone, while the checksum covers the type and the data.
std::string PngChunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return Be32(static_cast<std::uint32_t>(data.size())) + body + Be32(static_cast<std::uint32_t>(crc));
}

// `rows` holds the packed rows one after another without filter bytes, in the layout that bit
// depth and colour type call for. `height` must not be 0, and the row length is found by dividing
// by it.
std::string MakePng(int width, int height, int bitDepth, int colourType, const std::string& rows,
                    const std::vector<std::pair<std::string, std::string>>& chunks) {
    const std::size_t rowBytes = rows.size() / static_cast<std::size_t>(height);
    std::string filtered;
    // PNG puts a filter type before each row; 0 means the row is stored unfiltered.
    for (int y = 0; y < height; ++y) filtered += '\0' + rows.substr(rowBytes * y, rowBytes);
    // compressBound gives the worst case. compress2 then sets `size` to the length really used,
    // and the string is cut to it.
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    std::string compressed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(filtered.data()),
              static_cast<uLong>(filtered.size()), 6);
    compressed.resize(size);
    std::string png = "\x89PNG\r\n\x1a\n";
    // The three zero bytes are the compression method, the filter method and no interlacing; they
    // bring the header to its 13 bytes.
    png += PngChunk("IHDR", Be32(width) + Be32(height) + static_cast<char>(bitDepth) + static_cast<char>(colourType) +
                                std::string(3, '\0'));
    // The caller's chunks go between the header and the pixel data, where a palette or a colour
    // profile has to stand.
    for (const auto& [type, data] : chunks) png += PngChunk(type, data);
    png += PngChunk("IDAT", compressed);
    png += PngChunk("IEND", "");
    return png;
}

namespace {
// Little-endian, to match the "II" at the start of the TIFF header below.
std::string Le16(std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string Le32(std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}
// A directory entry of 12 bytes. A value of up to four bytes stands in the entry itself, a longer
// one is given by its offset; low byte first also puts a short or a single character where readers
// look for it.
std::string Entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return Le16(tag) + Le16(type) + Le32(count) + Le32(value);
}
}  // namespace

std::string ExifWithGps(int orientation) {
    // Offsets from the start of the TIFF header: IFD0 at 8 (3 entries), the make at 50,
    // the GPS IFD at 58 (2 entries), the latitude's rationals at 88.
    std::string tiff = "II*" + std::string(1, '\0') + Le32(8);
    // A directory takes 2 bytes for its count, 12 an entry and 4 for the next offset. IFD0 is 2 +
    // 36 + 4 = 42 bytes, so the make lies at 8 + 42 = 50, and its 8 bytes lead to 58. Adding or
    // resizing anything here moves the offsets behind it.
    tiff += Le16(3) + Entry(0x010f, 2, 8, 50) + Entry(0x0112, 3, 1, static_cast<std::uint32_t>(orientation)) +
            Entry(0x8825, 4, 1, 58) + Le32(0);
    tiff += std::string("TestCam") + '\0';
    // 2 + 24 + 4 = 30 bytes from 58, so the rationals start at 88. The count of 2 for 'N' includes
    // the terminating zero.
    tiff += Le16(2) + Entry(0x0001, 2, 2, 'N') + Entry(0x0002, 5, 3, 88) + Le32(0);
    // Three fractions, numerator first: 51/1 degrees, 30/1 minutes and 1234/100 = 12.34 seconds.
    tiff += Le32(51) + Le32(1) + Le32(30) + Le32(1) + Le32(1234) + Le32(100);
    // The length is given because the literal contains zero bytes, at the first of which the
    // string would otherwise end.
    return std::string("Exif\0\0", 6) + tiff;
}

std::string XmpPacket() {
    return "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
           "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"4\"/></rdf:RDF></x:xmpmeta>"
           "<?xpacket end=\"w\"?>";
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are written out
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Walks the header segments up to the first scan, so tables defined after that are not listed.
JpegLayout ReadJpegLayout(const std::string& b) {
    JpegLayout layout;
    // Skips the two bytes of the start-of-image marker, which has no length.
    std::size_t at = 2;
    while (at + 4 <= b.size() && static_cast<unsigned char>(b[at]) == 0xff) {
        const unsigned m = static_cast<unsigned char>(b[at + 1]);
        // The length includes its own two bytes but not the marker's. The payload is therefore
        // length - 2 bytes from at + 4, and the next marker stands at at + 2 + length.
        const std::size_t length = static_cast<unsigned char>(b[at + 2]) << 8 | static_cast<unsigned char>(b[at + 3]);
        // Entropy-coded data follows the start of scan and cannot be walked as segments. A segment
        // that runs past the end stops the walk too.
        if (m == 0xda || at + 2 + length > b.size()) break;
        const std::string segment = b.substr(at + 4, length - 2);
        if (m == 0xdb) layout.tables.push_back(segment);
        // The frame headers for baseline, extended sequential and progressive coding.
        if (m == 0xc0 || m == 0xc1 || m == 0xc2) {
            layout.progressive = m == 0xc2;
            const int components = static_cast<unsigned char>(segment[5]);
            // One byte of precision, two each of height and width, then the component count at 5
            // and three bytes a component. The middle one is the sampling, at 7 for the first and
            // 10 for the second; 0x22 means 2 by 2.
            for (int c = 0; c < components; ++c) layout.sampling.push_back(static_cast<unsigned char>(segment[7 + 3 * c]));
        }
        at += 2 + length;
    }
    return layout;
}

std::string Field(const VImage& image, const char* name) {
    // Asking for the type first keeps a missing field from leaving a message in libvips' error
    // buffer. A missing field and an empty one both give "".
    if (image.get_typeof(name) == 0) return "";
    char* text = nullptr;
    if (vips_image_get_as_string(image.get_image(), name, &text) != 0) return "";
    std::string s = text;
    g_free(text);
    return s;
}

// The data still belongs to the image, so it is copied into the string. A field that is no blob
// gives "".
std::string Blob(const VImage& image, const char* name) {
    const void* data = nullptr;
    size_t length = 0;
    if (image.get_typeof(name) == 0 || vips_image_get_blob(image.get_image(), name, &data, &length) != 0) return "";
    return std::string(static_cast<const char*>(data), length);
}

// Tries a tiny save, since the answer depends on how libvips was built and on the encoders libheif
// finds.
bool CanWriteHeif() {
    StartVips();
    try {
        VipsBlob* blob = RandomImage8(16, 16, 3, 1).heifsave_buffer();
        vips_area_unref(VIPS_AREA(blob));
        return true;
    } catch (const vips::VError&) {
        // Otherwise the message of this failed attempt would turn up in the text of a later error.
        vips_error_clear();
        return false;
    }
}

namespace {

// Zero bytes give 0, which ShiftItemLocations relies on for absent fields. Reading past the end
// throws through at().
std::uint64_t ReadBe(const std::string& b, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<std::uint8_t>(b.at(at + i));
    return v;
}

// Writes from the last byte backwards; bits of `v` that do not fit in `bytes` are dropped.
void WriteBe(std::string& b, std::size_t at, int bytes, std::uint64_t v) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) b.at(at + i) = static_cast<char>(v);
}

// An ISO BMFF box: where it starts, its size and where its contents start (after the
// version and flags of a full box).
struct BmffBox {
    // These are positions in the string, not pointers: inserting bytes ahead of a box makes them
    // stale.
    std::size_t at, size, body;
    std::size_t end() const { return at + size; }
};

std::vector<BmffBox> Children(const std::string& b, std::size_t from, std::size_t end) {
    std::vector<BmffBox> boxes;
    for (std::size_t at = from; at + 8 <= end;) {
        // libheif writes 32-bit sizes into files this small: no 64-bit or to-the-end size.
        const std::size_t size = ReadBe(b, at, 4);
        // A size below 8 would not get past the header, and 0 would keep the loop on the spot for
        // ever.
        if (size < 8 || at + size > end) throw std::runtime_error("HEIF fixture: bad box at " + std::to_string(at));
        boxes.push_back({at, size, at + 8});
        at += size;
    }
    return boxes;
}

// The first child of that type. With `full` the body starts after version and flags, so the
// version is at body - 4 and the lowest flag byte at body - 1.
BmffBox Child(const std::string& b, const BmffBox& parent, const char* type, bool full = false) {
    for (BmffBox box : Children(b, parent.body, parent.end()))
        if (b.compare(box.at + 4, 4, type) == 0) {
            if (full) box.body += 4;
            return box;
        }
    throw std::runtime_error(std::string("HEIF fixture: no ") + type + " box");
}

// The size includes the 8 bytes of the header: one byte of contents makes a box of 9.
std::string BmffBoxOf(const char* type, const std::string& contents) {
    return Be32(static_cast<std::uint32_t>(8 + contents.size())) + type + contents;
}

// Every extent of the file's items that lies past `from` moves by `delta` bytes: the
// item data in `mdat` behind a `meta` that grew.
void ShiftItemLocations(std::string& b, const BmffBox& iloc, std::size_t from, std::size_t delta) {
    const int version = static_cast<std::uint8_t>(b[iloc.body - 4]);
    // Two field widths share a byte: 0x44 means four-byte offsets and four-byte lengths.
    const int offsetSize = static_cast<std::uint8_t>(b[iloc.body]) >> 4, lengthSize = b[iloc.body] & 15;
    const int baseSize = static_cast<std::uint8_t>(b[iloc.body + 1]) >> 4;
    const int indexSize = version >= 1 ? b[iloc.body + 1] & 15 : 0;
    const int idSize = version < 2 ? 2 : 4;
    if (offsetSize == 0) throw std::runtime_error("HEIF fixture: extents without offsets");
    std::size_t at = iloc.body + 2;
    // The item count is as wide as an item's number: two bytes before version 2, four from then
    // on.
    const std::uint64_t items = ReadBe(b, at, idSize);
    at += idSize;
    for (std::uint64_t i = 0; i < items; ++i) {
        at += idSize;
        // Data in the `idat` box (construction method 1) is inside `meta`, not moved.
        const bool inFile = version == 0 || (ReadBe(b, at, 2) & 15) == 0;
        at += (version >= 1 ? 2 : 0) + 2;  // construction method, data reference
        const std::uint64_t base = ReadBe(b, at, baseSize);
        at += baseSize;
        const std::uint64_t extents = ReadBe(b, at, 2);
        at += 2;
        for (std::uint64_t e = 0; e < extents; ++e, at += offsetSize + lengthSize) {
            at += indexSize;
            const std::uint64_t offset = ReadBe(b, at, offsetSize);
            // An extent lies at base + offset. The base is left alone and the offset takes the
            // whole move, so the sum must be tested and offset + delta must fit the field.
            if (inFile && base + offset >= from) WriteBe(b, at, offsetSize, offset + delta);
        }
    }
}

}  // namespace

std::string HeifWithTransforms(const VImage& image, const char* compression, const HeifTransforms& t) {
    // Lossless coding through this libvips and libheif reads back as other colours (a
    // hundred steps off and more): the best quality at full chroma instead, a step or two
    // off.
    VipsBlob* blob = image.heifsave_buffer(VImage::option()
                                               ->set("compression", compression)
                                               ->set("Q", 100)
                                               ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
    // Copied out so that the blob can be released before the bytes are edited.
    std::string heif(static_cast<const char*>(VIPS_AREA(blob)->data), VIPS_AREA(blob)->length);
    vips_area_unref(VIPS_AREA(blob));
    return AddHeifTransforms(std::move(heif), image.width(), image.height(), t);
}

// Edits the finished file without coding it again; `width` and `height` are those of the coded
// picture. With a width of 100, a crop of 40 from column 10 has its centre at 30 and not 50: the
// offset is stored as 20 + 40 - 100 = -40 over 2, which is -20.
std::string AddHeifTransforms(std::string b, int width, int height, const HeifTransforms& t) {
    // Treats the whole file as a box whose contents start at 0, so that Child can search the top
    // level.
    const BmffBox file{0, b.size(), 0};
    const BmffBox meta = Child(b, file, "meta", true);
    const BmffBox pitm = Child(b, meta, "pitm", true);
    const BmffBox iloc = Child(b, meta, "iloc", true);
    const BmffBox iprp = Child(b, meta, "iprp");
    const BmffBox ipco = Child(b, iprp, "ipco");
    const BmffBox ipma = Child(b, iprp, "ipma", true);
    // The primary item's number takes two bytes in version 0 of the box and four after that.
    const std::uint64_t primary = ReadBe(b, pitm.body, b[pitm.body - 4] == 0 ? 2 : 4);

    // The clean aperture's offsets are those of its centre from the picture's centre:
    // in halves, since a centre may fall between pixels.
    const std::string clap = BmffBoxOf(
        "clap", Be32(t.cropWidth) + Be32(1) + Be32(t.cropHeight) + Be32(1) +
                    Be32(static_cast<std::uint32_t>(2 * t.cropLeft + t.cropWidth - width)) + Be32(2) +
                    Be32(static_cast<std::uint32_t>(2 * t.cropTop + t.cropHeight - height)) + Be32(2));
    const std::string properties = clap + BmffBoxOf("irot", std::string(1, static_cast<char>(t.quarterTurns & 3))) +
                                   BmffBoxOf("imir", std::string(1, static_cast<char>(t.mirror & 1)));
    const std::size_t first = Children(b, ipco.body, ipco.end()).size() + 1;  // property indices count from 1

    // The primary item's entry in `ipma` gets the three, in the order readers apply them,
    // each marked essential: a reader that cannot apply one must not show the picture.
    const int version = static_cast<std::uint8_t>(b[ipma.body - 4]);
    // The lowest flag selects two-byte associations: a 15-bit index below the essential bit
    // instead of a 7-bit one.
    const bool wideIndex = (b[ipma.body - 1] & 1) != 0;
    const int idSize = version < 1 ? 2 : 4;
    std::string associations;
    for (std::size_t i = first; i < first + 3; ++i)
        associations += wideIndex ? Be16(static_cast<std::uint16_t>(0x8000 | i))
                                  : std::string(1, static_cast<char>(0x80 | i));
    // 0 can stand for "not found", as any real position lies behind box headers.
    std::size_t insertAt = 0;
    std::size_t at = ipma.body + 4;
    for (std::uint64_t e = ReadBe(b, ipma.body, 4); e > 0; --e) {
        const std::size_t count = static_cast<std::uint8_t>(b[at + idSize]);
        // An entry is the item's number, a count byte and then one or two bytes for each
        // association.
        const std::size_t next = at + idSize + 1 + count * (wideIndex ? 2 : 1);
        if (ReadBe(b, at, idSize) == primary) {
            // Overwrites the count in place, which moves nothing, so the positions collected so
            // far stay good.
            b[at + idSize] = static_cast<char>(count + 3);
            // Either ahead of the associations the item already has or behind them.
            insertAt = t.beforeSize ? at + idSize + 1 : next;
        }
        at = next;
    }
    if (insertAt == 0) throw std::runtime_error("HEIF fixture: the primary item has no properties");

    // Every box around an insertion grows by what goes into it; the item data behind
    // `meta` moves by as much. Sizes first, then the insertions from the last back, so
    // that every position read above still holds.
    const std::size_t grown = properties.size() + associations.size();
    WriteBe(b, meta.at, 4, meta.size + grown);
    WriteBe(b, iprp.at, 4, iprp.size + grown);
    WriteBe(b, ipco.at, 4, ipco.size + properties.size());
    WriteBe(b, ipma.at, 4, ipma.size + associations.size());
    // Has to run before the insertions: both the position of `iloc` and the end of `meta` are
    // those of the string as it was read.
    ShiftItemLocations(b, iloc, meta.end(), grown);
    b.insert(insertAt, associations);
    b.insert(ipco.end(), properties);
    return b;
}

// Crops, turns and mirrors in that order, the order in which AddHeifTransforms lists the
// properties. The crop must lie inside `stored`. A picture of 3 by 2 turned once becomes 2 by 3,
// and its pixel (0, 0) is the old (2, 0).
Pixels TransformedAsHeif(const Pixels& stored, const HeifTransforms& t) {
    Pixels p{t.cropWidth, t.cropHeight, stored.bands, {}};
    for (int y = 0; y < t.cropHeight; ++y) {
        const std::size_t first = static_cast<std::size_t>(t.cropTop + y) * stored.width + t.cropLeft;
        const auto row = stored.bytes.begin() + first * stored.bands;
        p.bytes.insert(p.bytes.end(), row, row + static_cast<std::size_t>(t.cropWidth) * stored.bands);
    }
    // out(x, y) = in(from(x, y)), on a picture of the new size.
    const auto remap = [](const Pixels& in, int width, int height, auto from) {
        Pixels out{width, height, in.bands, {}};
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const auto [fx, fy] = from(x, y);
                const auto pixel = in.bytes.begin() + (static_cast<std::size_t>(fy) * in.width + fx) * in.bands;
                out.bytes.insert(out.bytes.end(), pixel, pixel + in.bands);
            }
        return out;
    };
    // A quarter turn anticlockwise: the top row becomes the left column, read upwards.
    for (int turn = 0; turn < (t.quarterTurns & 3); ++turn)
        p = remap(p, p.height, p.width, [w = p.width](int x, int y) { return std::pair{w - 1 - y, x}; });
    // There is no setting for "no mirror": 0 swaps top and bottom, 1 left and right. With 0 and a
    // height of 4, row 0 comes from row 3.
    if ((t.mirror & 1) == 0)
        p = remap(p, p.width, p.height, [h = p.height](int x, int y) { return std::pair{x, h - 1 - y}; });
    else
        p = remap(p, p.width, p.height, [w = p.width](int x, int y) { return std::pair{w - 1 - x, y}; });
    return p;
}

// Writes one TIFF directory a page, either as interleaved strips or, with `tiledPlanes`, as 16 by
// 16 tiles with each colour in its own plane.
void WriteTiffPagesFixture(const std::string& path, const std::vector<TiffPage>& pages, bool tiledPlanes) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    for (const TiffPage& page : pages) {
        TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, page.subfileType);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, tiledPlanes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, page.compression);
        // The predictor belongs to the codec, so libtiff knows the tag only once the compression
        // has been set.
        if (page.predictor != PREDICTOR_NONE) TIFFSetField(tiff, TIFFTAG_PREDICTOR, page.predictor);
        if (tiledPlanes) {
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
        } else {
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 8);
        }
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, page.resolution);
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, page.resolution);
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        if (!page.pageName.empty()) TIFFSetField(tiff, TIFFTAG_PAGENAME, page.pageName.c_str());
        if (!page.artist.empty()) TIFFSetField(tiff, TIFFTAG_ARTIST, page.artist.c_str());
        // Each tile of each plane, the part outside the page zero.
        for (int sample = 0; tiledPlanes && sample < 3; ++sample)
            for (int top = 0; top < page.height; top += 16)
                for (int left = 0; left < page.width; left += 16) {
                    // A tile is written whole even where the page ends inside it: on a page 20
                    // wide, the second tile has 4 columns of pixels and 12 of zeros.
                    std::vector<std::uint8_t> tile(16 * 16, 0);
                    for (int y = top; y < std::min(top + 16, page.height); ++y)
                        for (int x = left; x < std::min(left + 16, page.width); ++x)
                            tile[(y - top) * 16 + x - left] = page.pixels.bytes[(y * page.width + x) * 3 + sample];
                    // The tile is named by the pixel coordinates of its corner and by its plane.
                    ASSERT_GT(TIFFWriteTile(tiff, tile.data(), left, top, 0, static_cast<std::uint16_t>(sample)), 0);
                }
        // The predictor differences the row it is handed in place: each row goes as a copy.
        for (int y = 0; !tiledPlanes && y < page.height; ++y) {
            std::vector<std::uint8_t> row(page.pixels.bytes.begin() + y * page.width * 3,
                                          page.pixels.bytes.begin() + (y + 1) * page.width * 3);
            ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y), 1);
        }
        // Finishes this page and starts an empty directory, which is why every tag is set again
        // for each page.
        ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
    }
    TIFFClose(tiff);
}

// Reads the directory the handle currently stands on; choosing it is up to the caller.
Pixels TiffDirectoryRgb(TIFF* tiff) {
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    std::vector<std::uint32_t> raster(static_cast<std::size_t>(width) * height);
    // The orientation is given because libtiff's plain RGBA reader puts the bottom row first,
    // while Pixels starts at the top.
    EXPECT_EQ(TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0), 1);
    Pixels pixels{static_cast<int>(width), static_cast<int>(height), 3, {}};
    // Each raster value packs four channels, which the libtiff macros take apart; alpha is
    // dropped.
    for (const std::uint32_t abgr : raster)
        pixels.bytes.insert(pixels.bytes.end(), {static_cast<std::uint8_t>(TIFFGetR(abgr)),
                                                 static_cast<std::uint8_t>(TIFFGetG(abgr)),
                                                 static_cast<std::uint8_t>(TIFFGetB(abgr))});
    return pixels;
}

}  // namespace hsvadjust_testing
