/*
 * Pins down how xml_node finds, sets and removes children by name, and how their texts become
 * 32-bit and address-sized integers. Lookups ignore case and take the first match, and setters
 * write into that match without changing its stored name. A getter by name returns false when the
 * child is missing but throws when its text is malformed or out of range, while a node's own
 * getter returns false for bad text. Trees are built by hand and compared as one text through
 * ChildList, and failed reads are checked to leave their target as it was.
 */
#include <gtest/gtest.h>

#include "support/host_tree.h"

#include <limits>

#include "tree/xml_node.h"

namespace FilterSpace {
namespace {

TEST(Lookup, FirstMatchIgnoringCaseWins) {
    xml_node root(nullptr, u"", u"", u"");
    root.XmlSetChildValueByName(u"Width", u"1", false);
    // Added straight to the list, because the setter would find Width and overwrite it instead of
    // making a duplicate.
    root.children.emplace_back(std::make_unique<xml_node>(&root, u"WIDTH", u"", u"2"));

    xml_node* found = nullptr;
    ASSERT_TRUE(root.XmlGetChildByName(found, u"width"));
    EXPECT_EQ(found->value, u"1");
    EXPECT_TRUE(root.XmlIsChildExist(u"wIdTh"));
    EXPECT_EQ(root.XmlGetChildStringValueByName(u"WIDTH"), u"1");

    // The value changes on the first match only, and the node keeps its spelling Width although
    // the key was width.
    root.XmlSetChildValueByName(u"width", 7);
    EXPECT_EQ(testing::ChildList(root), u"Width=7;WIDTH=2;");

    // Removal takes one match per call, so the duplicate becomes the first match for the next one.
    root.XmlRemoveChildByName(u"width");
    EXPECT_EQ(testing::ChildList(root), u"WIDTH=2;");
    root.XmlRemoveChildByName(u"width");
    EXPECT_EQ(testing::ChildList(root), u"");
    root.XmlRemoveChildByName(u"width");  // nothing left: no effect
    EXPECT_FALSE(root.XmlIsChildExist(u"Width"));
}

TEST(Lookup, MissingChildLeavesTargetsUntouched) {
    xml_node root(nullptr, u"", u"", u"");
    // The start values are neither null nor zero, so a getter that cleared its target before
    // searching would be noticed below.
    xml_node* node = &root;
    std::u16string text = u"keep";
    std::int32_t number = 5;
    std::intptr_t address = 9;
    EXPECT_FALSE(root.XmlGetChildByName(node, u"x"));
    EXPECT_FALSE(root.XmlGetChildValueByName(u"x", text));
    EXPECT_FALSE(root.XmlGetChildValueByName(u"x", number));
    EXPECT_FALSE(root.XmlGetChildValueByName(u"x", address));
    EXPECT_EQ(node, &root);
    EXPECT_EQ(text, u"keep");
    EXPECT_EQ(number, 5);
    EXPECT_EQ(address, 9);
    // This getter has no success flag: a missing child and an empty value look the same to the
    // caller.
    EXPECT_EQ(root.XmlGetChildStringValueByName(u"x"), u"");
}

TEST(Lookup, GetChildByNameMayOverwriteTheVariableItWasReachedThrough) {
    xml_node root(nullptr, u"", u"", u"");
    root.XmlAddTag(u"A");
    root.children[0]->XmlAddTag(u"B");
    xml_node* node = root.children[0].get();
    // The pointer is both the object of the call and the reference that receives the result. The
    // search starts at A and must end with the pointer on B, whose parent is still A.
    ASSERT_TRUE(node->XmlGetChildByName(node, u"b"));
    EXPECT_EQ(node->name, u"B");
    EXPECT_EQ(node->parent, root.children[0].get());
}

TEST(Setters, KeepPreviousInsertsOnlyMissingKeys) {
    xml_node root(nullptr, u"", u"", u"");
    root.XmlAddTag(u"First");
    // The last argument set to true protects an existing value only; a missing key is still
    // inserted, at the end and with its parent set.
    root.XmlSetChildValueByName(u"Hue", 180, true);
    EXPECT_EQ(testing::ChildList(root), u"First=;Hue=180;");
    EXPECT_EQ(root.children[1]->parent, &root);

    xml_node other(nullptr, u"", u"", u"");
    // The stored name differs in case from the key, so keeping 75 also depends on the lookup
    // ignoring case. An exact comparison would add a second child Hue=180.
    other.children.emplace_back(std::make_unique<xml_node>(&other, u"HUE", u"", u"75"));
    other.XmlSetChildValueByName(u"Hue", 180, true);
    EXPECT_EQ(testing::ChildList(other), u"HUE=75;");
    other.XmlSetChildValueByName(u"Hue", 180, false);
    EXPECT_EQ(testing::ChildList(other), u"HUE=180;");
    other.XmlSetChildValueByName(u"hue", u"text", false);
    EXPECT_EQ(testing::ChildList(other), u"HUE=text;");
    other.XmlAddTag(u"Hue");  // never looks for an existing child
    EXPECT_EQ(testing::ChildList(other), u"HUE=text;Hue=;");
}

TEST(Setters, NodeValueAccessors) {
    xml_node n(nullptr, u"n", u"", u"");
    // Written as a subtraction because 2147483648 does not fit in a 32-bit int, so a plain
    // -2147483648 would be a wider type.
    const std::int32_t v = -2147483647 - 1;
    n.XmlSetIntValue(v);
    EXPECT_EQ(n.value, u"-2147483648");
    std::int32_t back = 0;
    EXPECT_TRUE(n.XmlGetIntValue(back));
    EXPECT_EQ(back, v);

    // An address with its top bit set is written as a negative number and read back whole.
    const auto high = static_cast<std::intptr_t>(0xFFFF800012345678ull);
    n.XmlSetIntPtrValue(high);
    // Worked: 2^64 - 0xFFFF800012345678 is 0x7FFFEDCBA988, which is 140737182935432, hence the
    // negative text.
    EXPECT_EQ(n.value, u"-140737182935432");
    std::intptr_t ip = 0;
    EXPECT_TRUE(n.XmlGetIntPtrValue(ip));
    EXPECT_EQ(ip, high);
    n.XmlSetIntPtrValue(0x7FFF12345678);
    EXPECT_EQ(n.value, u"140733498807928");
}

// One row of the table. The expected number counts only for Ok rows; the failing rows carry a 0
// that is not compared.
struct ParseCase {
    const char16_t* text;
    enum { Ok, Format, Overflow } outcome;
    std::int32_t expected;
};

class IntegerParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IntegerParsing, GettersAgree) {
    const ParseCase& c = GetParam();
    xml_node root(nullptr, u"", u"", u"");
    root.XmlSetChildValueByName(u"K", c.text, false);
    xml_node& child = *root.children[0];

    // No row expects 12345, so an untouched target can be told from a written one.
    std::int32_t own = 12345;
    std::int32_t byName = 12345;
    const bool ownOk = child.XmlGetIntValue(own);
    // The node's own getter answers false for both kinds of failure, while the getter by name
    // throws a different type for each. Callers that need to know why a text was refused must use
    // the latter.
    switch (c.outcome) {
        case ParseCase::Ok:
            EXPECT_TRUE(ownOk);
            EXPECT_EQ(own, c.expected);
            EXPECT_TRUE(root.XmlGetChildValueByName(u"k", byName));
            EXPECT_EQ(byName, c.expected);
            break;
        case ParseCase::Format:
            EXPECT_FALSE(ownOk);
            EXPECT_THROW(root.XmlGetChildValueByName(u"k", byName), tree_number_format_error);
            break;
        case ParseCase::Overflow:
            EXPECT_FALSE(ownOk);
            EXPECT_THROW(root.XmlGetChildValueByName(u"k", byName), tree_number_overflow_error);
            break;
    }
    // A failed read must leave the target alone on both paths, also when it ends in an exception.
    if (c.outcome != ParseCase::Ok) {
        EXPECT_EQ(own, 12345);
        EXPECT_EQ(byName, 12345);
    }
}

// Accepted texts may have white space around them, one sign and leading zeros; space inside, hex,
// decimals and separators are format errors. The limits are tested from both sides: 2147483647
// passes and 2147483648 overflows, -2147483648 passes and -2147483649 overflows. The row of nines
// exceeds 64 bits too and must still count as overflow, not as a format error.
INSTANTIATE_TEST_SUITE_P(
    Table, IntegerParsing,
    ::testing::Values(ParseCase{u"42", ParseCase::Ok, 42}, ParseCase{u"  42 ", ParseCase::Ok, 42},
                      ParseCase{u"\t\r\n42\v\f", ParseCase::Ok, 42}, ParseCase{u"+42", ParseCase::Ok, 42},
                      ParseCase{u"-0", ParseCase::Ok, 0}, ParseCase{u"0042", ParseCase::Ok, 42},
                      ParseCase{u"2147483647", ParseCase::Ok, 2147483647},
                      ParseCase{u"-2147483648", ParseCase::Ok, -2147483647 - 1},
                      ParseCase{u"0x2A", ParseCase::Format, 0}, ParseCase{u"4.2", ParseCase::Format, 0},
                      ParseCase{u"", ParseCase::Format, 0}, ParseCase{u"   ", ParseCase::Format, 0},
                      ParseCase{u"1,000", ParseCase::Format, 0}, ParseCase{u"- 1", ParseCase::Format, 0},
                      ParseCase{u"+", ParseCase::Format, 0}, ParseCase{u"4 2", ParseCase::Format, 0},
                      ParseCase{u"2147483648", ParseCase::Overflow, 0},
                      ParseCase{u"-2147483649", ParseCase::Overflow, 0},
                      ParseCase{u"99999999999999999999999", ParseCase::Overflow, 0}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return "case" + std::to_string(info.index); });

TEST(AddressParsing, SixtyFourBitRangeAndFailures) {
    xml_node root(nullptr, u"", u"", u"");
    root.XmlSetChildValueByName(u"A", u"-9223372036854775808", false);
    // One above the largest signed 64-bit value, 9223372036854775807.
    root.XmlSetChildValueByName(u"B", u"9223372036854775808", false);
    root.XmlSetChildValueByName(u"C", u"12ab", false);
    std::intptr_t a = 0;
    EXPECT_TRUE(root.XmlGetChildValueByName(u"A", a));
    EXPECT_EQ(a, std::numeric_limits<std::intptr_t>::min());
    EXPECT_THROW(root.XmlGetChildValueByName(u"B", a), tree_number_overflow_error);
    EXPECT_THROW(root.XmlGetChildValueByName(u"C", a), tree_number_format_error);
    // Still the number read from A, so neither exception came after a partial write.
    EXPECT_EQ(a, std::numeric_limits<std::intptr_t>::min());
}

TEST(Disposal, DisposeEmptiesChildrenAndKeepsTheNodeUsable) {
    xml_node root(nullptr, u"r", u"a", u"v");
    root.XmlAddTag(u"x");
    root.children[0]->XmlAddTag(u"y");
    // Dispose drops the whole subtree, x with its child y, but leaves the node's own name and
    // value, and new children can be added afterwards.
    root.Dispose();
    EXPECT_TRUE(root.children.empty());
    EXPECT_EQ(root.name, u"r");
    EXPECT_EQ(root.value, u"v");
    root.XmlAddTag(u"z");
    EXPECT_EQ(root.children.size(), 1u);
}

}  // namespace
}  // namespace FilterSpace
