/*
 * Checks the conversion between UTF-16 and UTF-8 and the text streams that work in UTF-16 code
 * units. Broken input must turn into replacement characters without losing the valid text around
 * it. The file test writes, flushes and reads the same path, so it covers the conversion in both
 * directions.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/text_stream.h"
#include "platform/utf8.h"

namespace FilterSpace {
namespace {

TEST(Utf8, RoundTripsEveryPlaneAndReplacesWhatIsBroken) {
    const std::u16string text = u"A\u00e1\u0171\u20ac\U0001F600z";
    const std::string utf8 = Utf16ToUtf8(text);
    EXPECT_EQ(utf8, "A\xc3\xa1\xc5\xb1\xe2\x82\xac\xf0\x9f\x98\x80z");
    EXPECT_EQ(Utf8ToUtf16(utf8), text);

    struct Case {
        std::string bytes;
        std::u16string want;
    };
    const Case broken[] = {
        {"\xc3", u"\ufffd"},              // truncated sequence
        {"\xc0\xaf", u"\ufffd\ufffd"},    // overlong form
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},  // an encoded surrogate
        {"a\xffz", u"a\ufffdz"},          // a byte no sequence starts with
    };
    for (const Case& c : broken) EXPECT_EQ(Utf8ToUtf16(c.bytes), c.want) << c.bytes.size() << " bytes";
    // A high surrogate without its partner has no UTF-8 form, so U+FFFD is written as three bytes.
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}

TEST(TextStreams, ReaderPeeksAndReadsCodeUnitsThenEnds) {
    text_reader reader(u"a\U0001F600");
    EXPECT_EQ(reader.Peek(), u'a');
    EXPECT_EQ(reader.Read(), u'a');
    // U+1F600 lies above U+FFFF and comes out as two units, 0xD83D and 0xDE00.
    EXPECT_EQ(reader.Read(), 0xD83D);
    EXPECT_EQ(reader.Read(), 0xDE00);
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.Peek(), -1);
    EXPECT_EQ(reader.Read(), -1);
}

TEST(TextStreams, WriterToFileIsUtf8AndReadsBack) {
    const std::string path = ::testing::TempDir() + "text_stream_test.txt";
    {
        // The inner scope destroys the writer before the file is opened for reading.
        text_writer writer(path);
        writer.Write(u"\u0171");
        writer.WriteLine(u"x");
        ASSERT_TRUE(writer.Flush());
    }
    // Binary mode keeps the "\r\n" from being translated on platforms that do so.
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "\xc5\xb1x\r\n");

    text_reader reader = text_reader::FromFile(path);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(reader.Read(), 0x0171);
    std::remove(path.c_str());

    EXPECT_FALSE(text_reader::FromFile(path + ".missing").ok());
    // A path that cannot be opened shows up in the result of Flush; the write before it gives no
    // sign.
    text_writer nowhere(::testing::TempDir() + "no-such-folder/x.txt");
    nowhere.Write(u"x");
    EXPECT_FALSE(nowhere.Flush());
}

TEST(TextStreams, WriterToStringAppends) {
    std::u16string target = u">";
    text_writer writer(target);
    writer.Write(u"a");
    writer.WriteLine();
    EXPECT_EQ(target, u">a\r\n");
}

}  // namespace
}  // namespace FilterSpace
