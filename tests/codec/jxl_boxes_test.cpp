// EXIF and XMP put in a JPEG XL container: the boxes, read back by the test's own box
// walker, are the signature, the file type, the new blocks and the codestream whole; a
// container keeps its other boxes and loses its old blocks; what is no JPEG XL, or whose
// boxes overrun the file, is left alone.
#include "codec/jxl/jxl_boxes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using hsvadjust::JxlWithMetadata;
using Boxes = std::vector<std::pair<std::string, std::string>>;  // type, payload

std::string Be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Box(const std::string& type, const std::string& payload) {
    return Be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}

// The boxes of a container after its signature; nullopt when they do not add up.
std::optional<Boxes> ReadBoxes(const std::string& file) {
    if (file.compare(0, 12, Box("JXL ", "\x0d\x0a\x87\x0a")) != 0) return std::nullopt;
    Boxes boxes;
    for (std::size_t at = 12; at < file.size();) {
        if (file.size() - at < 8) return std::nullopt;
        const auto* p = reinterpret_cast<const std::uint8_t*>(file.data() + at);
        std::uint64_t size = std::uint64_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3], head = 8;
        if (size == 0) size = file.size() - at;
        if (size < head || size > file.size() - at) return std::nullopt;
        boxes.emplace_back(file.substr(at + 4, 4), file.substr(at + head, size - head));
        at += size;
    }
    return boxes;
}

const std::string kCodestream = std::string("\xff\x0a", 2) + std::string(40, '\x5a');
const std::string kExif("II*\0\x08\0\0\0tiff-structure", 22);
const std::string kXmp = "<x:xmpmeta/>";
const std::string kFileType = std::string("jxl \0\0\0\0jxl ", 12);

TEST(JxlBoxes, ABareCodestreamIsPutInAContainerWithTheBlocksFirst) {
    struct Case {
        const char* name;
        std::string exif, xmp;
        Boxes expected;
    };
    const std::string exifPayload = std::string(4, '\0') + kExif;  // the TIFF header's offset, 0
    const std::vector<Case> cases = {
        {"both", kExif, kXmp, {{"ftyp", kFileType}, {"Exif", exifPayload}, {"xml ", kXmp}, {"jxlc", kCodestream}}},
        {"exif only", kExif, "", {{"ftyp", kFileType}, {"Exif", exifPayload}, {"jxlc", kCodestream}}},
        {"xmp only", "", kXmp, {{"ftyp", kFileType}, {"xml ", kXmp}, {"jxlc", kCodestream}}},
    };
    for (const auto& c : cases) {
        const auto out = JxlWithMetadata(kCodestream, c.exif, c.xmp);
        ASSERT_TRUE(out) << c.name;
        EXPECT_EQ(ReadBoxes(*out), c.expected) << c.name;
    }
}

TEST(JxlBoxes, AContainerKeepsItsBoxesAndLosesItsOldBlocks) {
    const std::string signature = Box("JXL ", "\x0d\x0a\x87\x0a");
    const std::string container = signature + Box("ftyp", kFileType) + Box("jxll", "\x0a") +
                                  Box("Exif", std::string(4, '\0') + "old") + Box("jxlp", "part one") +
                                  Box("xml ", "<old/>") + Be32(0) + "jxlp" + "last part, to the end";
    const auto out = JxlWithMetadata(container, kExif, kXmp);
    ASSERT_TRUE(out);
    const Boxes expected = {{"ftyp", kFileType},
                            {"jxll", "\x0a"},
                            {"Exif", std::string(4, '\0') + kExif},
                            {"xml ", kXmp},
                            {"jxlp", "part one"},
                            {"jxlp", "last part, to the end"}};
    EXPECT_EQ(ReadBoxes(*out), expected);
}

TEST(JxlBoxes, WhatIsNoJpegXlOrOverrunsTheFileIsLeftAlone) {
    const std::string signature = Box("JXL ", "\x0d\x0a\x87\x0a");
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"a PNG", "\x89PNG\r\n\x1a\n"},
        {"half a signature", signature.substr(0, 6)},
        {"a box longer than the file", signature + Be32(400) + "jxlc" + "short"},
        {"a box shorter than its head", signature + Be32(4) + "jxlc"},
        {"a cut box head", signature + Be32(20)},
    };
    for (const auto& [name, file] : cases) EXPECT_FALSE(JxlWithMetadata(file, kExif, kXmp)) << name;
}

}  // namespace
