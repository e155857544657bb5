/*
 * Checks the binary form of a tree, written by XML_Tree_Marshal and read by the xml_node
 * constructor that takes bytes or by XML_Tree_DeMarshal. The form opens with P, the number of
 * bytes that follow it. Then comes the root: name, attributes and value, each a unit count with
 * its UTF-16 units, a child count, and the children laid out the same way, all little endian. Some
 * tests send trees through both directions; others build buffers with wrong sizes, lengths or
 * counts and check what the reader makes of them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "support/host_tree.h"
#include "tree/xml_node.h"

namespace FilterSpace {
namespace {

using testing::Marshal;

std::vector<std::uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> v;
    for (int b : list) v.push_back(static_cast<std::uint8_t>(b));
    return v;
}

// The cast to unsigned keeps the bit pattern, so negative numbers shift out as two's complement:
// -3 becomes FD FF FF FF.
void PutInt(std::vector<std::uint8_t>& out, std::int32_t v) {
    auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}

// The prefix counts UTF-16 units, not bytes: a text of one letter v gives 1, 0, 0, 0, 0x76, 0.
void PutText(std::vector<std::uint8_t>& out, std::u16string_view s) {
    PutInt(out, static_cast<std::int32_t>(s.size()));
    for (char16_t c : s) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
}

// Checks names, attributes, values, parents and child order of two trees.
void ExpectSameTree(const xml_node& a, const xml_node& b) {
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.attributes, b.attributes);
    EXPECT_EQ(a.value, b.value);
    // This has to be an ASSERT: it returns before the loop would index b by the child count of a.
    ASSERT_EQ(a.children.size(), b.children.size()) << "under node of size " << a.name.size();
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        EXPECT_EQ(b.children[i]->parent, &b);
        ExpectSameTree(*a.children[i], *b.children[i]);
    }
}

TEST(MarshalFormat, EmptyRootIsTwentyBytes) {
    xml_node root(nullptr, u"", u"", u"");
    EXPECT_EQ(root.DangerousGetSize(), 16);
    // Three text lengths and the child count, four bytes each and all zero, make P = 16 = 0x10;
    // with P itself that is 20 bytes.
    std::vector<std::uint8_t> expected(20, 0);
    expected[0] = 0x10;
    EXPECT_EQ(Marshal(root), expected);
}

TEST(MarshalFormat, WorkedExampleByteForByte) {
    // Worked: the root takes three zero lengths and the child count 1, 16 bytes. The child takes 4
    // + 6 for Hue, 4 for its empty attributes, 4 + 6 for 180 and 4 for its own child count, 28
    // bytes. 16 + 28 = 44 = 0x2C, the P in front.
    const auto expected = Bytes({0x2C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    1, 0, 0, 0,
                                 3,    0, 0, 0, 0x48, 0, 0x75, 0, 0x65, 0, 0, 0, 0, 0, 3, 0, 0, 0,
                                 0x31, 0, 0x38, 0, 0x30, 0, 0, 0, 0, 0});
    ASSERT_EQ(expected.size(), 48u);

    xml_node root(nullptr, u"", u"", u"");
    root.XmlSetChildValueByName(u"Hue", u"180", false);
    EXPECT_EQ(Marshal(root), expected);

    xml_node back(expected.data());
    EXPECT_EQ(back.parent, nullptr);
    ExpectSameTree(root, back);
}

TEST(MarshalFormat, RoundTripKeepsTextsOrderAndValuesBesideChildren) {
    xml_node root(nullptr, u"root", u"a=1 b=\"x\"", u"top value");
    root.XmlSetChildValueByName(u"Emoji", u"\U0001F600 and \U00010348", false);
    auto& both = *root.children.emplace_back(std::make_unique<xml_node>(&root, u"Both", u"", u"has value"));
    both.XmlSetChildValueByName(u"Inner", u"Lineáris szűrők", false);
    both.XmlSetChildValueByName(u"inner", u"second of the same name", false);  // matches Inner: overwrites
    both.XmlAddTag(u"INNER");  // a real second child of the same name
    both.children.back()->XmlAddTag(u"Deep");
    root.XmlAddTag(u"");  // empty name

    const auto bytes = Marshal(root);
    EXPECT_EQ(static_cast<std::int32_t>(bytes.size()) - 4, root.DangerousGetSize());
    xml_node back(bytes.data());
    ExpectSameTree(root, back);
    // Two units for the first character, five for the word with its spaces and two for the last
    // character.
    EXPECT_EQ(back.children[0]->value.size(), 9u);  // surrogate pairs count two units each
}

TEST(MarshalFormat, DeMarshalReplacesChildrenAndKeepsParent) {
    xml_node owner(nullptr, u"owner", u"", u"");
    owner.XmlAddTag(u"child");
    xml_node& target = *owner.children.back();
    target.XmlAddTag(u"old");

    xml_node source(nullptr, u"fresh", u"", u"v");
    source.XmlAddTag(u"new");
    const auto bytes = Marshal(source);
    // The bytes carry no parent, so the node stays where it hangs: its name turns from child into
    // fresh, and the child old gives way to new.
    target.XML_Tree_DeMarshal(bytes.data());
    EXPECT_EQ(target.parent, &owner);
    EXPECT_EQ(target.name, u"fresh");
    ASSERT_EQ(target.children.size(), 1u);
    EXPECT_EQ(target.children[0]->name, u"new");
}

TEST(MarshalFormat, NegativeCountsAndLengthsReadAsNothing) {
    std::vector<std::uint8_t> b;
    PutInt(b, 0);  // P, patched below
    // No units follow, since a negative length occupies only its own four bytes. The reader must
    // find the attribute length directly behind it, or the value v would be misread.
    PutInt(b, -3);  // name length
    PutInt(b, 0);
    PutText(b, u"v");
    PutInt(b, -1);  // child count
    std::int32_t p = static_cast<std::int32_t>(b.size()) - 4;
    // P leaves out its own four bytes. The copy uses the machine's byte order, which matches
    // PutInt only on a little-endian one.
    std::memcpy(b.data(), &p, 4);
    xml_node n(b.data());
    EXPECT_EQ(n.name, u"");
    EXPECT_EQ(n.value, u"v");
    EXPECT_TRUE(n.children.empty());
}

TEST(MarshalFormat, SizeBelowRootNameLengthEmptiesEveryText) {
    // P - 4 is less than Ln: name, attributes and value all read as empty.
    std::vector<std::uint8_t> b;
    // Worked: P - 4 is 4 and the name claims 8 units, so 4 < 8 refuses it. The content below
    // really takes 46 bytes.
    PutInt(b, 8);
    PutText(b, u"abcdefgh");
    PutText(b, u"attr");
    PutText(b, u"val");
    PutInt(b, 0);
    xml_node n(b.data());
    EXPECT_EQ(n.name, u"");
    EXPECT_EQ(n.attributes, u"");
    EXPECT_EQ(n.value, u"");
}

// A P that understates the content must never make the reader step past 4 + P bytes.
// The buffers are copied into exact-size heap blocks so that AddressSanitizer sees any
// read beyond them.
TEST(MarshalFormat, ReaderStaysInsideDeclaredSize) {
    xml_node tree(nullptr, u"", u"", u"");
    for (int i = 0; i < 5; ++i) {
        tree.XmlSetChildValueByName(u"Key" + DecimalText(i), u"some value text", false);
        tree.children.back()->XmlAddTag(u"Leaf");
    }
    const auto full = Marshal(tree);
    // Tries each declared size from 0 up to the full content, so the cut falls inside lengths,
    // texts and counts in turn.
    for (std::size_t p = 0; p + 4 <= full.size(); ++p) {
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[p + 4]);
        std::memcpy(exact.get(), full.data(), p + 4);
        const auto declared = static_cast<std::int32_t>(p);
        // The copied prefix still states the full size, so it is replaced by the size of the
        // shortened block.
        std::memcpy(exact.get(), &declared, 4);
        xml_node n(exact.get());
        // A cut may lose children but must not invent any; only the last, uncut step has to give
        // the whole tree.
        EXPECT_LE(n.children.size(), 5u);
        if (p + 4 == full.size()) ExpectSameTree(tree, n);
    }
}

TEST(MarshalFormat, HugeChildCountAddsOnlyWhatFits) {
    std::vector<std::uint8_t> b;
    PutInt(b, 0);
    PutText(b, u"");
    PutText(b, u"");
    PutText(b, u"");
    // Claims 2147483647 children while three follow, so reading has to end where the bytes end,
    // not at the count.
    PutInt(b, std::numeric_limits<std::int32_t>::max());
    for (int i = 0; i < 3; ++i) {
        PutText(b, u"C");
        PutText(b, u"");
        PutText(b, u"");
        PutInt(b, 0);
    }
    std::int32_t p = static_cast<std::int32_t>(b.size()) - 4;
    std::memcpy(b.data(), &p, 4);
    xml_node n(b.data());
    ASSERT_EQ(n.children.size(), 3u);
    for (auto& c : n.children) EXPECT_EQ(c->name, u"C");
}

TEST(MarshalFormat, TextThatTheCountAllowsButTheBytesDoNotReadsEmpty) {
    // After "abcd" the running count is 12, enough for a 10-unit text, yet only 4 bytes
    // of the declared 20 remain.
    std::vector<std::uint8_t> b;
    PutInt(b, 20);
    PutText(b, u"abcd");
    // Ten units would need 20 bytes. The next four bytes hold just two letters A, and the
    // attributes must come out empty rather than as a shortened text.
    PutInt(b, 10);
    PutInt(b, 0x00410041);
    ASSERT_EQ(b.size(), 24u);
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[b.size()]);
    std::memcpy(exact.get(), b.data(), b.size());
    xml_node n(exact.get());
    EXPECT_EQ(n.name, u"abcd");
    EXPECT_EQ(n.attributes, u"");
    EXPECT_EQ(n.value, u"");
    EXPECT_TRUE(n.children.empty());
}

TEST(MarshalFormat, DeepTreeNeitherOverflowsTheStackNorLeaks) {
    xml_node root(nullptr, u"", u"", u"");
    xml_node* cur = &root;
    // At 200000 levels, one stack frame per level could exhaust the stack. The test covers writing
    // and reading here, and also destruction, as both trees die at the end of the scope.
    for (int i = 0; i < 200000; ++i) {
        cur->XmlAddTag(u"n");
        cur = cur->children.back().get();
    }
    const auto bytes = Marshal(root);
    xml_node back(bytes.data());
    // Only the sizes are compared, because ExpectSameTree calls itself once per level and would
    // need a deep stack of its own.
    EXPECT_EQ(back.DangerousGetSize(), root.DangerousGetSize());
}

}  // namespace
}  // namespace FilterSpace
