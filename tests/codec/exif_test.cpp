// The EXIF helpers: where the TIFF structure starts, whether a block is one, and the
// orientation set in place in IFD0, in either byte order, with or without "Exif\0\0" in
// front, and never a byte read or written outside a short or hostile block.
#include "codec/common/exif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;  // a SHORT value in the first two bytes of the field
};

// The test's own writer of a TIFF header and IFD0, independent of the code under test.
struct Block {
    bool little = true;
    bool exifPrefix = false;
    std::vector<Entry> entries;
    std::optional<std::uint32_t> ifdOffset;  // 8 (right after the header) unless given

    Bytes Make() const {
        Bytes b;
        auto put16 = [&](std::uint32_t v) {
            const std::uint8_t lo = static_cast<std::uint8_t>(v), hi = static_cast<std::uint8_t>(v >> 8);
            b.push_back(little ? lo : hi);
            b.push_back(little ? hi : lo);
        };
        auto put32 = [&](std::uint32_t v) {
            if (little) {
                put16(v & 0xffff);
                put16(v >> 16);
            } else {
                put16(v >> 16);
                put16(v & 0xffff);
            }
        };
        // Byte by byte: GCC 12 warns of overflow, wrongly, on an insert of a list here.
        if (exifPrefix)
            for (const char c : {'E', 'x', 'i', 'f', '\0', '\0'}) b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(little ? 'I' : 'M');
        b.push_back(little ? 'I' : 'M');
        put16(42);
        put32(ifdOffset.value_or(8));
        put16(static_cast<std::uint32_t>(entries.size()));
        for (const Entry& e : entries) {
            put16(e.tag);
            put16(e.type);
            put32(e.count);
            if (e.type == 3) {
                put16(e.value);
                put16(0);
            } else {
                put32(e.value);
            }
        }
        put32(0);  // no next IFD
        return b;
    }
};

// The SHORT value of IFD0's entry `index`, read as the test's writer laid it out.
int ShortValue(const Bytes& b, const Block& block, std::size_t index) {
    const std::size_t at = (block.exifPrefix ? 6 : 0) + 8 + 2 + 12 * index + 8;
    return block.little ? b[at] | b[at + 1] << 8 : b[at] << 8 | b[at + 1];
}

constexpr Entry kWidth{0x0100, 4, 1, 4000};
constexpr Entry kMake{0x010f, 2, 4, 0x41424300};
constexpr Entry kOrientation{0x0112, 3, 1, 1};
constexpr Entry kOrientationAsLong{0x0112, 4, 1, 1};

struct Case {
    const char* name;
    Block block;
    std::size_t cutTo;  // 0: the whole block
    int orientation;
    bool expected;
    int orientationEntry;  // index of the entry that must now hold `orientation`; -1: the block is unchanged
};

const Case kCases[] = {
    {"little-endian, the only entry", {true, false, {kOrientation}, std::nullopt}, 0, 6, true, 0},
    {"big-endian, the only entry", {false, false, {kOrientation}, std::nullopt}, 0, 6, true, 0},
    {"little-endian after others, Exif prefix", {true, true, {kWidth, kMake, kOrientation}, std::nullopt}, 0, 8, true, 2},
    {"big-endian after others, Exif prefix", {false, true, {kWidth, kMake, kOrientation}, std::nullopt}, 0, 3, true, 2},
    {"back to 1", {false, false, {kWidth, kOrientation}, std::nullopt}, 0, 1, true, 1},
    {"no entry, orientation 6", {true, false, {kWidth, kMake}, std::nullopt}, 0, 6, false, -1},
    {"no entry, orientation 1 needs none", {false, true, {kWidth, kMake}, std::nullopt}, 0, 1, true, -1},
    {"an entry of the wrong type is no entry", {true, false, {kOrientationAsLong}, std::nullopt}, 0, 6, false, -1},
    {"empty directory, orientation 1", {true, false, {}, std::nullopt}, 0, 1, true, -1},
    {"cut inside the entry", {true, false, {kWidth, kOrientation}, std::nullopt}, 8 + 2 + 12 + 6, 6, false, -1},
    {"cut inside an entry before, orientation 1", {false, false, {kWidth, kOrientation}, std::nullopt}, 8 + 2 + 5, 1, false, -1},
    {"cut before the entry count", {true, true, {kOrientation}, std::nullopt}, 6 + 9, 6, false, -1},
    {"cut inside the header", {false, false, {kOrientation}, std::nullopt}, 7, 1, false, -1},
    {"IFD beyond the block", {true, false, {kOrientation}, 4000}, 0, 6, false, -1},
    {"IFD offset at the top of 32 bits", {false, false, {kOrientation}, 0xffffffffu}, 0, 1, false, -1},
    {"IFD offset wrapping past 32 bits", {true, false, {kOrientation}, 0xfffffffeu}, 0, 6, false, -1},
};

TEST(ExifOrientation, SetInPlaceOnlyWhereIfd0HasTheEntry) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes block = c.block.Make();
        if (c.cutTo > 0) block.resize(c.cutTo);
        const Bytes before = block;
        EXPECT_EQ(hsvadjust::SetExifOrientation(block, c.orientation), c.expected);
        ASSERT_EQ(block.size(), before.size());
        if (c.orientationEntry < 0) {
            EXPECT_EQ(block, before);
            continue;
        }
        EXPECT_EQ(ShortValue(block, c.block, static_cast<std::size_t>(c.orientationEntry)), c.orientation);
        // Nothing but the value's two bytes changes.
        std::size_t changed = 0;
        for (std::size_t i = 0; i < block.size(); ++i) changed += block[i] != before[i];
        EXPECT_LE(changed, 2u);
    }
}

TEST(ExifOrientation, TiffStructureAfterAnOptionalExifPrefix) {
    const Bytes tiffLe = Block{true, false, {}, std::nullopt}.Make(), tiffBe = Block{false, true, {}, std::nullopt}.Make();
    struct Shape {
        const char* name;
        Bytes bytes;
        std::size_t offset;
        bool tiff;
    };
    const Shape shapes[] = {
        {"little-endian TIFF", tiffLe, 0, true},
        {"big-endian TIFF after Exif", tiffBe, 6, true},
        {"header of 8 bytes exactly", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0}, 0, true},
        {"header cut to 7 bytes", Bytes{'M', 'M', 0, 42, 0, 0, 0}, 0, false},
        {"Exif and nothing else", Bytes{'E', 'x', 'i', 'f', 0, 0}, 6, false},
        {"Exif without its NULs", Bytes{'E', 'x', 'i', 'f', 'I', 'I', 42, 0, 8, 0, 0, 0}, 0, false},
        {"mixed byte order marks", Bytes{'I', 'M', 42, 0, 8, 0, 0, 0}, 0, false},
        {"wrong magic number", Bytes{'M', 'M', 42, 0, 0, 0, 0, 8}, 0, false},
        {"empty", Bytes{}, 0, false},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(hsvadjust::ExifTiffOffset(s.bytes), s.offset);
        EXPECT_EQ(hsvadjust::IsTiffStructured(s.bytes), s.tiff);
    }
}

}  // namespace

namespace {

// A little-endian block: IFD0 with one entry at 8, IFD1 at 26 with the thumbnail's
// offset and length (LONGs), the thumbnail's `length` bytes of 0xAA at `at` (56 unless
// given), then `tail` bytes of 0x55.
Bytes WithThumbnail(std::uint32_t length = 10, std::size_t tail = 0, std::uint32_t at = 56) {
    Bytes b;
    auto put16 = [&](std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto put32 = [&](std::uint32_t v) {
        put16(v & 0xffff);
        put16(v >> 16);
    };
    auto entry = [&](std::uint16_t tag, std::uint32_t value) {
        put16(tag);
        put16(4);
        put32(1);
        put32(value);
    };
    b.push_back('I');
    b.push_back('I');
    put16(42);
    put32(8);
    put16(1);
    entry(0x0100, 4000);
    put32(26);  // IFD1
    put16(2);
    entry(0x0201, at);
    entry(0x0202, length);
    put32(0);
    b.resize(std::max<std::size_t>(b.size(), at + length), 0);
    std::fill_n(b.begin() + at, length, std::uint8_t{0xAA});
    b.insert(b.end(), tail, std::uint8_t{0x55});
    return b;
}

std::uint32_t Long(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
constexpr std::size_t kOffsetValue = 26 + 2 + 8, kLengthValue = 26 + 2 + 12 + 8;

TEST(ExifThumbnail, ReplacedInItsPlaceOrAtTheEndAndNothingElseMoves) {
    struct Case {
        const char* name;
        std::uint32_t newLength;
        std::size_t tail;
        std::size_t maxSize;
        bool replaced;
        std::size_t at;    // where the new one must lie
        std::size_t size;  // the block's size after
    };
    const Case cases[] = {
        {"smaller: in place, the rest zeroed", 4, 0, 1000, true, 56, 66},
        {"larger, ending the block: in place, the block grows", 20, 0, 1000, true, 56, 76},
        {"larger, with bytes after it: at the end, on an even offset", 20, 3, 1000, true, 70, 90},
        {"larger than the block may grow", 20, 0, 70, false, 56, 66},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block = WithThumbnail(10, c.tail);
        const Bytes before = block;
        ASSERT_TRUE(hsvadjust::FindExifThumbnail(block));
        const std::string jpeg(c.newLength, '\xBB');
        EXPECT_EQ(hsvadjust::ReplaceExifThumbnail(block, jpeg, c.maxSize), c.replaced);
        EXPECT_EQ(block.size(), c.size);
        if (!c.replaced) {
            EXPECT_EQ(block, before);
            continue;
        }
        const auto place = hsvadjust::FindExifThumbnail(block);
        ASSERT_TRUE(place);
        EXPECT_EQ(place->at, c.at);
        EXPECT_EQ(place->length, c.newLength);
        EXPECT_EQ(Long(block, kOffsetValue), c.at);
        EXPECT_EQ(Long(block, kLengthValue), c.newLength);
        for (std::size_t i = 0; i < block.size(); ++i) {
            SCOPED_TRACE(i);
            if (i >= c.at && i < c.at + c.newLength) {
                EXPECT_EQ(block[i], 0xBB);
            } else if (i >= kOffsetValue && i < kOffsetValue + 4) {
            } else if (i >= kLengthValue && i < kLengthValue + 4) {
            } else if (i >= 56 && i < 66) {
                EXPECT_EQ(block[i], 0);  // the old thumbnail's bytes
            } else if (i < before.size()) {
                EXPECT_EQ(block[i], before[i]);
            }
        }
    }
}

TEST(ExifThumbnail, RemovedByUnlinkingIfd1) {
    for (const std::size_t tail : {std::size_t{0}, std::size_t{4}}) {
        SCOPED_TRACE(tail);
        Bytes block = WithThumbnail(10, tail);
        const Bytes before = block;
        hsvadjust::RemoveExifThumbnail(block);
        EXPECT_FALSE(hsvadjust::FindExifThumbnail(block));
        EXPECT_EQ(Long(block, 8 + 2 + 12), 0u);  // IFD0's link to IFD1
        EXPECT_EQ(block.size(), tail == 0 ? 56u : before.size());
        for (std::size_t i = 0; i < block.size(); ++i)
            if (i < 22 || (i >= 26 && i < 56) || i >= 66) EXPECT_EQ(block[i], before[i]) << i;
    }
}

// A thumbnail said to lie over its own directory, and every cut of a good block: nothing
// is read or written outside the block (AddressSanitizer watches), and a replacement that
// would zero the entries it must change is refused.
TEST(ExifThumbnail, HostileAndCutBlocksAreLeftAlone) {
    Bytes over = WithThumbnail(30, 0, 26);
    const Bytes before = over;
    EXPECT_FALSE(hsvadjust::ReplaceExifThumbnail(over, std::string(40, '\xBB'), 1000));
    EXPECT_FALSE(hsvadjust::ReplaceExifThumbnail(over, std::string(4, '\xBB'), 1000));
    EXPECT_EQ(over, before);

    const Bytes whole = WithThumbnail(10, 3);
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        const bool inside = cut >= 66;
        EXPECT_EQ(hsvadjust::FindExifThumbnail(part).has_value(), inside);
        Bytes replaced = part;
        EXPECT_EQ(hsvadjust::ReplaceExifThumbnail(replaced, std::string(4, '\xBB'), 1000), inside);
        Bytes removed = part;
        hsvadjust::RemoveExifThumbnail(removed);
        EXPECT_FALSE(hsvadjust::FindExifThumbnail(removed));
        Bytes sized = part;
        hsvadjust::SetExifPixelDimensions(sized, 10, 20);
        EXPECT_EQ(sized, part);  // no Exif directory here
        EXPECT_FALSE(hsvadjust::ExifPixelDimensions(part));
    }
}

}  // namespace

// The MakerNote's place, as a writer that moves it must know it: the Exif directory's
// entry (here IFD0 names itself as the Exif directory, to keep the block small), its
// value outside the entry and inside the block.
TEST(ExifMakerNote, FoundWhereItsEntrySaysAndInsideTheBlock) {
    const struct {
        const char* name;
        bool little, prefix;
        Entry note;
        std::size_t after;  // bytes after IFD0
        std::optional<hsvadjust::ExifMakerNotePlace> expected;
    } cases[] = {
        {"little-endian", true, false, {0x927c, 7, 10, 38}, 10, hsvadjust::ExifMakerNotePlace{38, false}},
        {"big-endian", false, false, {0x927c, 7, 10, 38}, 10, hsvadjust::ExifMakerNotePlace{38, true}},
        {"after Exif\\0\\0", true, true, {0x927c, 7, 10, 38}, 10, hsvadjust::ExifMakerNotePlace{38, false}},
        {"in its entry", true, false, {0x927c, 7, 4, 0}, 0, std::nullopt},
        {"not UNDEFINED", true, false, {0x927c, 2, 10, 38}, 10, std::nullopt},
        {"past the block's end", true, false, {0x927c, 7, 10, 38}, 9, std::nullopt},
        {"an offset past 4 GiB", true, false, {0x927c, 7, 10, 0xfffffffau}, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Block block{c.little, c.prefix, {{0x8769, 4, 1, 8}, c.note}, std::nullopt};
        Bytes b = block.Make();
        b.resize(b.size() + c.after, 0);
        const auto found = hsvadjust::FindExifMakerNote(b);
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (!found) continue;
        EXPECT_EQ(found->offset, c.expected->offset);
        EXPECT_EQ(found->bigEndian, c.expected->bigEndian);
    }
    // No Exif directory: no MakerNote.
    EXPECT_EQ(hsvadjust::FindExifMakerNote(Block{true, false, {{0x927c, 7, 10, 26}}, std::nullopt}.Make()), std::nullopt);
}

// A camera's IPTC copy in IFD0: the bytes its entry points at, never past the block.
TEST(ExifIfd0Bytes, TheValueOutsideTheEntryAndInsideTheBlock) {
    const struct {
        const char* name;
        Entry entry;
        std::size_t after;  // bytes after IFD0, the value among them
        std::string expected;
    } cases[] = {
        {"three LONGs", {0x83bb, 4, 3, 26}, 12, "abcdefghijkl"},
        {"in its entry", {0x83bb, 4, 1, 0}, 12, ""},
        {"past the block's end", {0x83bb, 4, 3, 26}, 11, ""},
        {"a type no TIFF has", {0x83bb, 99, 3, 26}, 12, ""},
        {"another tag", {0x83bc, 4, 3, 26}, 12, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = Block{true, false, {c.entry}, std::nullopt}.Make();
        for (std::size_t i = 0; i < c.after; ++i) b.push_back(static_cast<std::uint8_t>('a' + i));
        EXPECT_EQ(hsvadjust::ExifIfd0Bytes(b, 0x83bb), c.expected);
    }
}

TEST(ExifOrientation, ReadFromIfd0AsASingleShort) {
    const struct {
        const char* name;
        std::vector<Entry> entries;
        bool little;
        std::optional<int> expected;
    } cases[] = {{"little-endian", {kWidth, {0x0112, 3, 1, 6}}, true, 6},
                 {"big-endian", {kMake, {0x0112, 3, 1, 8}}, false, 8},
                 {"none", {kWidth, kMake}, true, std::nullopt},
                 {"a LONG", {kOrientationAsLong}, true, std::nullopt},
                 {"two values", {{0x0112, 3, 2, 6}}, true, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hsvadjust::ExifOrientation(Block{c.little, false, c.entries, std::nullopt}.Make()), c.expected);
    }
    EXPECT_EQ(hsvadjust::ExifOrientation(Bytes{'I', 'I', 42, 0}), std::nullopt) << "cut short";
}
