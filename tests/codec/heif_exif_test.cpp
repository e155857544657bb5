// The EXIF item of a HEIF found by its boxes (meta, iinf, iloc), its extent pointed at a
// block appended at the end, and nothing read or written outside a cut or hostile file.
#include "codec/common/heif_exif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using hsvadjust::HeifExifExtent;

// Writes the low `bytes` bytes of `value`, most significant first, and silently drops higher ones:
// Be(0x1234, 2) gives 12 34. With `bytes` 0 the result is empty, which is how Make leaves out a
// base offset of size 0.
std::string Be(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i));
    return out;
}
// The size counts its own 8 header bytes, so a 20-byte body gives 28.
std::string Box(const std::string& type, const std::string& body) { return Be(8 + body.size(), 4) + type + body; }
// One version byte and three zero flag bytes come first, so the body starts 12 bytes into the box.
// The patches in the lying-sizes test count from there.
std::string FullBox(const std::string& type, int version, const std::string& body) {
    return Box(type, Be(version, 1) + Be(0, 3) + body);
}

// The test's own writer of the boxes: an image item (1) and an EXIF item (2), whose one
// extent (`offsetSize`, `lengthSize` bytes wide) starts at `offset` in mdat.
struct File {
    int ilocVersion = 1;
    int offsetSize = 4, lengthSize = 4, baseSize = 0;
    // The EXIF item's extent count; the image item keeps one.
    int extents = 1;
    // The EXIF item's construction method, written only from iloc version 1 on, as version 0 has
    // no such field.
    int method = 0;
    int infeVersion = 2;
    std::string exifType = "Exif";

    std::string Make(std::uint64_t offset = 100, std::uint64_t length = 20) const {
        const std::string infe1 = FullBox("infe", infeVersion, Be(1, 2) + Be(0, 2) + "hvc1");
        const std::string infe2 = FullBox("infe", infeVersion, Be(2, 2) + Be(0, 2) + exifType);
        const std::string iinf = FullBox("iinf", 0, Be(2, 2) + infe1 + infe2);
        // The item count, and each item ID below, takes 2 bytes before iloc version 2 and 4 bytes
        // in it.
        std::string items = Be(2, ilocVersion < 2 ? 2 : 4);
        for (int id = 1; id <= 2; ++id) {
            items += Be(id, ilocVersion < 2 ? 2 : 4);
            if (ilocVersion > 0) items += Be(id == 2 ? method : 0, 2);
            // Data reference index, base offset, then extent count. The base is always zero, so
            // the extent's offset stays the absolute one whatever `baseSize` is.
            items += Be(0, 2) + Be(0, baseSize) + Be(id == 2 ? extents : 1, 2);
            for (int e = 0; e < (id == 2 ? extents : 1); ++e)
                items += Be(id == 2 ? offset : 50, offsetSize) + Be(id == 2 ? length : 10, lengthSize);
        }
        // Two widths share a byte, one in each half: 4-byte offsets and lengths give 0x44, and a
        // 4-byte base gives 0x40.
        const std::string iloc =
            FullBox("iloc", ilocVersion, Be(offsetSize << 4 | lengthSize, 1) + Be(baseSize << 4, 1) + items);
        const std::string meta = FullBox("meta", 0, FullBox("hdlr", 0, std::string(20, '\0')) + iinf + iloc);
        return Box("ftyp", "heic" + Be(0, 4) + "mif1heic") + meta + Box("mdat", std::string(64, 'x'));
    }
};

std::optional<HeifExifExtent> Find(const std::string& file) {
    return hsvadjust::FindHeifExifExtent(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
}
// The cast to unsigned keeps a byte of 0x80 or more from being sign-extended over the bytes
// already gathered. The range is not checked, so the caller must keep `at + bytes` within the
// file.
std::uint64_t ReadBe(const std::string& file, std::size_t at, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | static_cast<std::uint8_t>(file[at + i]);
    return v;
}

TEST(HeifExif, TheExifItemsExtentIsFoundInEveryLayoutOfIloc) {
    const struct {
        const char* name;
        int version, offsetSize, lengthSize, baseSize;
    } cases[] = {{"version 0", 0, 4, 4, 0}, {"version 1", 1, 4, 4, 0}, {"version 2", 2, 4, 4, 0},
                 {"8-byte fields and a base", 1, 8, 8, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        File f;
        f.ilocVersion = c.version;
        f.offsetSize = c.offsetSize;
        f.lengthSize = c.lengthSize;
        f.baseSize = c.baseSize;
        const std::string file = f.Make(123, 45);
        const auto extent = Find(file);
        ASSERT_TRUE(extent.has_value());
        // The extent holds the places and widths of the two fields, not their values, so the
        // values are read back through it.
        EXPECT_EQ(ReadBe(file, extent->offsetAt, extent->offsetSize), 123u);
        EXPECT_EQ(ReadBe(file, extent->lengthAt, extent->lengthSize), 45u);
    }
}

TEST(HeifExif, TheExtentPointsAtTheAppendedBlockAndNothingElseChanges) {
    std::string file = File{}.Make();
    const std::string before = file;
    const auto extent = Find(file);
    ASSERT_TRUE(extent.has_value());
    const Bytes exif = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8};
    std::uint64_t offset = 0, length = 0;
    // The box must know where it will stand to work out `offset`, so it is built with the file's
    // size before being appended.
    const std::string box = hsvadjust::HeifExifBox(exif, file.size(), offset, length);
    ASSERT_TRUE(hsvadjust::SetHeifExifExtent(reinterpret_cast<std::uint8_t*>(file.data()), *extent, offset, length));
    file += box;
    // The item's data is a 4-byte count (6, the length of "Exif\0\0"), then the 14 bytes of
    // `exif`: 18 in all. The literal is split after \x06 because the E would be read as another
    // hex digit, and the explicit length keeps the embedded zeros.
    EXPECT_EQ(file.compare(offset, length, std::string("\0\0\0\x06" "Exif\0\0MM\0*\0\0\0\x08", 18)), 0);
    EXPECT_EQ(length, 18u);
    EXPECT_EQ(file.compare(before.size() + 4, 4, "mdat"), 0);
    EXPECT_EQ(ReadBe(file, before.size(), 4), box.size());
    // Only the offset field and the length field right after it may differ.
    for (std::size_t i = 0; i < before.size(); ++i)
        if (i < extent->offsetAt || i >= extent->lengthAt + extent->lengthSize) {
            ASSERT_EQ(file[i], before[i]) << i;
        }
    // Without "Exif\0\0" (as PNG and HEIF hold it) the item's data is the same.
    const std::string bare = hsvadjust::HeifExifBox(Bytes(exif.begin() + 6, exif.end()), before.size(), offset, length);
    EXPECT_EQ(bare, box);
}

TEST(HeifExif, AFieldTooNarrowForTheNewPlaceIsLeftAsItWas) {
    std::string file = File{}.Make();
    const std::string before = file;
    const auto extent = Find(file);
    ASSERT_TRUE(extent.has_value());
    // 1 << 33 does not fit the 4-byte offset field though 10 fits the length, so a refusal must
    // leave neither field half updated.
    EXPECT_FALSE(hsvadjust::SetHeifExifExtent(reinterpret_cast<std::uint8_t*>(file.data()), *extent,
                                              std::uint64_t{1} << 33, 10));
    EXPECT_EQ(file, before);
}

TEST(HeifExif, AnItemThatIsNotOneExtentOfTheFileIsNotFound) {
    // Each file departs from the findable default in one setting only.
    File twoExtents, constructed, oldInfe, noExif;
    twoExtents.extents = 2;
    constructed.method = 1;  // from the idat box
    oldInfe.infeVersion = 1;  // no item type
    noExif.exifType = "mime";
    for (const File* f : {&twoExtents, &constructed, &oldInfe, &noExif}) EXPECT_FALSE(Find(f->Make()).has_value());
}

TEST(HeifExif, ACutFileIsReadOnlyWithinItsBytes) {
    const std::string file = File{}.Make();
    // A box's type stands 4 bytes after its start, hence the step back to the size field.
    const std::size_t meta = file.find("meta") - 4;
    const std::size_t metaEnd = meta + ReadBe(file, meta, 4);
    for (std::size_t cut = 0; cut < file.size(); ++cut) {
        // An exact copy of the prefix, so that a read past it is caught by the sanitizers.
        const Bytes prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
        const auto extent = hsvadjust::FindHeifExifExtent(prefix.data(), prefix.size());
        // Once meta is whole the extent is found, even with mdat cut or absent: nothing in mdat is
        // needed to locate the fields.
        EXPECT_EQ(extent.has_value(), cut >= metaEnd) << cut;
    }
}

TEST(HeifExif, LyingSizesAndCountsFindNothing) {
    const std::string good = File{}.Make();
    const std::size_t meta = good.find("meta") - 4, iinf = good.find("iinf") - 4, iloc = good.find("iloc") - 4;
    // Overwrites in place without changing the length, so the box positions found in `good` hold
    // for every case.
    const auto with = [&](std::size_t at, const std::string& bytes) {
        std::string f = good;
        f.replace(at, bytes.size(), bytes);
        return f;
    };
    // Offsets within iloc, version 1 with no base: version at 8, field widths at 12, item count at
    // 14, first item's ID at 16, method at 18, data reference at 20, extent count at 22. In iinf
    // the item count is at 12, and the entries stay behind it when it is zeroed. A size of 1 means
    // that a 64-bit size follows the type.
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"meta larger than the file", with(meta, Be(0xfffffff0, 4))},
        {"meta of a 64-bit size past the end", with(meta, Be(1, 4) + "meta" + Be(~0ull, 8))},
        {"meta smaller than its header", with(meta, Be(3, 4))},
        {"iinf larger than meta", with(iinf, Be(0x10000, 4))},
        {"iloc giving the first item more extents than it holds", with(iloc + 22, Be(0xffff, 2))},
        {"iloc of an unknown version", with(iloc + 8, Be(3, 1))},
        {"iloc fields 3 bytes wide", with(iloc + 12, Be(0x33, 1))},
        {"iinf counting no items", with(iinf + 12, Be(0, 2))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes(c.file.begin(), c.file.end());
        EXPECT_FALSE(hsvadjust::FindHeifExifExtent(bytes.data(), bytes.size()).has_value());
    }
}

}  // namespace
