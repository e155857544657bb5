// A JP2's EXIF box found among its top-level boxes (of every length form) and given a new
// payload, the other boxes' bytes as they were, and a file whose boxes do not add up left
// alone; an input's box of a type and prefix read through its bytes.
#include "codec/jp2k/jp2_exif.h"
#include "codec/common/top_boxes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

std::string Be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string Box(const std::string& type, const std::string& body) { return Be32(static_cast<std::uint32_t>(8 + body.size())) + type + body; }
// The same with the 64-bit length form.
std::string LongBox(const std::string& type, const std::string& body) {
    return Be32(1) + type + Be32(0) + Be32(static_cast<std::uint32_t>(16 + body.size())) + body;
}
const std::string kUuid = "JpgTiffExif->JP2";

std::string File(const std::string& exifBox, const std::string& codestream) {
    return Box("jP  ", "\r\n\x87\n") + Box("ftyp", "jp2 " + Be32(0) + "jp2 ") + Box("jp2h", Box("ihdr", "....")) +
           Box("uuid", std::string(16, 'x') + "another uuid") + exifBox + codestream;
}

TEST(Jp2Exif, BoxIsGivenTheBlockAndTheRestKept) {
    const std::string exif = "II*" + std::string(1, '\0') + "the block";
    const struct {
        const char* name;
        std::string box, codestream;
    } cases[] = {{"short length", Box("uuid", kUuid + "MM\0*old"), Box("jp2c", "code")},
                 {"64-bit length", LongBox("uuid", kUuid + "MM\0*old, longer than the new one"), Box("jp2c", "code")},
                 {"after it a box to the end", Box("uuid", kUuid + "old"), Be32(0) + "jp2c" + "code to the end"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = File(c.box, c.codestream);
        ASSERT_TRUE(hsvadjust::ReplaceJp2ExifBox(file, exif));
        EXPECT_EQ(file, File(Box("uuid", kUuid + exif), c.codestream));
    }
}

TEST(Jp2Exif, FileThatDoesNotAddUpIsLeftAsItWas) {
    const std::string good = File(Box("uuid", kUuid + "old"), Box("jp2c", "code"));
    std::string lying = good;
    lying.replace(good.find("jp2h") - 4, 4, Be32(0x7ffffff0));
    std::string tooShort = good;
    tooShort.replace(good.find("jp2h") - 4, 4, Be32(4));
    const struct {
        const char* name;
        std::string file;
    } cases[] = {{"no EXIF box", File("", Box("jp2c", "code"))},
                 {"an EXIF box cut short", good.substr(0, good.find(kUuid) + 8)},
                 {"a length past the end", lying},
                 {"a length shorter than its header", tooShort},
                 {"a 64-bit header cut", File("", Be32(1) + "jp2c" + Be32(0))},
                 {"a box of a UUID alone", File(Box("uuid", kUuid.substr(0, 10)), "")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = c.file;
        EXPECT_FALSE(hsvadjust::ReplaceJp2ExifBox(file, "II*"));
        EXPECT_EQ(file, c.file);
    }
}

}  // namespace

namespace {

std::optional<std::string> Read(const std::string& file, const char* type, const std::string& prefix,
                                std::uint64_t limit = 1000) {
    return hsvadjust::ReadTopLevelBox(
        hsvadjust::InputBytes::Memory(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()), type, prefix,
        limit);
}

// An input's EXIF box read through its bytes: the first box of the type whose payload has
// the prefix, in every length form; none past a box that does not add up or the limit.
TEST(TopLevelBoxes, FirstBoxOfTheTypeAndPrefixIsRead) {
    const std::string exifBox = Box("uuid", kUuid + "the block");
    const struct {
        const char* name;
        std::string file;
        std::optional<std::string> expected;
    } cases[] = {
        {"short length", File(exifBox, Box("jp2c", "code")), "the block"},
        {"64-bit length", File(LongBox("uuid", kUuid + "the block"), ""), "the block"},
        {"a box to the end", File("", Be32(0) + "uuid" + kUuid + "to the end"), "to the end"},
        {"none", File("", Box("jp2c", "code")), std::nullopt},
        {"after a box that runs past the end", Be32(0x7fffffff) + "jp2h" + exifBox, std::nullopt},
        {"cut short", File(exifBox, "").substr(0, File(exifBox, "").size() - 2), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read(c.file, "uuid", kUuid), c.expected);
    }
    EXPECT_EQ(Read(File(exifBox, ""), "uuid", kUuid, 8), std::nullopt) << "over the limit";
    const std::string payload("\0\0\0\0II*", 7);
    EXPECT_EQ(Read(Box("Exif", payload), "Exif", ""), payload) << "no prefix";
}

}  // namespace
