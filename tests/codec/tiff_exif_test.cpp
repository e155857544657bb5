// The EXIF writer for finished TIFF files: entries reach the Exif and GPS directories in
// the forms libtiff's tables give them, rationals exactly as the block had them, in either
// byte order and in BigTIFF; the first directory gains only the texts it lacked; later
// pages and every strip stay; entries libtiff cannot take are left out, and a file it
// cannot open is left byte for byte as it was.
#include "codec/tiff/tiff_exif.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using hsvadjust::AddExifToTiff;
using hsvadjust::kExifNotWhole;
using hsvadjust::TiffExif;
using hsvadjust::TiffExifEntry;

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Two grey pages, 8x4 and 4x2, the first with a make of its own.
void WritePages(const std::string& path, const char* mode) {
    TIFF* tiff = TIFFOpen(path.c_str(), mode);
    ASSERT_NE(tiff, nullptr);
    for (const std::uint32_t width : {8u, 4u}) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, width / 2);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, width / 2);
        if (width == 8) TIFFSetField(tiff, TIFFTAG_MAKE, "OwnMake");
        const std::vector<std::uint8_t> pixels(width * width / 2, static_cast<std::uint8_t>(width * 10));
        ASSERT_EQ(TIFFWriteEncodedStrip(tiff, 0, const_cast<std::uint8_t*>(pixels.data()),
                                        static_cast<tmsize_t>(pixels.size())),
                  static_cast<tmsize_t>(pixels.size()));
        ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
    }
    TIFFClose(tiff);
}

TiffExifEntry Text(std::uint16_t tag, const std::string& text) { return {tag, TIFF_ASCII, text, {}, {}}; }
TiffExifEntry Numbers(std::uint16_t tag, std::uint16_t type, std::vector<double> numbers) {
    return {tag, type, "", std::move(numbers), {}};
}
TiffExifEntry Rationals(std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> values) {
    TiffExifEntry e{tag, TIFF_RATIONAL, "", {}, values};
    for (const auto& [n, d] : values) e.numbers.push_back(static_cast<double>(n) / d);
    return e;
}

TiffExif Sample() {
    TiffExif exif;
    exif.image = {Text(TIFFTAG_ARTIST, "Ann Example"), Text(TIFFTAG_MAKE, "BlockMake"),
                  // Not a descriptive text: never set from the block.
                  Numbers(TIFFTAG_IMAGEWIDTH, TIFF_LONG, {99})};
    exif.exif = {Text(EXIFTAG_DATETIMEORIGINAL, "2024:05:06 07:08:09"), Rationals(EXIFTAG_EXPOSURETIME, {{1, 200}}),
                 Numbers(EXIFTAG_ISOSPEEDRATINGS, TIFF_SHORT, {200}), {EXIFTAG_USERCOMMENT, TIFF_UNDEFINED,
                 std::string("ASCII\0\0\0hello", 13), {}, {}},
                 Numbers(0xbeef, TIFF_SHORT, {1}),                  // a tag libtiff does not know
                 Text(EXIFTAG_FLASH, "on"),                         // ASCII where a SHORT goes
                 Numbers(EXIFTAG_METERINGMODE, TIFF_SHORT, {70000})};  // out of a SHORT's range
    exif.gps = {Text(GPSTAG_LATITUDEREF, "N"), Rationals(GPSTAG_LATITUDE, {{51, 1}, {30, 1}, {617, 50}})};
    return exif;
}

// The test's own reader of one entry of a directory: its type, count and where its value is.
struct RawEntry {
    std::uint64_t type = 0, count = 0, at = 0;
};

struct RawTiff {
    std::string bytes;
    bool be() const { return bytes[0] == 'M'; }
    bool big() const { return Get(2, 2) == 43; }
    std::uint64_t Get(std::uint64_t at, int n) const {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= std::uint64_t{static_cast<unsigned char>(bytes.at(at + i))} << 8 * (be() ? n - 1 - i : i);
        return v;
    }
    std::uint64_t FirstDirectory() const { return big() ? Get(8, 8) : Get(4, 4); }
    RawEntry Find(std::uint64_t directory, std::uint16_t tag) const {
        const int countBytes = big() ? 8 : 2, entryBytes = big() ? 20 : 12, word = big() ? 8 : 4;
        const std::uint64_t count = Get(directory, countBytes);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t e = directory + countBytes + i * entryBytes;
            if (Get(e, 2) != tag) continue;
            RawEntry r{Get(e + 2, 2), Get(e + 4, word), e + 4 + word};
            const std::uint64_t size = r.count * (r.type == TIFF_RATIONAL ? 8 : r.type == TIFF_SHORT ? 2 : 1);
            if (size > static_cast<std::uint64_t>(word)) r.at = Get(r.at, word);
            return r;
        }
        return {};
    }
    std::pair<std::uint64_t, std::uint64_t> Rational(const RawEntry& e, int i) const {
        return {Get(e.at + 8 * i, 4), Get(e.at + 8 * i + 4, 4)};
    }
};

struct FileKind {
    const char* name;
    const char* mode;
};

void PrintTo(const FileKind& kind, std::ostream* os) { *os << kind.name; }

class TiffExifWriter : public ::testing::TestWithParam<FileKind> {
protected:
    // One file a test: ctest runs them side by side.
    std::string Path() const {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        return ::testing::TempDir() + "tiff_exif_" + name + ".tif";
    }
    std::string Add(const TiffExif& exif, bool wholeOnly = false) {
        const int fd = open(Path().c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        const std::string why = AddExifToTiff(fd, exif, wholeOnly);
        close(fd);
        return why;
    }
};

TEST_P(TiffExifWriter, EntriesReachTheirDirectoriesAndThePagesStay) {
    WritePages(Path(), GetParam().mode);
    const std::string before = ReadAll(Path());
    ASSERT_EQ(Add(Sample()), "");
    const RawTiff raw{ReadAll(Path())};
    // Appended: every byte before the end stays, the header's link aside.
    EXPECT_EQ(raw.bytes.substr(16, before.size() - 16), before.substr(16));

    TIFF* tiff = TIFFOpen(Path().c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tiff), 2);
    const char* text = nullptr;
    ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_ARTIST, &text), 1);
    EXPECT_STREQ(text, "Ann Example");
    ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_MAKE, &text), 1);
    EXPECT_STREQ(text, "OwnMake");
    std::uint32_t width = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    EXPECT_EQ(width, 8u);
    std::vector<std::uint8_t> row(8);
    ASSERT_EQ(TIFFReadScanline(tiff, row.data(), 0), 1);
    EXPECT_EQ(row, std::vector<std::uint8_t>(8, 80));
    std::uint64_t exifAt = 0, gpsAt = 0;
    ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exifAt), 1);
    ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_GPSIFD, &gpsAt), 1);
    ASSERT_EQ(TIFFSetDirectory(tiff, 1), 1);
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exifAt), 0) << "only the first page gets EXIF";

    ASSERT_EQ(TIFFReadEXIFDirectory(tiff, exifAt), 1);
    ASSERT_EQ(TIFFGetField(tiff, EXIFTAG_DATETIMEORIGINAL, &text), 1);
    EXPECT_STREQ(text, "2024:05:06 07:08:09");
    std::uint16_t count = 0;
    std::uint16_t* iso = nullptr;
    ASSERT_EQ(TIFFGetField(tiff, EXIFTAG_ISOSPEEDRATINGS, &count, &iso), 1);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(iso[0], 200);
    std::uint32_t bytes = 0;
    void* comment = nullptr;
    ASSERT_EQ(TIFFGetField(tiff, EXIFTAG_USERCOMMENT, &bytes, &comment), 1);
    EXPECT_EQ(std::string(static_cast<const char*>(comment), bytes), std::string("ASCII\0\0\0hello", 13));
    std::uint16_t flash = 0;
    EXPECT_EQ(TIFFGetField(tiff, EXIFTAG_FLASH, &flash), 0);
    EXPECT_EQ(TIFFGetField(tiff, EXIFTAG_METERINGMODE, &flash), 0);
    TIFFClose(tiff);

    const std::uint64_t exifRaw = raw.Find(raw.FirstDirectory(), TIFFTAG_EXIFIFD).at;
    const std::uint64_t gpsRaw = raw.Find(raw.FirstDirectory(), TIFFTAG_GPSIFD).at;
    EXPECT_EQ(raw.Get(exifRaw, raw.big() ? 8 : 4), exifAt);
    EXPECT_EQ(raw.Find(exifAt, 0xbeef).type, 0u);
    EXPECT_EQ(raw.Rational(raw.Find(exifAt, EXIFTAG_EXPOSURETIME), 0), std::make_pair(std::uint64_t{1}, std::uint64_t{200}));
    const RawEntry latitude = raw.Find(raw.Get(gpsRaw, raw.big() ? 8 : 4), GPSTAG_LATITUDE);
    ASSERT_EQ(latitude.count, 3u);
    EXPECT_EQ(raw.Rational(latitude, 2), std::make_pair(std::uint64_t{617}, std::uint64_t{50}));
}

// Whole or not at all: an entry that would be left out (each of the three kinds of the
// sample, or one the parser could not take) leaves the file as it was.
TEST_P(TiffExifWriter, WholeOnlyWritesEveryEntryOrNone) {
    WritePages(Path(), GetParam().mode);
    const std::string before = ReadAll(Path());
    TiffExif known = Sample();
    known.image.pop_back();
    known.exif.resize(4);
    // 4 to 6: the sample's Exif entries libtiff cannot take; 7: the first directory's
    // entry that is no descriptive text; 8: one the parser counted.
    for (const int dropped : {4, 5, 6, 7, 8}) {
        TiffExif exif = known;
        if (dropped < 7) exif.exif.push_back(Sample().exif[static_cast<std::size_t>(dropped)]);
        if (dropped == 7) exif.image.push_back(Sample().image.back());
        if (dropped == 8) exif.notTaken = 1;
        EXPECT_EQ(Add(exif, true), kExifNotWhole) << "entry " << dropped;
        EXPECT_EQ(ReadAll(Path()), before) << "entry " << dropped;
    }
    ASSERT_EQ(Add(known, true), "");
    TIFF* tiff = TIFFOpen(Path().c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    std::uint64_t exifAt = 0;
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_EXIFIFD, &exifAt), 1);
    TIFFClose(tiff);
}

TEST_P(TiffExifWriter, AFileLibtiffCannotOpenIsLeftAsItWas) {
    const std::string junk = std::string(GetParam().name) + ": not a TIFF at all, only some text";
    std::ofstream(Path(), std::ios::binary) << junk;
    EXPECT_NE(Add(Sample()), "");
    EXPECT_EQ(ReadAll(Path()), junk);
}

// A MakerNote that finds its values by offsets from the TIFF header moves with its note:
// a directory at its start (Canon's kind) or after a header of its own (Sony's); one
// that counts from itself (Olympus's second kind) keeps its bytes.
TEST_P(TiffExifWriter, MakerNoteOffsetsFromTheHeaderMoveWithTheNote) {
    const auto le16 = [](std::uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
    const auto le32 = [&](std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); };
    constexpr std::uint32_t kFrom = 400;  // where the note stood in the input's block
    const struct {
        const char* name;
        std::string header;
        bool absolute;
    } cases[] = {{"directory at its start", "", true},
                 {"after a maker's header", std::string("SONY DSC \0\0\0", 12), true},
                 {"offsets from the note", std::string("OLYMPUS\0II\3\0", 12), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto ifd = static_cast<std::uint32_t>(c.header.size());
        // One entry, 10 bytes of text after the directory.
        const std::uint32_t data = ifd + 2 + 12 + 4;
        const std::string note = c.header + le16(1) + le16(0x0006) + le16(2) + le32(10) +
                                 le32(c.absolute ? kFrom + data : data) + le32(0) + "Own text!" + '\0';
        WritePages(Path(), GetParam().mode);
        TiffExif exif;
        exif.exif = {Text(EXIFTAG_DATETIMEORIGINAL, "2024:05:06 07:08:09"),
                     {EXIFTAG_MAKERNOTE, TIFF_UNDEFINED, note, {}, {}}};
        exif.makerNoteOffset = kFrom;
        ASSERT_EQ(Add(exif), "");
        const RawTiff raw{ReadAll(Path())};
        const std::uint64_t exifAt = raw.Get(raw.Find(raw.FirstDirectory(), TIFFTAG_EXIFIFD).at, raw.big() ? 8 : 4);
        const RawEntry written = raw.Find(exifAt, EXIFTAG_MAKERNOTE);
        ASSERT_EQ(written.count, note.size());
        const std::string bytes = raw.bytes.substr(written.at, note.size());
        const std::uint32_t link = static_cast<std::uint8_t>(bytes[ifd + 10]) |
                                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[ifd + 11])) << 8 |
                                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[ifd + 12])) << 16 |
                                   static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[ifd + 13])) << 24;
        EXPECT_EQ(link, c.absolute ? written.at + data : data);
        // Every other byte of the note as it was.
        EXPECT_EQ(bytes.substr(0, ifd + 10) + bytes.substr(ifd + 14), note.substr(0, ifd + 10) + note.substr(ifd + 14));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TiffExifWriter,
                         ::testing::Values(FileKind{"little_endian", "w"}, FileKind{"big_endian", "wb"},
                                           FileKind{"bigtiff", "w8"}),
                         [](const ::testing::TestParamInfo<FileKind>& info) { return info.param.name; });

}  // namespace
