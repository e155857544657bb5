// A WebP's EXIF chunk read, replaced and taken out: the RIFF size and the extended
// header's flag kept true, every other chunk's bytes as they were, and a file whose
// chunks do not add up left alone.
#include "codec/webp/webp_exif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

std::string Le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string Chunk(const std::string& type, const std::string& data) {
    return type + Le32(static_cast<std::uint32_t>(data.size())) + data + std::string(data.size() & 1, '\0');
}
std::string Riff(const std::string& chunks) { return "RIFF" + Le32(static_cast<std::uint32_t>(chunks.size() + 4)) + "WEBP" + chunks; }

// VP8X with the EXIF flag, a picture, an EXIF chunk of `exif` and an XMP chunk after it.
std::string File(const std::string& exif) {
    return Riff(Chunk("VP8X", std::string("\x08\0\0\0", 4) + std::string(6, '\0')) + Chunk("VP8 ", "pixels") +
                Chunk("EXIF", exif) + Chunk("XMP ", "<x/>"));
}

TEST(WebpExif, ChunkIsReplacedAndTheRestKept) {
    const std::string before = "Exif\0\0II*\0" + std::string(8, 'a');
    const struct {
        const char* name;
        std::string exif;
    } cases[] = {{"same length", std::string(before.size(), 'b')},
                 {"longer", "II*" + std::string(1, '\0') + std::string(40, 'c')},
                 {"shorter, odd: padded", "II*" + std::string(1, '\0') + "d"},
                 {"empty", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = File(before);
        ASSERT_EQ(hsvadjust::WebpExifData(file), before);
        ASSERT_TRUE(hsvadjust::ReplaceWebpExifChunk(file, c.exif));
        EXPECT_EQ(file, File(c.exif));
        EXPECT_EQ(hsvadjust::WebpExifData(file), c.exif);
    }
}

TEST(WebpExif, ChunkIsDroppedAndItsFlagCleared) {
    std::string file = File("II*");
    ASSERT_TRUE(hsvadjust::DropWebpExifChunk(file));
    EXPECT_EQ(file, Riff(Chunk("VP8X", std::string(10, '\0')) + Chunk("VP8 ", "pixels") + Chunk("XMP ", "<x/>")));
    EXPECT_EQ(hsvadjust::WebpExifData(file), std::nullopt);
}

// Nothing to replace, or chunks that run past the file's end (a length cut, a lying
// length, a header cut): unchanged, and nothing read outside the string.
TEST(WebpExif, FileThatDoesNotAddUpIsLeftAsItWas) {
    const std::string good = File("II*");
    std::string lying = good;
    lying.replace(good.find("EXIF") + 4, 4, Le32(0xfffffff0u));
    const struct {
        const char* name;
        std::string file;
    } cases[] = {{"no EXIF chunk", Riff(Chunk("VP8 ", "pixels"))},
                 {"not RIFF", "RIFX" + good.substr(4)},
                 {"not WebP", good.substr(0, 8) + "WAVE" + good.substr(12)},
                 {"a length past the end", lying},
                 {"cut in a chunk", good.substr(0, good.size() - 3)},
                 {"cut in a header", good.substr(0, good.find("EXIF") + 5)},
                 {"shorter than a RIFF header", good.substr(0, 10)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = c.file;
        EXPECT_FALSE(hsvadjust::ReplaceWebpExifChunk(file, "II*"));
        EXPECT_EQ(file, c.file);
        EXPECT_EQ(hsvadjust::WebpExifData(file), std::nullopt);
        if (std::string(c.name) != "no EXIF chunk") {
            EXPECT_FALSE(hsvadjust::DropWebpExifChunk(file));
            EXPECT_EQ(file, c.file);
        }
    }
}

}  // namespace
