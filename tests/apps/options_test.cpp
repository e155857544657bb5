// hsvadjust's command line as people type it: decimal numbers, one sentence per usage
// error, the last of a repeated option, --help, and settings files written by hand.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "run_hsvadjust.h"

namespace {

using namespace hsvadjust_testing;
// Adds no state or setup to HsvadjustTest; it only groups the tests below under the suite name
// Options.
class Options : public HsvadjustTest {};

// Builds the exact bytes expected of a saved settings file: tabs, CRLF line ends, no XML
// declaration, and numbers without leading zeros, since std::to_string drops them. The tests
// compare whole files, so a change to the saved layout has to be made here as well.
std::string Settings(int hue, int saturation, int value) {
    return "<Settings>\r\n\t<Hue>" + std::to_string(hue) + "</Hue>\r\n\t<Saturation>" + std::to_string(saturation) +
           "</Saturation>\r\n\t<Value>" + std::to_string(value) + "</Value>\r\n</Settings>\r\n";
}

// For failure traces only. Arguments are joined without quotes, so ' 5' shows up merely as an
// extra space.
std::string Line(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    return line;
}

// The parameters a run used, as --save-settings writes them.
TEST_F(Options, NumbersAreDecimalAndTheLastOfARepeatedOptionWins) {
    const std::string in = Save(RandomImage(5, 3, 7), "in.png");
    struct Case {
        std::vector<std::string> args;
        // The values expected after the run. Where a row leaves an option out, these are the
        // defaults: hue 180, saturation 500, value 500.
        int hue, saturation, value;
    };
    // The leading zeros tell decimal from octal: 010 must give 10 where octal would give 8, and
    // 090 is no octal number at all. The long run of zeros ending in 7 shows that the number
    // counts, not how many digits it has. The fourth row mixes the two spellings, so --value=2
    // must override an earlier --value 1.
    const std::vector<Case> cases = {
        {{"--hue", "010", "--saturation", "0500", "--value", "090"}, 10, 500, 90},
        {{"--hue=0360", "--saturation", "0000", "--value", "1000"}, 360, 0, 1000},
        {{"--hue", "00000000000000000000000000000000000007"}, 7, 500, 500},
        {{"--hue", "100", "--hue", "200", "--value", "1", "--value=2"}, 200, 500, 2},
        // Flags given twice, and a repeated value option beside them.
        {{"--strip", "--strip", "-q", "-q", "--quality", "5", "--quality", "95", "--saturation", "8"}, 180, 8, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Line(c.args));
        // Every run overwrites the same used.settings. No two rows expect the same three numbers,
        // so a file left by the previous row could not pass for this one.
        std::vector<std::string> args = {in, Path("out.jpg"), "-q", "--save-settings", Path("used.settings")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = RunHsvadjust(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadAll(Path("used.settings")), Settings(c.hue, c.saturation, c.value));
    }
    // The encoder sees the last --quality too.
    const std::string big = Save(RandomImage(32, 32, 3), "big.png");
    // 095 is again a number that octal would refuse, here as the last of two qualities.
    ASSERT_EQ(RunHsvadjust({big, Path("twice.jpg"), "--quality", "5", "--quality", "095"}).status, 0);
    ASSERT_EQ(RunHsvadjust({big, Path("last.jpg"), "--quality", "95"}).status, 0);
    ASSERT_EQ(RunHsvadjust({big, Path("first.jpg"), "--quality", "5"}).status, 0);
    EXPECT_EQ(ReadAll(Path("twice.jpg")), ReadAll(Path("last.jpg")));
    // Keeps the comparison above meaningful: if qualities 5 and 95 gave the same bytes, equality
    // would not show which one was used.
    EXPECT_NE(ReadAll(Path("twice.jpg")), ReadAll(Path("first.jpg")));
}

TEST_F(Options, EachUsageErrorIsOneSentenceAndWritesNothing) {
    const std::string in = Save(RandomImage(4, 4, 1), "in.png");
    const std::string out = Path("out.png");
    struct Case {
        std::vector<std::string> args;
        std::string sentence;
    };
    // Each sentence quotes the value as typed. -0 and +5 are refused for their sign although the
    // number is in range, 361 is one past the limit, and the long row of nines does not fit in 64
    // bits. In the row with 100 and then 1e2, the valid first value does not hide the bad last
    // one. An empty value, as in --hue=, is reported like a missing one.
    const std::vector<Case> cases = {
        {{"--hue", "12.5"}, "--hue takes a whole number from 0 to 360, not '12.5'"},
        {{"--hue", "abc"}, "--hue takes a whole number from 0 to 360, not 'abc'"},
        {{"--hue", "0x10"}, "--hue takes a whole number from 0 to 360, not '0x10'"},
        {{"--hue", "-0"}, "--hue takes a whole number from 0 to 360, not '-0'"},
        {{"--hue", "+5"}, "--hue takes a whole number from 0 to 360, not '+5'"},
        {{"--hue", " 5"}, "--hue takes a whole number from 0 to 360, not ' 5'"},
        {{"--hue", "361"}, "--hue takes a whole number from 0 to 360, not '361'"},
        {{"--hue", "99999999999999999999999"}, "--hue takes a whole number from 0 to 360, not '99999999999999999999999'"},
        {{"--hue", "100", "--hue", "1e2"}, "--hue takes a whole number from 0 to 360, not '1e2'"},
        {{"--saturation", "1001"}, "--saturation takes a whole number from 0 to 1000, not '1001'"},
        {{"--value", "ten"}, "--value takes a whole number from 0 to 1000, not 'ten'"},
        {{"--quality", "101"}, "--quality takes a whole number from 0 to 100, not '101'"},
        {{"--compression", "10"}, "--compression takes a whole number from 0 to 9, not '10'"},
        {{"--compression", "09.0"}, "--compression takes a whole number from 0 to 9, not '09.0'"},
        {{"--max-pixels", "0"}, "--max-pixels takes a whole number of 1 or more, not '0'"},
        {{"--max-pixels", "000"}, "--max-pixels takes a whole number of 1 or more, not '000'"},
        {{"--max-pixels", "1e6"}, "--max-pixels takes a whole number of 1 or more, not '1e6'"},
        {{"--max-pixels", "-1"}, "--max-pixels takes a whole number of 1 or more, not '-1'"},
        {{"--fail-on", "most"}, "--fail-on takes none, truncated, error or warning, not 'most'"},
        {{"--hue"}, "--hue needs a value"},
        {{"--hue="}, "--hue needs a value"},
        {{"--strip=maybe"}, "--strip takes no value"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"-x"}, "unknown option -x"},
    };
    // Taken once, after the input is saved, so that in.png is not counted as a change. It is not
    // refreshed between rows, so a stray file from one row also fails the rows after it.
    const auto before = Files();
    for (const auto& c : cases) {
        SCOPED_TRACE(Line(c.args));
        // Input and output are both given, which leaves the row's own option as the only thing to
        // complain about.
        std::vector<std::string> args = {in, out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = RunHsvadjust(args);
        EXPECT_EQ(r.status, 2);
        // The whole of stderr is compared, so a second sentence or a repeated hint fails too.
        EXPECT_EQ(r.err, "hsvadjust: " + c.sentence + " (see --help)\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Files(), before);
    }
    // The usage errors found after the options are read point at --help the same way.
    const Result r = RunHsvadjust({in});
    // An input alone, with neither an output nor --out-dir. Only the prefix, the ending and a
    // single hint are checked here, not the wording.
    EXPECT_EQ(r.status, 2);
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(r.err.rfind("hsvadjust: ", 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(" (see --help)\n")) << r.err;
    EXPECT_EQ(r.err.find("(see --help) (see --help)"), std::string::npos) << r.err;
}

TEST_F(Options, HelpShowsTheFormsAndPlainValueNames) {
    const Result r = RunHsvadjust({"--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The space after each value name pins the whole word: '--value N ' would not match a longer
    // name beginning with N. The second loop searches the entire help text, case-sensitively, so a
    // description that uses the word 'files' or an opening brace fails it.
    for (const std::string shown :
         {"Usage: hsvadjust [OPTIONS] INPUT OUTPUT\n", "  or:  hsvadjust [OPTIONS] --out-dir DIR INPUT...\n",
          "  or:  hsvadjust --info", "OUTPUT is replaced", "  --hue DEGREES ", "  --saturation N ", "  --value N ",
          "  --quality N ", "  --compression N ", "  --max-pixels N ", "  --fail-on LEVEL ", "  --out-dir DIR ",
          "  --format EXT ", "  --mask FILE ", "  --plugin PATH ", "Exit status:"})
        EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
    // CLI11's type notation and our own positional's name.
    for (const std::string noise : {"INT", "TEXT", "POSITIVE", "{", " in [", "files", "Positionals", "README"})
        EXPECT_EQ(r.out.find(noise), std::string::npos) << noise << "\n" << r.out;
}

// Settings files as people and XML tools write them.
TEST_F(Options, SettingsFilesMayHoldCommentsAndADeclaration) {
    const std::string in = Save(RandomImage(3, 3, 2), "in.png");
    struct Case {
        std::string text;
        int hue, saturation, value;
    };
    // Numbers inside comments must not count: the second row keeps hue 180 and value 500 despite
    // the commented 1 and 0, and reads 010 as 10. The third starts with a UTF-8 byte order mark
    // and splits a number around a comment, so 7 and 0 join to 70.
    const std::vector<Case> cases = {
        {"<!-- warm -->\n<Settings><Hue>200</Hue></Settings>\n", 200, 500, 500},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a <Hue>1</Hue> inside -->\n<Settings>\n"
         "\t<!-- <Value>0</Value> -->\n\t<Saturation>010</Saturation>\n</Settings>\n",
         180, 10, 500},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><Settings><Value>7<!-- no -->0</Value><!---->"
         "<Hue>3</Hue></Settings><!-- after -->",
         3, 500, 70},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the run reads it. Binary mode keeps the bytes as written in the row.
        std::ofstream(Path("hand.settings"), std::ios::binary) << c.text;
        const Result r = RunHsvadjust({in, Path("out.png"), "-q", "--settings", Path("hand.settings"), "--save-settings",
                                       Path("used.settings")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadAll(Path("used.settings")), Settings(c.hue, c.saturation, c.value));
    }
    // The comment is never closed, so it swallows the closing Settings tag as well.
    std::ofstream(Path("open.settings"), std::ios::binary) << "<Settings><!-- <Hue>3</Hue></Settings>\n";
    const Result r = RunHsvadjust({in, Path("never.png"), "--settings", Path("open.settings")});
    // The command line itself is valid here, so the status is 1 rather than the 2 of a usage
    // error, and the message names the file instead of pointing at --help.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hsvadjust: " + Path("open.settings") + ": not a settings file (a comment that does not end)\n");
}

}  // namespace
