/*
 * Checks the conversions between UTF-16 and byte strings, which map one code unit to one byte
 * without any encoding. Widening keeps the value and narrowing drops the high byte, so only the
 * trip from narrow to wide and back is free of loss.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/text_conversion.h"

namespace FilterSpace {
namespace {

using namespace std::string_literals;

TEST(TextConversion, WideToNarrowKeepsTheLowByte) {
    struct Case {
        std::u16string wide;
        std::string narrow;
    };
    // U+0141 narrows to 0x41, and U+0100 to a zero byte inside the text. A surrogate pair is not
    // combined: each half gives its own low byte.
    for (const Case& c : {Case{u""s, ""s}, Case{u"Abc"s, "Abc"s}, Case{u"\u00E9"s, "\xE9"s}, Case{u"\u0141"s, "\x41"s},
                          Case{u"a\u0100b"s, "a\0b"s}, Case{u"\uFFFF\u0080"s, "\xFF\x80"s},
                          Case{u"\xD83D\xDE00"s, "\x3D\x00"s}}) {
        EXPECT_EQ(StringTostring(c.wide), c.narrow);

        auto buffer = StringToCharstring(c.wide);
        // The length comes from the source, plus one for the closing zero, since a zero byte may
        // also occur earlier.
        const std::vector<std::uint8_t> bytes(buffer.get(), buffer.get() + c.wide.size() + 1);
        std::vector<std::uint8_t> expected(c.narrow.begin(), c.narrow.end());
        expected.push_back(0);
        EXPECT_EQ(bytes, expected);
    }
}

TEST(TextConversion, NarrowToWideGivesTheCodeUnitOfTheSameValue) {
    struct Case {
        std::string narrow;
        std::u16string wide;
    };
    for (const Case& c : {Case{""s, u""s}, Case{"\x41"s, u"A"s}, Case{"\xE9"s, u"\u00E9"s}, Case{"\x80\xFF"s, u"\u0080\u00FF"s},
                          Case{"L\xE1ne\0x"s, u"L\u00E1ne\0x"s}}) {
        EXPECT_EQ(stringToString(c.narrow), c.wide);
    }
}

TEST(TextConversion, EveryNarrowTextSurvivesTheTripThroughWide) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::u16string wide = stringToString(all);
    ASSERT_EQ(wide.size(), 256u);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(wide[b], b);
    EXPECT_EQ(StringTostring(wide), all);
}

}  // namespace
}  // namespace FilterSpace
