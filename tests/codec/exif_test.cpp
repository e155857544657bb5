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
