// The metadata libvips 8.14 alone loses, through the built hsvadjust: one row per input
// format and block, into one output format, each asserting the block's content as
// exiftool (a reader of its own) reads it back, and that the pixels are still adjusted.
// Fixtures are made here: the pictures with libvips (a TIFF of pages of several sizes with
// libtiff), the blocks with exiftool or by hand.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "run_hsvadjust.h"

namespace {

using namespace hsvadjust_testing;
using vips::VImage;

// Passed to the program as arguments and to Adjusted() for the expected picture, so both sides
// work from the same numbers. It has to move the colours a long way: the lossy checks demand a
// mean difference above 30 from the unadjusted picture.
const Adjustment kShift{250, 700, 430};

// A smooth picture, so that a lossy output stays near the exact result.
VImage Smooth(int width, int height) {
    // Red rises by 6 a column, green by 8 a row, and blue falls by 2 a column. The casts to 8 bits
    // would wrap beyond 36 columns (40 + 36 * 6 = 256) or 25 rows (60 + 25 * 8 = 260), and the
    // sharp edge would spoil the lossy comparisons. At 24x16 the highest values are 178 and 180.
    Pixels p{width, height, 3, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.bytes.insert(p.bytes.end(), {static_cast<std::uint8_t>(40 + x * 6), static_cast<std::uint8_t>(60 + y * 8),
                                           static_cast<std::uint8_t>(180 - x * 2)});
    return FromPixels(p);
}

// Quotes one shell word. The text is not escaped, so it must not itself contain a single quote.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// exiftool's output of `args`; the test fails when it does not run.
std::string Exiftool(const std::string& args) {
    // The arguments go through a shell, so callers quote whatever holds spaces or a '<'. Standard
    // error is merged into the result, which puts exiftool's complaints in the failure message
    // below.
    std::string out;
    FILE* pipe = popen(("exiftool -q -q -m " + args + " 2>&1").c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    // EXPECT_NE lets the function carry on, and a function returning a value cannot use ASSERT_NE,
    // so the null pipe is left by hand.
    if (pipe == nullptr) return out;
    char buffer[4096];
    // Appending by count keeps NUL bytes, which the binary thumbnails read through here contain.
    // The loop ends when fread returns 0.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // pclose waits for exiftool and gives its exit status. A failure marks the test as failed, but
    // the output collected so far is still returned.
    EXPECT_EQ(pclose(pipe), 0) << args << ": " << out;
    return out;
}

// Edits the file in place; without -overwrite_original exiftool would leave a second file beside
// it as a backup. The assignments are shell text, already quoted by the caller.
void Tag(const std::string& path, const std::string& assignments) {
    Exiftool("-overwrite_original " + assignments + " " + Quoted(path));
}

// Each tag's value as exiftool prints it ("-" when absent).
std::map<std::string, std::string> Tags(const std::string& path, const std::vector<std::string>& names) {
    // -T prints the values on one line with tabs between them, -f prints "-" for a missing tag so
    // that the columns stay in step with the names, and -n gives plain numbers, such as 6 for an
    // orientation and 0.005 for an exposure of 1/200.
    std::string args = "-T -f -n";
    for (const auto& name : names) args += " -" + name;
    std::string line = Exiftool(args + " " + Quoted(path));
    // Without this the last value would keep the newline and compare unequal.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::map<std::string, std::string> tags;
    // Columns are matched to names by position. For "Ann Example", a tab and "TestMake", the first
    // tab is at 11, so the first value is characters 0 to 10 and the next starts at 12. If the
    // line has too few columns, `at` stops at its end and the remaining names get empty strings,
    // which differ from the "-" of an absent tag.
    std::size_t at = 0;
    for (const auto& name : names) {
        const std::size_t tab = line.find('\t', at);
        tags[name] = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
        at = tab == std::string::npos ? line.size() : tab + 1;
    }
    return tags;
}

// exiftool's findings on a file's structure and tags, one line each.
std::string ValidationWarnings(const std::string& path) { return Exiftool("-validate -warning -a " + Quoted(path)); }

// Mean absolute difference per sample over the first three bands. Each picture is stepped by its
// own band count, so an alpha band in one of them is passed over. Pictures that cannot be compared
// give 255, the largest mean 8-bit samples can have.
double MeanDifference(const Pixels& a, const Pixels& b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    if (a.width != b.width || a.height != b.height || a.bands < 3 || b.bands < 3) return 255;
    double sum = 0;
    const std::size_t pixels = static_cast<std::size_t>(a.width) * a.height;
    for (std::size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) sum += std::abs(a.bytes[i * a.bands + c] - b.bytes[i * b.bands + c]);
    return sum / static_cast<double>(pixels * 3);
}

// The "Raw profile type KIND" text ImageMagick writes: the block in hexadecimal.
std::string RawProfile(const std::string& block, const std::string& kind = "exif") {
    static const char* kHex = "0123456789abcdef";
    std::string text = "\n" + kind + "\n" + std::string(8 - std::to_string(block.size()).size(), ' ') +
                       std::to_string(block.size());
    for (std::size_t i = 0; i < block.size(); ++i) {
        if (i % 36 == 0) text += '\n';
        text += kHex[static_cast<std::uint8_t>(block[i]) >> 4];
        text += kHex[static_cast<std::uint8_t>(block[i]) & 15];
    }
    return text + "\n";
}

// Low byte first, to match the "II" byte order CanonExif() declares: 0x010f becomes 0f 01. The
// braces build a string of exactly two characters, zeros included.
std::string Le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string Le32(std::uint32_t v) { return Le16(static_cast<std::uint16_t>(v)) + Le16(static_cast<std::uint16_t>(v >> 16)); }
// One 12-byte TIFF directory entry: tag, type, count, then a field of 4 bytes that holds the
// value, or the offset of the data when the data is longer than 4 bytes.
std::string IfdEntry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return Le16(tag) + Le16(type) + Le32(count) + Le32(value);
}

// An EXIF block whose MakerNote is Canon's kind: a directory whose owner's name (tag 9)
// is found by its offset from the start of the TIFF structure, not of the MakerNote.
std::string CanonExif() {
    // IFD0 at 8 (2 entries), the make at 38, the Exif IFD at 44 (1 entry), the MakerNote
    // at 62 (50 bytes), its directory's one entry pointing at 80.
    std::string tiff = "II*" + std::string(1, '\0') + Le32(8);
    // The offsets are fixed by the sizes: a directory takes 2 + 12 * entries + 4 bytes, so this
    // one ends at 8 + 2 + 24 + 4 = 38. Adding an entry or lengthening the make moves what follows,
    // and each later offset must move with it.
    tiff += Le16(2) + IfdEntry(0x010f, 2, 6, 38) + IfdEntry(0x8769, 4, 1, 44) + Le32(0);
    // The terminating NUL is one of the 6 bytes the entry counts, and it is added separately
    // because a string built from a literal stops at its first NUL.
    tiff += std::string("Canon") + '\0';
    tiff += Le16(1) + IfdEntry(0x927c, 7, 50, 62) + Le32(0);
    // The MakerNote's directory takes 18 bytes, from 62 to 80, and the 32 bytes of the name follow
    // at once; together they are the 50 bytes declared in the entry above.
    tiff += Le16(1) + IfdEntry(0x0009, 2, 32, 80) + Le32(0);
    std::string owner = "Ann Owner";
    // The entry declares 32 characters, so the name is filled up with NULs to that length.
    owner.resize(32, '\0');
    // The length 6 is given because the literal's two NULs would otherwise be dropped. Offsets
    // count from the "II" after this prefix, so the prefix is added last and shifts none of them.
    return std::string("Exif\0\0", 6) + tiff + owner;
}

// A directory entry whose value, when it does not fit the entry, goes after the
// directory: `value` is given the offset it lands at (a MakerNote whose own entries point
// at their data by offsets from the TIFF header needs it).
struct Field {
    std::uint16_t tag, type;
    std::uint32_t count;
    std::function<std::string(std::uint32_t at)> value;
};
Field Fixed(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::string value) {
    return {tag, type, count, [value](std::uint32_t) { return value; }};
}
Field Ascii(std::uint16_t tag, const std::string& text, std::size_t size = 0) {
    std::string bytes = text + '\0';
    if (size > bytes.size()) bytes.resize(size, '\0');
    return Fixed(tag, 2, static_cast<std::uint32_t>(bytes.size()), bytes);
}
std::string Shorts(const std::vector<std::uint16_t>& values) {
    std::string out;
    for (const auto v : values) out += Le16(v);
    return out;
}

// A little-endian IFD at `at`: its entries, the link to the next, then the values that
// do not fit an entry, each at an even offset.
std::string Directory(std::vector<Field> fields, std::uint32_t at, std::uint32_t next = 0) {
    std::sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) { return a.tag < b.tag; });
    std::string head = Le16(static_cast<std::uint16_t>(fields.size())), data;
    const std::uint32_t dataAt = at + 2 + 12 * static_cast<std::uint32_t>(fields.size()) + 4;
    for (const auto& f : fields) {
        const std::string probe = f.value(0);
        if (probe.size() <= 4) {
            head += Le16(f.tag) + Le16(f.type) + Le32(f.count) + probe + std::string(4 - probe.size(), '\0');
            continue;
        }
        const std::uint32_t valueAt = dataAt + static_cast<std::uint32_t>(data.size());
        head += Le16(f.tag) + Le16(f.type) + Le32(f.count) + Le32(valueAt);
        data += f.value(valueAt);
        if (data.size() % 2 != 0) data += '\0';
    }
    return head + Le32(next) + data;
}

// A camera's EXIF as Canon writes it: a MakerNote that is a directory whose arrays (camera
// settings, shot info, AF info) and texts are found by offsets from the TIFF header, with
// Canon's footer (a TIFF header and the note's own offset), and a thumbnail in IFD1.
std::string CanonCameraExif(const std::string& thumbnail, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint16_t> settings(49, 0), shot(34, 0);
    settings[0] = 98;  // its size in bytes
    settings[3] = 3, settings[4] = 1, settings[7] = 1, settings[9] = 1, settings[16] = 0x7fff, settings[20] = 3;
    shot[0] = 68, shot[2] = 160, shot[12] = 128 + 21;  // a camera at 21 C
    const std::vector<Field> note = {Fixed(0x0001, 3, 49, Shorts(settings)), Fixed(0x0004, 3, 34, Shorts(shot)),
                                     Ascii(0x0006, "Canon EOS 5D Mark IV JPEG"), Ascii(0x0007, "Firmware Version 1.0.4"),
                                     Ascii(0x0009, "Ann Owner", 32), Fixed(0x0010, 4, 1, Le32(0x80000349)),
                                     Fixed(0x0026, 3, 8, Shorts({16, 2, 2, 3, 3, 3, 3, 0}))};
    const auto noteSize = static_cast<std::uint32_t>(Directory(note, 0).size() + 8);
    const auto makerNote = [&](std::uint32_t at) { return Directory(note, at) + "II*" + '\0' + Le32(at); };
    const std::vector<Field> exifIfd = {Ascii(0x9003, "2024:05:06 07:08:09"), Fixed(0xa002, 4, 1, Le32(width)),
                                        Fixed(0xa003, 4, 1, Le32(height)), {0x927c, 7, noteSize, makerNote}};
    const auto ifd0 = [&](std::uint32_t exifAt) {
        return std::vector<Field>{Ascii(0x010f, "Canon"), Ascii(0x0110, "Canon EOS 5D Mark IV"),
                                  Fixed(0x0112, 3, 1, Le16(1)), Fixed(0x8769, 4, 1, Le32(exifAt))};
    };
    const auto exifAt = static_cast<std::uint32_t>(8 + Directory(ifd0(0), 8).size());
    const auto ifd1At = static_cast<std::uint32_t>(exifAt + Directory(exifIfd, exifAt).size());
    const auto ifd1 = [&](std::uint32_t thumbAt) {
        return std::vector<Field>{Fixed(0x0103, 3, 1, Le16(6)), Fixed(0x0201, 4, 1, Le32(thumbAt)),
                                  Fixed(0x0202, 4, 1, Le32(static_cast<std::uint32_t>(thumbnail.size())))};
    };
    const auto thumbAt = static_cast<std::uint32_t>(ifd1At + Directory(ifd1(0), ifd1At).size());
    return std::string("Exif\0\0", 6) + "II*" + '\0' + Le32(8) + Directory(ifd0(exifAt), 8, ifd1At) +
           Directory(exifIfd, exifAt) + Directory(ifd1(thumbAt), ifd1At) + thumbnail;
}

// A camera's EXIF whose MakerNote Exiv2 does not know (Nintendo's kind): a directory at
// the note's start whose camera info is found by its offset from the TIFF header. A
// writer that moves the note without knowing it breaks that offset; Exiv2, writing the
// block anew, drops the IFD0 entry that describes the JPEG's coding.
std::string NintendoCameraExif() {
    std::string info = "3DS1" + std::string(4, '\0') + Le32(1393766400) + std::string(12, '\0') + Le32(0x575bbdf3);
    info.resize(64, '\0');
    const std::vector<Field> note = {Fixed(0x1101, 7, 64, info)};
    const auto noteSize = static_cast<std::uint32_t>(Directory(note, 0).size());
    // Every entry a JPEG's EXIF must have, so that exiftool finds nothing amiss in any output.
    const std::vector<Field> exifIfd = {Fixed(0x9000, 7, 4, "0230"), Ascii(0x9003, "2014:03:02 13:30:00"),
                                        Fixed(0x9101, 7, 4, std::string("\1\2\3\0", 4)), Fixed(0xa000, 7, 4, "0100"),
                                        Fixed(0xa001, 3, 1, Le16(1)), Fixed(0xa002, 4, 1, Le32(24)),
                                        Fixed(0xa003, 4, 1, Le32(16)),
                                        {0x927c, 7, noteSize, [&](std::uint32_t at) { return Directory(note, at); }}};
    const auto ifd0 = [&](std::uint32_t exifAt) {
        // Some cameras name the JPEG's colour space in IFD0 too (a Nikon D800).
        return std::vector<Field>{Fixed(0x0106, 3, 1, Le16(2)), Ascii(0x010f, "Nintendo"),
                                  Ascii(0x0110, "Nintendo 3DS"), Fixed(0x0112, 3, 1, Le16(1)),
                                  Fixed(0x011a, 5, 1, Le32(72) + Le32(1)), Fixed(0x011b, 5, 1, Le32(72) + Le32(1)),
                                  Fixed(0x0128, 3, 1, Le16(2)), Fixed(0x0213, 3, 1, Le16(1)),
                                  Fixed(0x8769, 4, 1, Le32(exifAt))};
    };
    const auto exifAt = static_cast<std::uint32_t>(8 + Directory(ifd0(0), 8).size());
    return std::string("Exif\0\0", 6) + "II*" + '\0' + Le32(8) + Directory(ifd0(exifAt), 8) +
           Directory(exifIfd, exifAt);
}

// A camera's EXIF with an IPTC copy in IFD0 (tag 0x83bb, as LONGs) and no IPTC elsewhere.
std::string ExifWithIptcCopy();

// A camera's EXIF whose MakerNote is Sony's first kind: the maker's header, then a
// directory whose texts are found by offsets from the TIFF header.
std::string SonyCameraExif() {
    const std::vector<Field> note = {Ascii(0xb020, "Standard"), Fixed(0xb041, 3, 1, Le16(1)),
                                     Ascii(0xb047, "Sony text kept")};
    const std::string header("SONY DSC \0\0\0", 12);
    const auto noteSize = static_cast<std::uint32_t>(header.size() + Directory(note, 0).size());
    const auto makerNote = [&](std::uint32_t at) { return header + Directory(note, at + 12); };
    const std::vector<Field> exifIfd = {Ascii(0x9003, "2021:05:06 07:08:09"), {0x927c, 7, noteSize, makerNote}};
    const auto ifd0 = [&](std::uint32_t exifAt) {
        return std::vector<Field>{Ascii(0x010f, "SONY"), Ascii(0x0110, "DSC-RX100"), Fixed(0x0112, 3, 1, Le16(1)),
                                  Fixed(0x8769, 4, 1, Le32(exifAt))};
    };
    const auto exifAt = static_cast<std::uint32_t>(8 + Directory(ifd0(0), 8).size());
    return std::string("Exif\0\0", 6) + "II*" + '\0' + Le32(8) + Directory(ifd0(exifAt), 8) +
           Directory(exifIfd, exifAt);
}

// The EXIF block of a JPEG's first APP1 "Exif" segment, "Exif\0\0" on, or "".
std::string JpegExifBlock(const std::string& jpeg) {
    const std::size_t at = jpeg.find(std::string("Exif\0\0", 6));
    if (at < 4 || at == std::string::npos) return "";
    const std::size_t length = static_cast<std::uint8_t>(jpeg[at - 2]) << 8 | static_cast<std::uint8_t>(jpeg[at - 1]);
    return jpeg.substr(at, length - 2);
}

std::string Deflated(const std::string& text) {
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                        text.size(), 9),
              Z_OK);
    out.resize(size);
    return out;
}

// The bodies of PNG's three text chunks: tEXt and zTXt hold Latin-1, iTXt UTF-8.
std::pair<std::string, std::string> Text(const std::string& keyword, const std::string& latin1) {
    return {"tEXt", keyword + '\0' + latin1};
}
std::pair<std::string, std::string> CompressedText(const std::string& keyword, const std::string& latin1) {
    return {"zTXt", keyword + std::string(2, '\0') + Deflated(latin1)};
}
std::pair<std::string, std::string> InternationalText(const std::string& keyword, const std::string& utf8,
                                                      bool compressed) {
    return {"iTXt", keyword + '\0' + (compressed ? std::string("\1\0", 2) : std::string(2, '\0')) +
                        std::string(2, '\0') + (compressed ? Deflated(utf8) : utf8)};
}

// IIM records of the application record: by-line, caption and one keyword.
std::string IimRecords() {
    const auto record = [](int dataset, const std::string& data) {
        return std::string{0x1c, 2, static_cast<char>(dataset), 0, static_cast<char>(data.size())} + data;
    };
    return record(80, "Ann Bee") + record(120, "a caption") + record(25, "harbour");
}
const std::map<std::string, std::string> kIptcTags = {
    {"IPTC:By-line", "Ann Bee"}, {"IPTC:Caption-Abstract", "a caption"}, {"IPTC:Keywords", "harbour"}};

std::string ExifWithIptcCopy() {
    std::string iim = IimRecords();
    iim.resize((iim.size() + 3) / 4 * 4, '\0');
    const std::vector<Field> ifd0 = {Ascii(0x010f, "Canon"),
                                     Fixed(0x83bb, 4, static_cast<std::uint32_t>(iim.size() / 4), iim)};
    return std::string("Exif\0\0", 6) + "II*" + '\0' + Le32(8) + Directory(ifd0, 8);
}

// The chunk types of a PNG, in order.
std::vector<std::string> ChunkTypes(const std::string& png) {
    std::vector<std::string> types;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const std::uint32_t length = static_cast<std::uint32_t>(static_cast<std::uint8_t>(png[at])) << 24 |
                                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(png[at + 1])) << 16 |
                                     static_cast<std::uint32_t>(static_cast<std::uint8_t>(png[at + 2])) << 8 |
                                     static_cast<std::uint8_t>(png[at + 3]);
        types.push_back(png.substr(at + 4, 4));
        at += 12 + std::size_t{length};
    }
    return types;
}

class Metadata : public HsvadjustTest {
public:
    void SetUp() override {
        HsvadjustTest::SetUp();
        StartVips();
    }
    using HsvadjustTest::Path;

    // The smooth picture written as `name` by libvips.
    std::string Picture(const std::string& name, VImage image = Smooth(24, 16)) {
        image.write_to_file(Path(name).c_str());
        return Path(name);
    }
    // A PNG whose EXIF (camera "TestCam", orientation 6) is only in a raw-profile text.
    std::string RawProfilePng(const std::string& name, const std::string& exif) {
        const Pixels p = ToPixels(Smooth(24, 16));
        return TextPng(name, {Text("Raw profile type exif", RawProfile(exif))});
    }
    // A PNG of the smooth picture with these chunks before its pixels.
    std::string TextPng(const std::string& name, const std::vector<std::pair<std::string, std::string>>& chunks) {
        const Pixels p = ToPixels(Smooth(24, 16));
        WriteFile(Path(name), MakePng(24, 16, 8, 2, std::string(p.bytes.begin(), p.bytes.end()), chunks));
        return Path(name);
    }
};

// How a row compares the output with Adjusted() of the decoded input. The exact kinds need a mean
// difference of 0. The near kinds need less than 6 from the expected picture and more than 30 from
// the unadjusted one, so an output left unadjusted cannot pass.
enum class PixelCheck {
    kExact,    // a lossless output: the kernel's result exactly
    kNear,     // a lossy one: near it, far from the unadjusted picture
    kTurned,   // turned upright by orientation 6, exactly
    kTurnedNear,  // turned so, and lossy
};

// One row of the table. The test calls `input`, runs the program, checks standard error, then the
// tags, then the pixels, and last calls `more` if it is set.
struct MetadataCase {
    // Also the test's name in googletest, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    // Writes the input and returns its path.
    std::function<std::string(Metadata&)> input;
    const char* output;
    // Appended after the input, the output and the shift.
    std::vector<std::string> extra;  // more arguments
    // exiftool's tag names and the values the output must hold ("-": none).
    std::map<std::string, std::string> expected;
    PixelCheck pixels;
    // What standard error says: nothing, or this one warning.
    const char* warning;
    // Checks that the tag map cannot express; an empty function is skipped. It returns nothing, so
    // ASSERT macros may be used inside, but they leave just the function, not the test.
    std::function<void(Metadata&, const std::string& in, const std::string& out)> more;
};

// googletest finds this by argument-dependent lookup and prints the row's name; without it a
// failure would show the struct as raw bytes.
void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }

// Shell text for Tag(), quoted where a value has spaces. kCameraTags holds the same values as
// Tags() reads them back, so the two must be changed together.
const std::string kCamera = "-EXIF:Artist='Ann Example' -EXIF:Make=TestMake -EXIF:DateTimeOriginal='2024:05:06 07:08:09'";
const std::map<std::string, std::string> kCameraTags = {
    {"EXIF:Artist", "Ann Example"}, {"EXIF:Make", "TestMake"}, {"EXIF:DateTimeOriginal", "2024:05:06 07:08:09"}};
const std::string kGps = "-GPSLatitude=51.5 -GPSLatitudeRef=N -GPSAltitude=12.5 -ExposureTime=1/200";
const std::map<std::string, std::string> kGpsTags = {
    {"GPS:GPSLatitude", "51.5"}, {"GPS:GPSAltitude", "12.5"}, {"ExifIFD:ExposureTime", "0.005"}};
// One tag from each of the EXIF, XMP and IPTC blocks, where "-" means absent.
const std::map<std::string, std::string> kNoBlocks = {
    {"EXIF:Artist", "-"}, {"XMP-dc:Creator", "-"}, {"IPTC:Caption-Abstract", "-"}};

std::map<std::string, std::string> With(std::map<std::string, std::string> a,
                                        const std::map<std::string, std::string>& b) {
    // insert() does not replace existing keys, so where both maps have a tag the value in `a`
    // stays.
    a.insert(b.begin(), b.end());
    return a;
}

// A JPEG whose XMP is larger than one segment: exiftool moves the description to extended XMP.
std::string ExtendedXmpJpeg(Metadata& t) {
    const std::string in = t.Picture("in.jpg");
    // A JPEG segment's length is a 16-bit number, so 100000 characters cannot fit in one. The text
    // goes through a file with exiftool's '<=' form, and the quotes around it stop the shell from
    // treating '<' as a redirection.
    WriteFile(t.Path("long.txt"), std::string(100000, 'L'));
    Tag(in, "-XMP-dc:Creator='Pixel Person' '-XMP-dc:Description<=" + t.Path("long.txt") + "'");
    // Makes sure the fixture really has an extended part: the tag is then a GUID of 32 hexadecimal
    // digits, whereas an absent tag would read as "-".
    EXPECT_EQ(Tags(in, {"XMP-xmpNote:HasExtendedXMP"})["XMP-xmpNote:HasExtendedXMP"].size(), 32u);
    return in;
}

// A thumbnail of the unadjusted picture in a JPEG's EXIF, 12x8.
std::string JpegWithThumbnail(Metadata& t) {
    const std::string in = t.Picture("in.jpg");
    // Stripped so that the thumbnail brings no metadata of its own. The file stays in the test's
    // directory, where later checks read it as the thumbnail of the old picture.
    Smooth(24, 16).resize(0.5).write_to_file(t.Path("thumb.jpg").c_str(), VImage::option()->set("strip", true));
    Tag(in, kCamera + " '-ThumbnailImage<=" + t.Path("thumb.jpg") + "'");
    return in;
}

std::string ExifValues(const std::string& path);

// A JPEG of `picture` with `exif` in its first segment.
std::string CameraJpeg(Metadata& t, const std::string& exif, const VImage& picture) {
    picture.write_to_file(t.Path("plain.jpg").c_str(), VImage::option()->set("strip", true));
    const std::string jpeg = ReadFile(t.Path("plain.jpg"));
    const std::size_t length = exif.size() + 2;
    const std::string segment = std::string{'\xff', '\xe1', static_cast<char>(length >> 8), static_cast<char>(length)};
    WriteFile(t.Path("in.jpg"), jpeg.substr(0, 2) + segment + exif + jpeg.substr(2));
    return t.Path("in.jpg");
}

// A JPEG (in colour, or grey, which only libvips' saver writes) with CanonCameraExif,
// the thumbnail that of the unadjusted picture.
std::string CanonJpeg(Metadata& t, bool grey) {
    VImage picture = Smooth(24, 16);
    if (grey) picture = picture.colourspace(VIPS_INTERPRETATION_B_W);
    picture.resize(0.5).write_to_file(t.Path("thumb.jpg").c_str(), VImage::option()->set("strip", true));
    return CameraJpeg(t, CanonCameraExif(ReadFile(t.Path("thumb.jpg")), 24, 16), picture);
}

std::string NintendoJpeg(Metadata& t) {
    const std::string in = CameraJpeg(t, NintendoCameraExif(), Smooth(24, 16));
    EXPECT_NE(ExifValues(in).find("ModelID                         : 3DS1"), std::string::npos) << ExifValues(in);
    return in;
}

// A picture of `name`'s format (.jxl, .jp2) with NintendoJpeg's EXIF, copied in by exiftool.
std::string NintendoCameraFile(Metadata& t, const std::string& name) {
    const std::string jpeg = NintendoJpeg(t);
    const std::string in = t.Picture(name);
    Tag(in, "-tagsFromFile " + Quoted(jpeg) + " -EXIF:all");
    EXPECT_NE(ExifValues(in).find("ModelID                         : 3DS1"), std::string::npos) << ExifValues(in);
    return in;
}

// exiftool's every value of the EXIF (the maker's note's among them), one "[group] name
// : value" line each; what the output rightly changes is left out: the thumbnail and
// where it lies, the JFIF header a writer adds, and the file's own facts (a HEIF's boxes).
std::string ExifValues(const std::string& path) {
    std::string kept;
    std::istringstream lines(Exiftool("-a -G1 -s " + Quoted(path)));
    for (std::string line; std::getline(lines, line);) {
        const bool fileFacts = line.rfind("[File]", 0) == 0 || line.rfind("[System]", 0) == 0 ||
                               line.rfind("[ExifTool]", 0) == 0 || line.rfind("[Composite]", 0) == 0 ||
                               line.rfind("[JFIF]", 0) == 0 || line.rfind("[QuickTime]", 0) == 0 ||
                               line.rfind("[Meta]", 0) == 0;
        const bool thumbnail = line.rfind("[IFD1]", 0) == 0 && line.find(" Thumbnail") != std::string::npos;
        if (!fileFacts && !thumbnail) kept += line + "\n";
    }
    return kept;
}

// Every value the same, no new warning, and the EXIF block the input's byte for byte up
// to the thumbnail, but for the thumbnail's length.
void ExpectCameraExifKept(const std::string& in, const std::string& out) {
    EXPECT_EQ(ExifValues(out), ExifValues(in));
    EXPECT_NE(ExifValues(in).find("[Canon]         CameraTemperature               : 21 C"), std::string::npos);
    EXPECT_EQ(ValidationWarnings(out), ValidationWarnings(in));
    std::string before = JpegExifBlock(ReadFile(in)), after = JpegExifBlock(ReadFile(out));
    const std::string lengthEntry("\x02\x02\x04\x00\x01\x00\x00\x00", 8);
    for (std::string* block : {&before, &after}) {
        const std::size_t entry = block->find(lengthEntry);
        ASSERT_NE(entry, std::string::npos);
        block->replace(entry + 8, 4, 4, '\0');
    }
    const std::size_t thumbnail = before.find(std::string("\xff\xd8", 2), 6);
    ASSERT_NE(thumbnail, std::string::npos);
    EXPECT_TRUE(after.compare(0, thumbnail, before, 0, thumbnail) == 0) << "the EXIF block changed";
}

// Into an output that holds no thumbnail: every value the same but the thumbnail's
// directory's, the container's own (WebP's and PNG's chunks, JPEG XL's boxes, the profile
// a JPEG XL decoder describes its colours with) and what a TIFF's
// first directory says of its own pixels; and no finding of exiftool's that the input
// did not have (the same rule said of the other format counts as the same finding).
void ExpectCameraExifKeptWithoutThumbnail(const std::string& in, const std::string& out) {
    static const char* const kTiffOwn[] = {"ImageWidth", "ImageHeight", "BitsPerSample", "Compression",
                                           "PhotometricInterpretation", "StripOffsets", "SamplesPerPixel",
                                           "RowsPerStrip", "StripByteCounts", "XResolution", "YResolution",
                                           "PlanarConfiguration", "ResolutionUnit", "SampleFormat",
                                           "YCbCrPositioning"};
    const auto exifOnly = [](const std::string& values) {
        std::string kept;
        std::istringstream lines(values);
        for (std::string line; std::getline(lines, line);) {
            const bool container = line.rfind("[IFD1]", 0) == 0 || line.rfind("[RIFF]", 0) == 0 ||
                                   line.rfind("[Jpeg2000]", 0) == 0 || line.rfind("[PNG", 0) == 0 ||
                                   line.rfind("[ICC", 0) == 0;
            const bool tiffOwn = line.rfind("[IFD0]", 0) == 0 &&
                                 std::any_of(std::begin(kTiffOwn), std::end(kTiffOwn), [&](const char* name) {
                                     return line.compare(16, std::strlen(name) + 1, std::string(name) + " ") == 0;
                                 });
            if (!container && !tiffOwn) kept += line + "\n";
        }
        return kept;
    };
    const auto findings = [](const std::string& path) {
        std::vector<std::string> lines;
        std::istringstream all(ValidationWarnings(path));
        for (std::string line; std::getline(all, line);) {
            if (line.rfind("Validate ", 0) == 0) continue;
            for (const char* format : {"JPEG ", "TIFF ", "WEBP ", "JXL "})
                if (const std::size_t at = line.find(std::string("required ") + format); at != std::string::npos)
                    line.erase(at + 9, std::strlen(format));
            lines.push_back(line);
        }
        return lines;
    };
    EXPECT_EQ(exifOnly(ExifValues(out)), exifOnly(ExifValues(in)));
    const std::vector<std::string> before = findings(in);
    for (const std::string& line : findings(out))
        EXPECT_NE(std::find(before.begin(), before.end(), line), before.end()) << "new: " << line;
}

std::string ThumbnailOf(Metadata& t, const std::string& path) {
    // -b gives the raw bytes of the embedded JPEG, which are written to a file so that ReadPixels
    // can decode them. Each call overwrites the same file.
    const std::string bytes = Exiftool("-b -ThumbnailImage " + Quoted(path));
    WriteFile(t.Path("got-thumb.jpg"), bytes);
    return t.Path("got-thumb.jpg");
}

// A HEIF (or AVIF) with XMP, which libvips writes but does not read; "" without an encoder.
std::string HeifWithXmp(Metadata& t, const std::string& name) {
    // The empty path tells the table's test to skip the row, so a libvips built without the
    // encoder does not fail it.
    if (!CanWriteHeif()) return "";
    // libvips images can be shared, and metadata may be set only on one that is not, hence the
    // copy(). The blob is copied too, so the local string may go out of scope.
    VImage image = Smooth(24, 16).copy();
    const std::string xmp = XmpPacket();
    vips_image_set_blob_copy(image.get_image(), VIPS_META_XMP_NAME, xmp.data(), xmp.size());
    return t.Picture(name, image);
}

// XMP as a phone writes it for an HDR gain map: Adobe's hdrgm version, Apple's
// HDRGainMap and apdi properties, and a container directory naming the primary and a
// gain map appended after it; beside them a rating that is the picture's own.
std::string GainMapXmp() {
    return "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?><x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
           "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
           "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" "
           "xmlns:HDRGainMap=\"http://ns.apple.com/HDRGainMap/1.0/\" "
           "xmlns:apdi=\"http://ns.apple.com/pixeldatainfo/1.0/\" "
           "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
           "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" xmp:Rating=\"4\" hdrgm:Version=\"1.0\" "
           "HDRGainMap:HDRGainMapVersion=\"65536\" apdi:AuxiliaryImageType=\"urn:com:apple:photo:2020:aux:hdrgainmap\">"
           "<Container:Directory><rdf:Seq>"
           "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Semantic=\"Primary\" Item:Mime=\"image/jpeg\"/></rdf:li>"
           "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Semantic=\"GainMap\" Item:Mime=\"image/jpeg\" "
           "Item:Length=\"1000\"/></rdf:li></rdf:Seq></Container:Directory>"
           "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
}

// An Ultra HDR JPEG: `xmp` written into the primary by exiftool, and a second JPEG (the
// gain map) appended after the primary's end.
std::string UltraHdrJpeg(Metadata& t, const std::string& xmp) {
    const std::string in = t.Picture("in.jpg");
    WriteFile(t.Path("gain.xmp"), xmp);
    Tag(in, "'-XMP<=" + t.Path("gain.xmp") + "'");
    Smooth(12, 8).write_to_file(t.Path("gain.jpg").c_str(), VImage::option()->set("strip", true));
    WriteFile(in, ReadFile(in) + ReadFile(t.Path("gain.jpg")));
    return in;
}

// The output's XMP holds the rating and nothing of the gain map or the container.
void ExpectGainMapXmpDropped(const std::string& in, const std::string& out) {
    const std::string xmp = Exiftool("-b -XMP " + Quoted(out));
    for (const char* ns : {"hdr-gain-map", "ns.apple.com", "photos/1.0/container"})
        EXPECT_EQ(xmp.find(ns), std::string::npos) << ns << " in " << xmp;
    EXPECT_EQ(ValidationWarnings(out), ValidationWarnings(in));
}

const std::string kGainMapLeftOut = "the input's HDR gain map is not written, and the XMP that describes it is left out";

// A HEIF (`name`: .heic or .avif) whose EXIF holds CanonJpeg's MakerNote and a
// resolution of 300 per inch, copied in by exiftool; "" when libheif has no encoder for it.
std::string HeifWithMakerNote(Metadata& t, const std::string& name) {
    try {
        Smooth(24, 16).write_to_file(t.Path(name).c_str(), VImage::option()->set("strip", true));
    } catch (const vips::VError&) {
        vips_error_clear();
        return "";
    }
    const std::string canon = CanonJpeg(t, false);
    Tag(t.Path(name), "-tagsFromFile " + Quoted(canon) +
                          " -MakerNotes -Make -XResolution=300 -YResolution=300 -ResolutionUnit=inches");
    EXPECT_NE(ExifValues(t.Path(name)).find("[Canon]         OwnerName                       : Ann Owner"),
              std::string::npos);
    return t.Path(name);
}

const std::vector<MetadataCase>& Cases() {
    static const std::vector<MetadataCase> cases = {
        {"tiff_exif_into_tiff",
         [](Metadata& t) {
             const std::string in = t.Picture("in.tif");
             Tag(in, kCamera);
             return in;
         },
         "out.tif", {}, kCameraTags, PixelCheck::kExact, nullptr, {}},
        // Entries libtiff has no field for (Windows' rating and title, the interoperability
        // directory) are kept all the same.
        {"tiff_exif_libtiff_cannot_write_into_tiff",
         [](Metadata& t) {
             const std::string in = t.Picture("in.tif");
             Tag(in, kCamera + " -EXIF:Rating=4 -EXIF:XPTitle=Harbour -EXIF:InteropIndex=R98");
             return in;
         },
         "out.tif", {},
         With(kCameraTags, {{"EXIF:Rating", "4"}, {"EXIF:XPTitle", "Harbour"}, {"EXIF:InteropIndex", "R98"}}),
         PixelCheck::kExact, nullptr, {}},
        {"tiff_exif_and_gps_into_tiff_as_valid_as_its_input",
         [](Metadata& t) {
             const std::string in = t.Picture("in.tif");
             Tag(in, kCamera + " " + kGps);
             return in;
         },
         "out.tif", {}, With(kCameraTags, kGpsTags), PixelCheck::kExact, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) {
             EXPECT_EQ(ValidationWarnings(out), ValidationWarnings(in));
         }},
        {"tiff_exif_into_jpeg",
         [](Metadata& t) {
             const std::string in = t.Picture("in.tif");
             Tag(in, kCamera);
             return in;
         },
         "out.jpg", {}, kCameraTags, PixelCheck::kNear, nullptr, {}},
        {"tiff_exif_and_iptc_stripped",
         [](Metadata& t) {
             const std::string in = t.Picture("in.tif");
             Tag(in, kCamera + " -IPTC:Caption-Abstract='a caption'");
             return in;
         },
         "out.tif", {"--strip"}, kNoBlocks, PixelCheck::kExact, nullptr, {}},
        {"jpeg_iptc_and_exif_into_tiff",
         [](Metadata& t) {
             const std::string in = t.Picture("in.jpg");
             Tag(in, kCamera + " -IPTC:Caption-Abstract='a caption' -IPTC:Keywords=harbour");
             return in;
         },
         "out.tif", {},
         With(kCameraTags, {{"IPTC:Caption-Abstract", "a caption"}, {"IPTC:Keywords", "harbour"}}),
         PixelCheck::kExact, nullptr, {}},
        {"tiff_iptc_into_jpeg",
         [](Metadata& t) {
             const std::string in = t.Picture("in.tif");
             Tag(in, "-IPTC:Caption-Abstract='a caption' -IPTC:By-line='Ann Example'");
             return in;
         },
         "out.jpg", {}, {{"IPTC:Caption-Abstract", "a caption"}, {"IPTC:By-line", "Ann Example"}},
         PixelCheck::kNear, nullptr, {}},
        {"png_raw_profile_exif_into_jpeg_keeps_its_orientation",
         [](Metadata& t) { return t.RawProfilePng("in.png", ExifWithGps(6)); }, "out.jpg", {},
         {{"EXIF:Make", "TestCam"}, {"EXIF:Orientation", "6"}, {"EXIF:GPSLatitude", "51.5034277777778"}},
         PixelCheck::kNear, nullptr, {}},
        {"png_raw_profile_exif_into_png_once",
         [](Metadata& t) { return t.RawProfilePng("in.png", ExifWithGps(6)); }, "out.png", {},
         {{"EXIF:Make", "TestCam"}, {"EXIF:Orientation", "6"}}, PixelCheck::kExact, nullptr,
         [](Metadata&, const std::string&, const std::string& out) {
             // In the PNG's own EXIF chunk, not a second time as a text.
             EXPECT_EQ(ReadFile(out).find("Raw profile type"), std::string::npos);
         }},
        {"png_raw_profile_orientation_applied_into_ppm",
         [](Metadata& t) { return t.RawProfilePng("in.png", ExifWithGps(6)); }, "out.ppm", {}, {},
         PixelCheck::kTurned, "the input's EXIF is left out: PNM cannot hold it", {}},
        {"png_raw_profile_orientation_applied_by_strip",
         [](Metadata& t) { return t.RawProfilePng("in.png", ExifWithGps(6)); }, "out.png", {"--strip"},
         {{"EXIF:Make", "-"}, {"EXIF:Orientation", "-"}}, PixelCheck::kTurned, nullptr, {}},
        {"png_exif_with_a_maker_note_found_by_offsets_into_tiff",
         [](Metadata& t) { return t.RawProfilePng("in.png", CanonExif()); }, "out.tif", {},
         {{"EXIF:Make", "Canon"}, {"Canon:OwnerName", "Ann Owner"}}, PixelCheck::kExact, nullptr,
         [](Metadata&, const std::string&, const std::string& out) {
             EXPECT_EQ(ValidationWarnings(out).find("maker notes"), std::string::npos);
         }},
        {"png_raw_profile_that_is_no_exif_costs_only_the_block",
         [](Metadata& t) { return t.RawProfilePng("in.png", std::string("Exif\0\0garbage, not TIFF", 24)); },
         "out.png", {}, {{"EXIF:Make", "-"}}, PixelCheck::kExact, "its metadata could not be read", {}},
        {"jpeg_extended_xmp_joined_into_png", ExtendedXmpJpeg, "out.png", {},
         {{"XMP-dc:Creator", "Pixel Person"}, {"XMP-xmpNote:HasExtendedXMP", "-"}}, PixelCheck::kNear, nullptr,
         [](Metadata&, const std::string&, const std::string& out) {
             EXPECT_EQ(Tags(out, {"XMP-dc:Description"})["XMP-dc:Description"], std::string(100000, 'L'));
         }},
        {"jpeg_extended_xmp_into_jpeg", ExtendedXmpJpeg, "out.jpg", {}, {{"XMP-dc:Creator", "Pixel Person"}},
         PixelCheck::kNear, nullptr,
         [](Metadata&, const std::string&, const std::string& out) {
             // Cut again: exiftool checks the GUID against the extended part's MD5 as it joins them.
             const auto tags = Tags(out, {"XMP-dc:Description", "XMP-xmpNote:HasExtendedXMP"});
             EXPECT_EQ(tags.at("XMP-dc:Description"), std::string(100000, 'L'));
             EXPECT_EQ(tags.at("XMP-xmpNote:HasExtendedXMP").size(), 32u);
         }},
        {"jpeg_xl_exif_and_xmp_into_jpeg",
         [](Metadata& t) {
             const std::string in = t.Picture("in.jxl");
             Tag(in, kCamera + " -XMP-dc:Creator='Ann XMP'");
             return in;
         },
         "out.jpg", {}, With(kCameraTags, {{"XMP-dc:Creator", "Ann XMP"}}), PixelCheck::kNear, nullptr, {}},
        {"jpeg_exif_and_xmp_into_jpeg_xl",
         [](Metadata& t) {
             const std::string in = t.Picture("in.jpg");
             Tag(in, kCamera + " -XMP-dc:Creator='Ann XMP'");
             return in;
         },
         "out.jxl", {}, With(kCameraTags, {{"XMP-dc:Creator", "Ann XMP"}}), PixelCheck::kNear, nullptr, {}},
        // JPEG XL readers obey the codestream's orientation: the picture is turned and the
        // tag says so.
        {"png_raw_profile_orientation_applied_into_jpeg_xl",
         [](Metadata& t) { return t.RawProfilePng("in.png", ExifWithGps(6)); }, "out.jxl", {},
         {{"EXIF:Make", "TestCam"}, {"EXIF:Orientation", "1"}, {"EXIF:GPSLatitude", "51.5034277777778"}},
         PixelCheck::kTurnedNear, nullptr, {}},
        {"jpeg_xl_blocks_stripped", [](Metadata& t) {
             const std::string in = t.Picture("in.jxl");
             Tag(in, kCamera + " -XMP-dc:Creator='Ann XMP'");
             return in;
         },
         "out.jxl", {"--strip"}, kNoBlocks, PixelCheck::kNear, nullptr, {}},
        {"jpeg_2000_blocks_into_jpeg_2000",
         [](Metadata& t) {
             const std::string in = t.Picture("in.jp2");
             Tag(in, kCamera + " -XMP-dc:Creator='Ann XMP' -IPTC:Caption-Abstract='a caption'");
             return in;
         },
         "out.jp2", {},
         With(kCameraTags, {{"XMP-dc:Creator", "Ann XMP"}, {"IPTC:Caption-Abstract", "a caption"}}),
         PixelCheck::kNear, nullptr, {}},
        {"jpeg_blocks_into_jpeg_2000",
         [](Metadata& t) {
             const std::string in = t.Picture("in.jpg");
             Tag(in, kCamera + " -XMP-dc:Creator='Ann XMP' -IPTC:Caption-Abstract='a caption'");
             return in;
         },
         "out.jp2", {},
         With(kCameraTags, {{"XMP-dc:Creator", "Ann XMP"}, {"IPTC:Caption-Abstract", "a caption"}}),
         PixelCheck::kNear, nullptr, {}},
        {"jpeg_profile_into_jpeg_2000",
         [](Metadata& t) { return t.Picture("in.jpg", Smooth(24, 16).icc_transform("p3")); }, "out.jp2", {},
         {{"ICC_Profile:ProfileDescription", "sP3C"}}, PixelCheck::kNear, nullptr, {}},
        {"jpeg_thumbnail_made_again_from_the_adjusted_picture", JpegWithThumbnail, "out.jpg", {}, kCameraTags,
         PixelCheck::kNear, nullptr,
         [](Metadata& t, const std::string& in, const std::string& out) {
             const Pixels thumb = ReadPixels(ThumbnailOf(t, out));
             ASSERT_EQ(thumb.width, 12);
             ASSERT_EQ(thumb.height, 8);
             const Pixels adjusted = ToPixels(VImage::new_from_file(out.c_str()).resize(0.5));
             const Pixels old = ReadPixels(t.Path("thumb.jpg"));
             EXPECT_LT(MeanDifference(thumb, adjusted), 8.0);
             EXPECT_GT(MeanDifference(thumb, old), 30.0);
             (void)in;
         }},
        // A camera's MakerNote, found by offsets: through our JPEG writer and through
        // libvips' saver (a grey JPEG), every value kept and the block kept whole.
        {"jpeg_canon_maker_note_into_jpeg_byte_for_byte", [](Metadata& t) { return CanonJpeg(t, false); }, "out.jpg",
         {}, {{"Canon:OwnerName", "Ann Owner"}, {"Canon:CameraTemperature", "21"}}, PixelCheck::kNear, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKept(in, out); }},
        {"grey_jpeg_canon_maker_note_into_jpeg_byte_for_byte", [](Metadata& t) { return CanonJpeg(t, true); },
         "out.jpg", {}, {{"Canon:OwnerName", "Ann Owner"}, {"Canon:CameraTemperature", "21"}}, PixelCheck::kNear,
         nullptr, [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKept(in, out); }},
        // The same MakerNote, and one Exiv2 does not know, into the outputs whose savers
        // wrote the block anew: JPEG XL and JPEG 2000 (Exiv2), WebP (libexif), TIFF
        // (libtiff's fields, the note moved).
        {"jpeg_canon_maker_note_into_jpeg_xl_kept", [](Metadata& t) { return CanonJpeg(t, false); }, "out.jxl", {},
         {{"Canon:OwnerName", "Ann Owner"}, {"Canon:CameraTemperature", "21"}}, PixelCheck::kNear, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        {"jpeg_canon_maker_note_into_webp_kept", [](Metadata& t) { return CanonJpeg(t, false); }, "out.webp", {},
         {{"Canon:OwnerName", "Ann Owner"}, {"Canon:CameraTemperature", "21"}}, PixelCheck::kNear, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        {"jpeg_canon_maker_note_into_tiff_kept", [](Metadata& t) { return CanonJpeg(t, false); }, "out.tif", {},
         {{"Canon:OwnerName", "Ann Owner"}, {"Canon:CameraTemperature", "21"}}, PixelCheck::kExact, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        {"jpeg_nintendo_maker_note_into_jpeg_xl_kept", NintendoJpeg, "out.jxl", {},
         {{"Nintendo:ModelID", "3DS1"}}, PixelCheck::kNear, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        {"jpeg_nintendo_maker_note_into_webp_kept", NintendoJpeg, "out.webp", {}, {{"Nintendo:ModelID", "3DS1"}},
         PixelCheck::kNear, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        {"jpeg_nintendo_maker_note_into_tiff_kept", NintendoJpeg, "out.tif", {}, {{"Nintendo:ModelID", "3DS1"}},
         PixelCheck::kExact, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        {"jpeg_nintendo_maker_note_into_jpeg_2000_kept", NintendoJpeg, "out.jp2", {}, {{"Nintendo:ModelID", "3DS1"}},
         PixelCheck::kNear, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        // An entry libtiff has no field for (the interoperability directory's): Exiv2
        // writes the TIFF's EXIF, and moves the note as bytes.
        {"jpeg_nintendo_maker_note_and_interop_into_tiff_kept",
         [](Metadata& t) {
             const std::string in = NintendoJpeg(t);
             Tag(in, "-InteropIndex=R98");
             return in;
         },
         "out.tif", {}, {{"Nintendo:ModelID", "3DS1"}, {"EXIF:InteropIndex", "R98"}}, PixelCheck::kExact, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        // A TIFF keeps IPTC in that very entry, which its saver writes from the IPTC block.
        {"jpeg_iptc_copy_in_exif_into_tiff",
         [](Metadata& t) { return CameraJpeg(t, ExifWithIptcCopy(), Smooth(24, 16)); }, "out.tif", {},
         With(kIptcTags, {{"EXIF:Make", "Canon"}}), PixelCheck::kExact, nullptr, {}},
        // A maker's header before the note's directory (Sony's kind): its offsets move too.
        {"jpeg_sony_maker_note_into_tiff_kept",
         [](Metadata& t) {
             const std::string in = CameraJpeg(t, SonyCameraExif(), Smooth(24, 16));
             EXPECT_NE(ExifValues(in).find("Standard"), std::string::npos) << ExifValues(in);
             return in;
         },
         "out.tif", {}, {{"EXIF:Make", "SONY"}}, PixelCheck::kExact, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        // Their EXIF boxes, and a PNG's raw-profile copy, read as bytes, not made anew by
        // Exiv2 from the entries it parsed.
        {"jpeg_xl_nintendo_maker_note_into_jpeg_kept", [](Metadata& t) { return NintendoCameraFile(t, "in.jxl"); },
         "out.jpg", {}, {{"Nintendo:ModelID", "3DS1"}}, PixelCheck::kNear, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        {"jpeg_2000_nintendo_maker_note_into_jpeg_kept", [](Metadata& t) { return NintendoCameraFile(t, "in.jp2"); },
         "out.jpg", {}, {{"Nintendo:ModelID", "3DS1"}}, PixelCheck::kNear, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        // A TIFF's note lies in the file itself: Exiv2's block put it elsewhere.
        // (Into PNG: a JPEG's EXIF must name a YCbCr positioning, which an RGB TIFF's has not.)
        {"tiff_nintendo_maker_note_into_png_kept", [](Metadata& t) { return NintendoCameraFile(t, "in.tif"); },
         "out.png", {}, {{"Nintendo:ModelID", "3DS1"}}, PixelCheck::kExact, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        {"png_raw_profile_nintendo_maker_note_into_png_kept",
         [](Metadata& t) { return t.RawProfilePng("in.png", NintendoCameraExif()); }, "out.png", {},
         {{"Nintendo:ModelID", "3DS1"}}, PixelCheck::kExact, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        {"png_raw_profile_nintendo_maker_note_into_jpeg_kept",
         [](Metadata& t) { return t.RawProfilePng("in.png", NintendoCameraExif()); }, "out.jpg", {},
         {{"Nintendo:ModelID", "3DS1"}}, PixelCheck::kNear, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) { ExpectCameraExifKeptWithoutThumbnail(in, out); }},
        {"jpeg_thumbnail_dropped_from_png", JpegWithThumbnail, "out.png", {}, kCameraTags, PixelCheck::kNear, nullptr,
         [](Metadata&, const std::string&, const std::string& out) {
             EXPECT_EQ(Tags(out, {"ThumbnailImage"})["ThumbnailImage"], "-");
         }},
        {"jpeg_thumbnail_left_out_of_tiff", JpegWithThumbnail, "out.tif", {},
         With(kCameraTags, {{"ThumbnailImage", "-"}, {"IFD1:ThumbnailOffset", "-"}}), PixelCheck::kExact, nullptr, {}},
        {"jpeg_thumbnail_stripped", JpegWithThumbnail, "out.jpg", {"--strip"},
         {{"EXIF:Artist", "-"}, {"ThumbnailImage", "-"}}, PixelCheck::kNear, nullptr, {}},
        // PNG's texts: every chunk kind, raw profiles in any of them, Latin-1 kept as Latin-1.
        {"png_compressed_raw_profile_exif_into_jpeg",
         [](Metadata& t) {
             return t.TextPng("in.png", {CompressedText("Raw profile type exif", RawProfile(ExifWithGps(1)))});
         },
         "out.jpg", {}, {{"EXIF:Make", "TestCam"}, {"EXIF:GPSLatitude", "51.5034277777778"}}, PixelCheck::kNear, nullptr,
         {}},
        {"png_international_raw_profile_exif_into_png",
         [](Metadata& t) {
             return t.TextPng("in.png", {InternationalText("Raw profile type exif", RawProfile(ExifWithGps(1)), true)});
         },
         "out.png", {}, {{"EXIF:Make", "TestCam"}, {"EXIF:GPSLatitude", "51.5034277777778"}}, PixelCheck::kExact,
         nullptr,
         [](Metadata&, const std::string&, const std::string& out) {
             EXPECT_EQ(ReadFile(out).find("Raw profile type"), std::string::npos);
         }},
        {"png_latin1_texts_and_raw_profile_iptc_into_png",
         [](Metadata& t) {
             return t.TextPng("in.png", {CompressedText("Comment", "caf\xe9 cr\xe8me"), Text("Title", "\xc6r\xf8"),
                                         CompressedText("Raw profile type iptc", RawProfile(IimRecords(), "iptc"))});
         },
         "out.png", {}, With(kIptcTags, {{"PNG:Comment", "caf\xc3\xa9 cr\xc3\xa8me"}, {"PNG:Title", "\xc3\x86r\xc3\xb8"}}),
         PixelCheck::kExact, nullptr,
         [](Metadata&, const std::string&, const std::string& out) {
             const std::string bytes = ReadFile(out);
             // In tEXt, as Latin-1; the IPTC once, in its raw profile.
             EXPECT_NE(bytes.find(std::string("Comment\0caf\xe9 cr\xe8me", 18)), std::string::npos);
             EXPECT_NE(bytes.find(std::string("Title\0\xc6r\xf8", 9)), std::string::npos);
             const auto types = ChunkTypes(bytes);
             EXPECT_EQ(std::count(types.begin(), types.end(), "iTXt"), 0);
             EXPECT_EQ(std::count(types.begin(), types.end(), "zTXt"), 1);
         }},
        {"png_text_that_latin1_cannot_hold_into_png_as_itxt",
         [](Metadata& t) {
             return t.TextPng("in.png", {InternationalText("Title", "\xc5\x81\xc3\xb3\x64\xc5\xba", true),
                                         InternationalText("Author", "Ren\xc3\xa9", false)});
         },
         "out.png", {}, {{"PNG:Title", "\xc5\x81\xc3\xb3\x64\xc5\xba"}, {"PNG:Author", "Ren\xc3\xa9"}}, PixelCheck::kExact,
         nullptr,
         [](Metadata&, const std::string&, const std::string& out) {
             const std::string bytes = ReadFile(out);
             EXPECT_NE(bytes.find(std::string("Title\0\0\0\0\0\xc5\x81\xc3\xb3\x64\xc5\xba", 17)), std::string::npos);
             EXPECT_NE(bytes.find(std::string("Author\0Ren\xe9", 10)), std::string::npos);
         }},
        {"png_raw_profile_iptc_into_jpeg",
         [](Metadata& t) {
             return t.TextPng("in.png", {Text("Raw profile type iptc", RawProfile(IimRecords(), "iptc"))});
         },
         "out.jpg", {}, kIptcTags, PixelCheck::kNear, nullptr, {}},
        {"png_raw_profiles_xmp_and_icc_into_jpeg",
         [](Metadata& t) {
             const std::string icc = Blob(Smooth(24, 16).icc_transform("p3"), VIPS_META_ICC_NAME);
             return t.TextPng("in.png", {CompressedText("Raw profile type xmp", RawProfile(XmpPacket(), "xmp")),
                                         CompressedText("Raw profile type icc", RawProfile(icc, "icc"))});
         },
         "out.jpg", {}, {{"XMP-xmp:Rating", "4"}, {"ICC_Profile:ProfileDescription", "sP3C"}}, PixelCheck::kNear,
         nullptr, {}},
        // IPTC goes into PNG as a raw profile, as ImageMagick writes it; where the output
        // has no place for it, one line says so.
        {"jpeg_iptc_into_png_as_a_raw_profile",
         [](Metadata& t) {
             const std::string in = t.Picture("in.jpg");
             Tag(in, "-IPTC:By-line='Ann Bee' -IPTC:Caption-Abstract='a caption' -IPTC:Keywords=harbour");
             return in;
         },
         "out.png", {}, kIptcTags, PixelCheck::kNear, nullptr,
         [](Metadata&, const std::string& in, const std::string& out) {
             EXPECT_NE(ReadFile(out).find("Raw profile type iptc"), std::string::npos);
             EXPECT_EQ(ValidationWarnings(out), ValidationWarnings(in));
         }},
        {"jpeg_iptc_into_webp_said",
         [](Metadata& t) {
             const std::string in = t.Picture("in.jpg");
             Tag(in, kCamera + " -IPTC:Caption-Abstract='a caption'");
             return in;
         },
         "out.webp", {}, {{"IPTC:Caption-Abstract", "-"}}, PixelCheck::kNear,
         "the input's IPTC is left out: WebP cannot hold it", {}},
        {"jpeg_iptc_into_jpeg_xl_said",
         [](Metadata& t) {
             const std::string in = t.Picture("in.jpg");
             Tag(in, kCamera + " -IPTC:Caption-Abstract='a caption'");
             return in;
         },
         "out.jxl", {}, kCameraTags, PixelCheck::kNear, "the input's IPTC is left out: JPEG XL cannot hold it", {}},
        {"jpeg_iptc_into_heif_said",
         [](Metadata& t) {
             if (!CanWriteHeif()) return std::string();
             const std::string in = t.Picture("in.jpg");
             Tag(in, kCamera + " -IPTC:Caption-Abstract='a caption'");
             return in;
         },
         "out.heic", {}, kCameraTags, PixelCheck::kNear, "the input's IPTC is left out: HEIF cannot hold it", {}},
        {"jpeg_blocks_into_ppm_said_in_one_line",
         [](Metadata& t) {
             const std::string in = t.Picture("in.jpg", Smooth(24, 16).icc_transform("p3"));
             Tag(in, kCamera + " -XMP-dc:Creator='Ann XMP' -IPTC:Caption-Abstract='a caption'");
             return in;
         },
         "out.ppm", {}, {}, PixelCheck::kNear,
         "the input's EXIF, XMP, IPTC and ICC profile are left out: PNM cannot hold them", {}},
        // Its resolution levels are no frames.
        {"jpeg_2000_of_one_picture_into_png_says_nothing_of_frames",
         [](Metadata& t) { return t.Picture("in.jp2", Smooth(130, 130)); }, "out.png", {}, {}, PixelCheck::kExact,
         nullptr,
         [](Metadata&, const std::string& in, const std::string&) {
             ASSERT_GT(VImage::new_from_file(in.c_str()).get_int("n-pages"), 1);
         }},
        // A gain map is never written: what describes it goes, the rest of the XMP stays.
        // The picture appended after the primary's end is no damage.
        {"ultra_hdr_jpeg_into_jpeg_gain_map_xmp_dropped_said",
         [](Metadata& t) {
             const std::string in = UltraHdrJpeg(t, GainMapXmp());
             EXPECT_EQ(Tags(in, {"XMP-hdrgm:Version"})["XMP-hdrgm:Version"], "1.0");
             return in;
         },
         "out.jpg", {}, {{"XMP-xmp:Rating", "4"}, {"XMP-hdrgm:Version", "-"}, {"XMP-Container:DirectoryItemSemantic", "-"}},
         PixelCheck::kNear, kGainMapLeftOut.c_str(),
         [](Metadata&, const std::string& in, const std::string& out) { ExpectGainMapXmpDropped(in, out); }},
        {"ultra_hdr_jpeg_into_png_gain_map_xmp_dropped_said",
         [](Metadata& t) { return UltraHdrJpeg(t, GainMapXmp()); }, "out.png", {}, {{"XMP-xmp:Rating", "4"}},
         PixelCheck::kNear, kGainMapLeftOut.c_str(),
         [](Metadata&, const std::string& in, const std::string& out) { ExpectGainMapXmpDropped(in, out); }},
        // Nothing else in it: no XMP at all.
        {"ultra_hdr_jpeg_of_gain_map_xmp_alone_into_jpeg_has_none",
         [](Metadata& t) {
             return UltraHdrJpeg(t, "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                                    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                                    "rdf:about=\"\" xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" "
                                    "hdrgm:Version=\"1.0\"/></rdf:RDF></x:xmpmeta>");
         },
         "out.jpg", {}, {{"XMP-hdrgm:Version", "-"}}, PixelCheck::kNear, kGainMapLeftOut.c_str(),
         [](Metadata&, const std::string&, const std::string& out) {
             EXPECT_EQ(ReadFile(out).find("http://ns.adobe.com/xap/1.0/"), std::string::npos);
         }},
        // A packet cut short that names a gain map cannot be edited: it goes whole.
        {"jpeg_cut_gain_map_xmp_into_jpeg_dropped_whole",
         [](Metadata& t) {
             const std::string in = t.Picture("plain.jpg");
             const std::string jpeg = ReadFile(in);
             const std::string cut = GainMapXmp().substr(0, 700);
             const std::string body = std::string("http://ns.adobe.com/xap/1.0/", 29) + cut;
             const std::size_t length = body.size() + 2;
             WriteFile(t.Path("in.jpg"), jpeg.substr(0, 2) +
                                             std::string{'\xff', '\xe1', static_cast<char>(length >> 8),
                                                         static_cast<char>(length)} +
                                             body + jpeg.substr(2));
             return t.Path("in.jpg");
         },
         "out.jpg", {}, {}, PixelCheck::kNear, kGainMapLeftOut.c_str(),
         [](Metadata&, const std::string&, const std::string& out) {
             EXPECT_EQ(ReadFile(out).find("hdr-gain-map"), std::string::npos);
         }},
        // Apple's HEIC: its XMP names the auxiliary gain map, which libvips does not write.
        {"heic_gain_map_xmp_into_heic_dropped_said",
         [](Metadata& t) {
             if (!CanWriteHeif()) return std::string();
             VImage image = Smooth(24, 16).copy();
             const std::string xmp = GainMapXmp();
             vips_image_set_blob_copy(image.get_image(), VIPS_META_XMP_NAME, xmp.data(), xmp.size());
             return t.Picture("in.heic", image);
         },
         "out.heic", {}, {{"XMP-xmp:Rating", "4"}}, PixelCheck::kNear, kGainMapLeftOut.c_str(),
         [](Metadata&, const std::string& in, const std::string& out) { ExpectGainMapXmpDropped(in, out); }},
        // libvips' HEIF saver rewrites the EXIF: the input's own block goes in its place.
        {"heic_exif_into_heic_keeps_resolution_and_maker_note",
         [](Metadata& t) { return HeifWithMakerNote(t, "in.heic"); }, "out.heic", {},
         {{"IFD0:XResolution", "300"}, {"IFD0:ResolutionUnit", "2"}, {"EXIF:Make", "Canon"}}, PixelCheck::kNear,
         nullptr,
         [](Metadata&, const std::string& in, const std::string& out) {
             EXPECT_EQ(ExifValues(out), ExifValues(in));
             EXPECT_EQ(ValidationWarnings(out), ValidationWarnings(in));
         }},
        {"avif_exif_into_avif_keeps_resolution_and_maker_note",
         [](Metadata& t) { return HeifWithMakerNote(t, "in.avif"); }, "out.avif", {},
         {{"IFD0:XResolution", "300"}, {"IFD0:ResolutionUnit", "2"}, {"EXIF:Make", "Canon"}}, PixelCheck::kNear,
         nullptr,
         [](Metadata&, const std::string& in, const std::string& out) {
             EXPECT_EQ(ExifValues(out), ExifValues(in));
             EXPECT_EQ(ValidationWarnings(out), ValidationWarnings(in));
         }},
        {"heif_xmp_into_heif", [](Metadata& t) { return HeifWithXmp(t, "in.heic"); }, "out.heic", {},
         {{"XMP-xmp:Rating", "4"}}, PixelCheck::kNear, nullptr, {}},
        {"avif_xmp_into_jpeg", [](Metadata& t) { return HeifWithXmp(t, "in.avif"); }, "out.jpg", {},
         {{"XMP-xmp:Rating", "4"}}, PixelCheck::kNear, nullptr, {}},
    };
    return cases;
}

// Joins the fixture's file helpers with googletest's parameter, so that GetParam() gives the row.
class MetadataTable : public Metadata, public ::testing::WithParamInterface<MetadataCase> {};

TEST_P(MetadataTable, BlockReachesTheOutputAndThePixelsAreAdjusted) {
    const MetadataCase& c = GetParam();
    const std::string in = c.input(*this);
    if (in.empty()) GTEST_SKIP() << "no encoder for the fixture";
    const std::string out = Path(c.output);
    std::vector<std::string> args = {in,           out, "--hue", std::to_string(kShift.hue), "--saturation",
                                     std::to_string(kShift.saturation), "--value", std::to_string(kShift.value)};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = RunHsvadjust(args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.warning == nullptr) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }

    std::vector<std::string> names;
    for (const auto& [name, value] : c.expected) names.push_back(name);
    if (!names.empty()) {
        const auto got = Tags(out, names);
        for (const auto& [name, value] : c.expected) EXPECT_EQ(got.at(name), value) << name;
    }

    // A grey input is adjusted as RGB.
    const Pixels before = ToPixels(VImage::new_from_file(in.c_str()).colourspace(VIPS_INTERPRETATION_sRGB));
    const Pixels after = ReadPixels(out);
    const Pixels exact = Adjusted(before, kShift);
    switch (c.pixels) {
        case PixelCheck::kExact:
            EXPECT_EQ(MeanDifference(after, exact), 0.0);
            break;
        case PixelCheck::kNear:
            EXPECT_LT(MeanDifference(after, exact), 6.0);
            EXPECT_GT(MeanDifference(after, before), 30.0);
            break;
        case PixelCheck::kTurned: {
            const Pixels turned = ToPixels(FromPixels(exact).rot90());
            EXPECT_EQ(MeanDifference(after, turned), 0.0);
            break;
        }
        case PixelCheck::kTurnedNear: {
            EXPECT_LT(MeanDifference(after, ToPixels(FromPixels(exact).rot90())), 6.0);
            EXPECT_GT(MeanDifference(after, ToPixels(FromPixels(before).rot90())), 30.0);
            break;
        }
    }
    if (c.more) c.more(*this, in, out);
}

// Standard output gets the whole file made in memory: the blocks are added to it there.
TEST_F(Metadata, BlocksAreAddedToAnOutputWrittenToStandardOutput) {
    const std::string tiff = Picture("in.tif");
    Tag(tiff, kCamera);
    const std::string jpeg = JpegWithThumbnail(*this);
    // The two inputs have different names in the same directory, and JpegWithThumbnail() also
    // leaves the thumb.jpg that is compared after the loop.
    const struct {
        std::string input, format;
    } cases[] = {{tiff, "tif"}, {jpeg, "jpg"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        // Both paths are "-", so there is no file name to take the output format from and --format
        // states it.
        const Result r = RunHsvadjust({"-", "-", "--format", c.format, "--hue", std::to_string(kShift.hue),
                                       "--saturation", std::to_string(kShift.saturation), "--value",
                                       std::to_string(kShift.value)},
                                      ReadFile(c.input));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = Path("out." + c.format);
        // exiftool and ReadPixels work on files here, so the captured output is saved first.
        WriteFile(out, r.out);
        const auto tags = Tags(out, {"EXIF:Artist", "EXIF:Make", "EXIF:DateTimeOriginal"});
        for (const auto& [name, value] : kCameraTags) EXPECT_EQ(tags.at(name), value) << name;
        // One limit serves both formats: 6 is what the lossy JPEG needs, and the TIFF is held to
        // the same.
        EXPECT_LT(MeanDifference(ReadPixels(out), Adjusted(ReadPixels(c.input), kShift)), 6.0);
    }
    // Reads the out.jpg left by the loop's second case. The thumbnail must differ clearly from the
    // old one, which shows that it is made anew for standard output too.
    const Pixels thumb = ReadPixels(ThumbnailOf(*this, Path("out.jpg")));
    EXPECT_GT(MeanDifference(thumb, ReadPixels(Path("thumb.jpg"))), 30.0);
}

// Standard output's file, made in memory, gets the MakerNote as a file by name does:
// the same bytes, every value kept.
TEST_F(Metadata, MakerNoteReachesAnOutputWrittenToStandardOutput) {
    const std::string in = NintendoJpeg(*this);
    Tag(in, "-InteropIndex=R98");
    const std::vector<std::string> shift = {"--hue", std::to_string(kShift.hue), "--saturation",
                                            std::to_string(kShift.saturation), "--value", std::to_string(kShift.value)};
    for (const char* format : {"webp", "tif", "jxl", "jp2"}) {
        SCOPED_TRACE(format);
        const std::string named = Path(std::string("named.") + format), piped = Path(std::string("piped.") + format);
        std::vector<std::string> byName = {in, named}, toPipe = {"-", "-", "--format", format};
        byName.insert(byName.end(), shift.begin(), shift.end());
        toPipe.insert(toPipe.end(), shift.begin(), shift.end());
        const Result r = RunHsvadjust(byName);
        ASSERT_EQ(r.status, 0) << r.err;
        const Result p = RunHsvadjust(toPipe, ReadFile(in));
        ASSERT_EQ(p.status, 0) << p.err;
        WriteFile(piped, p.out);
        EXPECT_TRUE(p.out == ReadFile(named)) << "standard output differs from the file";
        ExpectCameraExifKeptWithoutThumbnail(in, piped);
    }
}

// A BigTIFF, which this Exiv2 does not read, read from standard input as by its name:
// no warning either way, and its XMP (libvips' own reading) kept.
TEST_F(Metadata, ABigTiffOnStandardInputIsReadAsByItsName) {
    VImage image = Smooth(24, 16).copy();
    const std::string xmp = XmpPacket();
    vips_image_set_blob_copy(image.get_image(), VIPS_META_XMP_NAME, xmp.data(), xmp.size());
    image.write_to_file(Path("big.tif").c_str(), VImage::option()->set("bigtiff", true));
    ASSERT_EQ(ReadFile(Path("big.tif")).substr(0, 4), std::string("II+\0", 4));
    const std::vector<std::string> shift = {"--hue", std::to_string(kShift.hue), "--saturation",
                                            std::to_string(kShift.saturation), "--value", std::to_string(kShift.value)};
    for (const bool piped : {false, true}) {
        SCOPED_TRACE(piped ? "standard input" : "by name");
        std::vector<std::string> args = {piped ? "-" : Path("big.tif"), Path("out.tif")};
        args.insert(args.end(), shift.begin(), shift.end());
        const Result r = piped ? RunHsvadjust(args, ReadFile(Path("big.tif"))) : RunHsvadjust(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(Tags(Path("out.tif"), {"XMP-xmp:Rating"})["XMP-xmp:Rating"], "4");
        EXPECT_EQ(MeanDifference(ReadPixels(Path("out.tif")), Adjusted(ReadPixels(Path("big.tif")), kShift)), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, MetadataTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<MetadataCase>& info) { return info.param.name; });

// --- A TIFF whose pages differ in size: our own writer makes its output ---

// Each page its own size and picture, LZW-coded.
std::vector<Pixels> WritePagesTiff(const std::string& path, const std::vector<std::pair<int, int>>& sizes) {
    std::vector<TiffPage> pages;
    for (const auto& [width, height] : sizes)
        pages.push_back({width, height, COMPRESSION_LZW, PREDICTOR_NONE, 0, 72.0f, "", "", ToPixels(Smooth(width, height))});
    // The file must be written before the loop below moves the pictures out of the pages. They are
    // returned in page order as the unadjusted originals.
    WriteTiffPagesFixture(path, pages);
    std::vector<Pixels> pixels;
    for (auto& page : pages) pixels.push_back(std::move(page.pixels));
    return pixels;
}

// Every page of a TIFF as RGB, and whether its directory links an Exif directory.
struct TiffPageRead {
    Pixels pixels;
    bool hasExif;
};

std::vector<TiffPageRead> ReadPagesTiff(const std::string& path) {
    std::vector<TiffPageRead> pages;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tiff, nullptr) << path;
    if (tiff == nullptr) return pages;
    // TIFFOpen has already read the first directory, so the body runs before the first advance.
    // TIFFReadDirectory stops returning 1 at the end or on an error, so a damaged file yields
    // fewer pages, which the caller's size check catches.
    do {
        // libtiff stores this offset as 64 bits, so a smaller variable would be overrun.
        std::uint64_t exif = 0;
        const bool hasExif = TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exif) == 1;
        pages.push_back({TiffDirectoryRgb(tiff), hasExif});
    } while (TIFFReadDirectory(tiff) == 1);
    TIFFClose(tiff);
    return pages;
}

// The EXIF goes to the first page alone, the same into a file and to standard output;
// every page is still there, adjusted.
TEST_F(Metadata, ExifOfATiffWhosePagesDifferInSizeReachesTheFirstPage) {
    const std::string in = Path("pages.tif");
    // The sizes differ from page to page, so a page that is lost, repeated or out of order fails
    // the size checks. Tagging comes after, on the finished file.
    const std::vector<Pixels> pages = WritePagesTiff(in, {{24, 16}, {12, 8}, {18, 10}});
    Tag(in, kCamera + " " + kGps);
    const std::vector<std::string> shift = {"--hue", std::to_string(kShift.hue), "--saturation",
                                            std::to_string(kShift.saturation), "--value", std::to_string(kShift.value)};
    std::vector<std::string> args = {in, Path("out.tif")};
    args.insert(args.end(), shift.begin(), shift.end());
    const Result r = RunHsvadjust(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const std::vector<TiffPageRead> written = ReadPagesTiff(Path("out.tif"));
    // Fatal, because the loop indexes `written` by the page numbers of the input.
    ASSERT_EQ(written.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        EXPECT_EQ(written[i].pixels.width, pages[i].width);
        EXPECT_EQ(written[i].pixels.height, pages[i].height);
        // Compared byte for byte: both the input and the output are lossless.
        EXPECT_EQ(written[i].pixels.bytes, Adjusted(pages[i], kShift).bytes);
        EXPECT_EQ(written[i].hasExif, i == 0);
    }
    const auto expected = With(kCameraTags, kGpsTags);
    std::vector<std::string> names;
    for (const auto& [name, value] : expected) names.push_back(name);
    const auto got = Tags(Path("out.tif"), names);
    for (const auto& [name, value] : expected) EXPECT_EQ(got.at(name), value) << name;
    EXPECT_EQ(ValidationWarnings(Path("out.tif")), ValidationWarnings(in));

    std::vector<std::string> piped = {"-", "-", "--format", "tif"};
    piped.insert(piped.end(), shift.begin(), shift.end());
    // The same file goes in through standard input, and the result must match the file written
    // above to the byte, so the checks already made on that file hold for it too.
    const Result p = RunHsvadjust(piped, ReadFile(in));
    ASSERT_EQ(p.status, 0) << p.err;
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both binary files when they differ.
    EXPECT_TRUE(p.out == ReadFile(Path("out.tif"))) << "standard output differs from the file";
}

}  // namespace
