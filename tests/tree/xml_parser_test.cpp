/*
 * Checks the text form of a tree: write_xmltree_into_file turns nodes into tab-indented tags with
 * CR LF line ends, read_xml_into_xmlsubtree adds what it reads below a given node, and
 * interpret_tag splits one tag into kind, name and attributes. Write and Read wrap the first two
 * around streams in memory, so a tree can go to text and back in one expression. The reader is
 * lenient: any closing name will do, split values are joined and layout characters are dropped,
 * but an empty tag throws xml_format_error. Several tests fix cases where written text does not
 * read back as the same tree.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/text_stream.h"
#include "platform/utf8.h"
#include "tree/xml_node.h"
#include "tree/xml_parser.h"

namespace FilterSpace {
namespace {

// The value comes before the attributes, the reverse of the xml_node constructor. The returned
// reference is the new child, so calls can be nested to build deeper levels, and it survives later
// additions because the list holds pointers to nodes.
xml_node& Add(xml_node& parent, std::u16string name, std::u16string value = u"", std::u16string attrs = u"") {
    return *parent.children.emplace_back(
        std::make_unique<xml_node>(&parent, std::move(name), std::move(attrs), std::move(value)));
}

std::u16string Write(const xml_node& node, const std::u16string& tabs = u"") {
    std::u16string text;
    text_writer writer(text);
    xml_parser::write_xmltree_into_file(&writer, &node, tabs);
    return text;
}

// Reads `text` into a fresh node with empty texts and returns it.
std::unique_ptr<xml_node> Read(const std::u16string& text) {
    auto top = std::make_unique<xml_node>(nullptr, u"", u"", u"");
    text_reader reader(text);
    xml_parser::read_xml_into_xmlsubtree(&reader, top.get());
    return top;
}

void ExpectSameTree(const xml_node& a, const xml_node& b) {
    // Compared as UTF-8 so that a failure shows readable text.
    EXPECT_EQ(Utf16ToUtf8(a.name), Utf16ToUtf8(b.name));
    EXPECT_EQ(Utf16ToUtf8(a.attributes), Utf16ToUtf8(b.attributes));
    EXPECT_EQ(Utf16ToUtf8(a.value), Utf16ToUtf8(b.value));
    // Stops this level before the loop would index b by the child count of a.
    ASSERT_EQ(a.children.size(), b.children.size()) << Utf16ToUtf8(a.name);
    for (std::size_t i = 0; i < a.children.size(); ++i) {
        EXPECT_EQ(b.children[i]->parent, &b);
        ExpectSameTree(*a.children[i], *b.children[i]);
    }
}

std::unique_ptr<xml_node> ExampleTree() {
    auto image = std::make_unique<xml_node>(nullptr, u"InputImage0", u"", u"");
    Add(*image, u"Width", u"640");
    Add(*image, u"Height", u"480");
    // The inner call returns the new ChannelsBitAllocation node, and the outer one hangs Channel0
    // below it, which gives the example its third level.
    Add(Add(*image, u"ChannelsBitAllocation"), u"Channel0", u"8");
    return image;
}

TEST(TextFormWrite, ExampleGivesTabIndentedLinesEndedByCrLf) {
    // A node without children stays on one line. A node with children puts its closing tag on a
    // line of its own, at the same indent as its opening tag.
    EXPECT_EQ(Write(*ExampleTree()),
              u"<InputImage0>\r\n"
              u"\t<Width>640</Width>\r\n"
              u"\t<Height>480</Height>\r\n"
              u"\t<ChannelsBitAllocation>\r\n"
              u"\t\t<Channel0>8</Channel0>\r\n"
              u"\t</ChannelsBitAllocation>\r\n"
              u"</InputImage0>\r\n");
}

TEST(TextFormWrite, AttributesFollowOneSpaceAndValueComesBeforeChildren) {
    xml_node node(nullptr, u"Node", u"a=\"1\" b", u"text");
    Add(node, u"Leaf", u"v", u"x");
    // The tabs argument is the indent of the top node, and the child gets one tab more. The line
    // break comes after the value, so the text sits directly behind the opening tag.
    EXPECT_EQ(Write(node, u"\t"), u"\t<Node a=\"1\" b>text\r\n\t\t<Leaf x>v</Leaf>\r\n\t</Node>\r\n");
}

TEST(TextFormWrite, MissingStreamOrNodeWritesNothing) {
    std::u16string text;
    text_writer writer(text);
    xml_parser::write_xmltree_into_file(&writer, nullptr, u"");
    xml_node node(nullptr, u"A", u"", u"");
    xml_parser::write_xmltree_into_file(nullptr, &node, u"");
    EXPECT_TRUE(text.empty());
}

// A tree read from outside is as deep as its text is long, and the reader and the tree
// take no stack per level; neither may the writer. On a thread with a small stack, a
// writer that recursed would overflow it long before this chain's end.
TEST(TextFormWrite, DeepTreeTakesNoStackPerLevel) {
    // On the 128 KiB stack set below, 4000 levels leave about 32 bytes for each, less than a
    // recursive call would need.
    constexpr int kDepth = 4000;
    xml_node top(nullptr, u"n", u"", u"");
    xml_node* at = &top;
    for (int d = 1; d < kDepth; ++d) at = &Add(*at, u"n");

    std::u16string expected;
    // Levels 0 to 3998 each open on a line of their own, level 3999 is the leaf that opens and
    // closes on one line, and the closing tags then run back from 3998 to 0.
    for (int d = 0; d + 1 < kDepth; ++d) expected += std::u16string(d, u'\t') + u"<n>\r\n";
    expected += std::u16string(kDepth - 1, u'\t') + u"<n></n>\r\n";
    for (int d = kDepth - 2; d >= 0; --d) expected += std::u16string(d, u'\t') + u"</n>\r\n";

    // Carries the tree into the thread and the text out of it, through the single pointer that a
    // pthread start function receives.
    struct Job {
        const xml_node* tree;
        std::u16string text;
    } job{&top, {}};
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 128 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* p) -> void* {
                      auto* j = static_cast<Job*>(p);
                      j->text = Write(*j->tree);
                      return nullptr;
                  },
                  &job),
              0);
    // Nothing may leave the function between creating the thread and this join: the thread writes
    // into job, which lives on this stack, and the text is complete only afterwards.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(job.text.size(), expected.size());
    EXPECT_TRUE(job.text == expected);  // not printed: megabytes of tabs

    auto back = Read(job.text);
    int depth = 0;
    // Counted in a loop, as recursion would need stack for each level. The node returned by Read
    // sits above the chain, so the number of steps down to the leaf is kDepth itself.
    for (const xml_node* n = back.get(); !n->children.empty(); n = n->children.front().get()) ++depth;
    EXPECT_EQ(depth, kDepth);
}

TEST(TextFormRead, ExampleReadsBackAsOneNewChild) {
    auto example = ExampleTree();
    auto top = Read(Write(*example));
    // The line breaks and tabs between the tags must leave nothing in the reader's own node.
    EXPECT_TRUE(top->name.empty() && top->value.empty());
    ASSERT_EQ(top->children.size(), 1u);
    ExpectSameTree(*example, *top->children[0]);
}

TEST(TextFormRead, AppendsAfterExistingChildrenAndClearsNothing) {
    xml_node top(nullptr, u"Top", u"at", u"keep");
    Add(top, u"Old", u"1");
    text_reader reader(u"<New>2</New>");
    xml_parser::read_xml_into_xmlsubtree(&reader, &top);
    ASSERT_EQ(top.children.size(), 2u);
    EXPECT_EQ(top.children[0]->name, u"Old");
    EXPECT_EQ(top.children[1]->name, u"New");
    EXPECT_EQ(top.children[1]->value, u"2");
    EXPECT_EQ(top.value, u"keep");
}

// Texts within the round-trip conditions: names without spaces, breaks, brackets or
// end markers; attributes without breaks or ">"; values without "<", tabs, breaks or "\n".
TEST(TextFormRead, RoundTripKeepsEveryTextWithinTheConditions) {
    auto root = std::make_unique<xml_node>(nullptr, u"Root", u"version=\"1\"  two  spaces", u"  padded value  ");
    Add(*root, u"Empty");
    Add(*root, u"Unicode\u00e1\u0171", u"\U0001F600 and \u0151", u"k=\u00e9");
    auto& mid = Add(*root, u"Mid", u"before children", u"");
    // A question mark inside a name is kept, and in a value the characters > / ? are plain text.
    Add(mid, u"x?y", u"a > b / c ? d");
    Add(Add(mid, u"Deep"), u"Deeper", u"back\\slash");
    // A value of one space must not be trimmed away, and attributes may begin with a question
    // mark.
    Add(*root, u"Last", u" ", u"?mark");

    auto top = Read(Write(*root));
    ASSERT_EQ(top->children.size(), 1u);
    ExpectSameTree(*root, *top->children[0]);
}

TEST(TextFormRead, LineFeedIsDroppedAndBackslashNBecomesLineFeed) {
    // The value holds a real line feed after "one", a backslash and an n after "two", and a single
    // backslash at the end. On the way back the line feed is lost, the pair turns into a line feed
    // and the single backslash stays, so such values change in a round trip.
    xml_node node(nullptr, u"V", u"", u"one\ntwo\\nthree\\");
    auto top = Read(Write(node));
    ASSERT_EQ(top->children.size(), 1u);
    EXPECT_EQ(top->children[0]->value, u"onetwo\nthree\\");
}

TEST(TextFormRead, DeclarationTagIsAKindZeroChild) {
    auto top = Read(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Settings>\r\n\t<Hue>90</Hue>\r\n</Settings>\r\n");
    // The declaration is complete in itself, so Settings becomes its sibling and not its child.
    ASSERT_EQ(top->children.size(), 2u);
    EXPECT_EQ(top->children[0]->name, u"xml");
    EXPECT_EQ(top->children[0]->attributes, u"version=\"1.0\" encoding=\"utf-8\"");
    EXPECT_TRUE(top->children[0]->children.empty());
    EXPECT_EQ(top->children[1]->name, u"Settings");
    ASSERT_EQ(top->children[1]->children.size(), 1u);
    EXPECT_EQ(top->children[1]->children[0]->value, u"90");
}

TEST(TextFormRead, InterpretTagTable) {
    struct Case {
        std::u16string tag;
        // 1 opens a node, 2 closes the current one, and 0 is a node complete in one tag.
        int kind;
        std::u16string name, attributes;
    };
    const Case cases[] = {
        {u"<Hue>", 1, u"Hue", u""},
        {u"Hue>", 1, u"Hue", u""},  // every tag after the first comes without "<"
        {u"/Hue>", 2, u"Hue", u""},
        {u"/Hue/>", 0, u"Hue", u""},  // the end marker wins over the closing one
        {u"Leaf/>", 0, u"Leaf", u""},
        {u"<?xml a=\"1\"?>", 0, u"xml", u"a=\"1\""},
        {u"  lead  a b>", 1, u"lead", u" a b"},
        {u"  lead>", 1, u"  lead", u""},  // no space after the name: leading spaces stay
        {u"Hue", 1, u"Hue", u""},         // the stream ended before ">"
        {u"\t<Top>", 1, u"\t<Top", u""},
        {u"<?" u"?>", 0, u"", u""},
    };
    for (const auto& c : cases) {
        // Starting from stale text shows that both results are overwritten, even where they end up
        // empty.
        std::u16string name = u"stale", attributes = u"stale";
        EXPECT_EQ(xml_parser::interpret_tag(c.tag, name, attributes), c.kind) << Utf16ToUtf8(c.tag);
        EXPECT_EQ(name, c.name) << Utf16ToUtf8(c.tag);
        EXPECT_EQ(attributes, c.attributes) << Utf16ToUtf8(c.tag);
    }
}

TEST(TextFormRead, EmptyTagIsAFormatError) {
    // Nothing is left of these tags once bracket and marker are taken away. They throw, whereas
    // the last row of the table above, with both a start and an end marker, passes with an empty
    // name.
    for (std::u16string tag : {u"", u"<", u"<>", u"/>", u"</>", u"<?", u"?>", u"/"}) {
        std::u16string name, attributes;
        EXPECT_THROW(xml_parser::interpret_tag(tag, name, attributes), xml_format_error) << Utf16ToUtf8(tag);
    }
}

TEST(TextFormRead, EmptyTopNameIsWrittenButCannotBeReadBack) {
    xml_node root(nullptr, u"", u"", u"");
    Add(root, u"InputImageCount", u"1");
    const std::u16string text = Write(root);
    EXPECT_EQ(text, u"<>\r\n\t<InputImageCount>1</InputImageCount>\r\n</>\r\n");
    xml_node top(nullptr, u"", u"", u"");
    text_reader reader(text);
    // The very first tag is "<>", so the reader throws before it attaches anything.
    EXPECT_THROW(xml_parser::read_xml_into_xmlsubtree(&reader, &top), xml_format_error);
    EXPECT_TRUE(top.children.empty());
}

TEST(TextFormRead, FormatErrorKeepsWhatWasAttached) {
    xml_node top(nullptr, u"", u"", u"");
    // Only line breaks follow the last "<", which makes its tag empty. A is never closed, yet it
    // is found in the tree below, so nodes are attached when they open and not when they close.
    text_reader reader(u"<A>\r\n\t<B>1</B>\r\n\t<\r\n\r\n");
    EXPECT_THROW(xml_parser::read_xml_into_xmlsubtree(&reader, &top), xml_format_error);
    ASSERT_EQ(top.children.size(), 1u);
    ASSERT_EQ(top.children[0]->children.size(), 1u);
    EXPECT_EQ(top.children[0]->children[0]->value, u"1");
}

TEST(TextFormRead, ClosingTagsAtTheTop) {
    // Any name closes the current node.
    auto top = Read(u"<A><B>1</Nonsense><C>2</C></A>");
    ASSERT_EQ(top->children.size(), 1u);
    ASSERT_EQ(top->children[0]->children.size(), 2u);
    EXPECT_EQ(top->children[0]->children[1]->name, u"C");

    // An extra closing tag at a node without a parent is ignored.
    auto orphan = Read(u"</X><A>1</A></Y></Z><B>2</B>");
    ASSERT_EQ(orphan->children.size(), 2u);
    EXPECT_EQ(orphan->children[0]->name, u"A");
    EXPECT_EQ(orphan->children[1]->name, u"B");

    // At a reader node that has a parent, it moves above it.
    xml_node outer(nullptr, u"Outer", u"", u"");
    xml_node& inner = Add(outer, u"Inner");
    text_reader reader(u"<A>1</A></Up><B>2</B>");
    xml_parser::read_xml_into_xmlsubtree(&reader, &inner);
    ASSERT_EQ(inner.children.size(), 1u);
    EXPECT_EQ(inner.children[0]->name, u"A");
    // </Up> moved the reader from Inner to Outer, so B was added after Inner. Text with a surplus
    // closing tag can therefore change the tree outside the node handed to the reader.
    ASSERT_EQ(outer.children.size(), 2u);
    EXPECT_EQ(outer.children[1]->name, u"B");
    EXPECT_EQ(outer.children[1]->parent, &outer);
}

TEST(TextFormRead, ValueSplitAroundChildrenIsJoined) {
    // Worked: "one " stands before B, "two" between B and C, and " three" after C, with its tab
    // and line break dropped. The spaces in the result come from the text itself, as joining adds
    // none.
    auto top = Read(u"<A>one <B>x</B>two<C/> three\t\r\n</A>tail");
    ASSERT_EQ(top->children.size(), 1u);
    const xml_node& a = *top->children[0];
    EXPECT_EQ(a.value, u"one two three");
    ASSERT_EQ(a.children.size(), 2u);
    EXPECT_EQ(a.children[1]->name, u"C");
    EXPECT_TRUE(a.children[1]->value.empty());
    // Text after the outermost closing tag belongs to the reader's node.
    EXPECT_EQ(top->value, u"tail");
}

TEST(TextFormRead, OpeningTagAtTheEndWithoutBracket) {
    // The end of the text ends the tag, and Tail is kept as a child although neither a bracket nor
    // a closing tag follows.
    auto top = Read(u"<A>1</A><Tail attr");
    ASSERT_EQ(top->children.size(), 2u);
    EXPECT_EQ(top->children[1]->name, u"Tail");
    EXPECT_EQ(top->children[1]->attributes, u"attr");
}

TEST(TextFormRead, TextInFrontOfTheFirstTagJoinsItsName) {
    // Everything up to the first ">" counts as the first tag, and "<" is removed only as its first
    // character. The line break is dropped, which leaves ab<C as the name.
    auto top = Read(u"\r\nab<C>1</C>");
    ASSERT_EQ(top->children.size(), 1u);
    EXPECT_EQ(top->children[0]->name, u"ab<C");
}

TEST(TextFormRead, NonEmptyTabsForTheTopDoNotReadBackAsWritten) {
    auto example = ExampleTree();
    // The tab written for the top node stands in front of the first "<" and so becomes part of the
    // first name. Text meant to be read back has to be written with empty tabs.
    auto top = Read(Write(*example, u"\t"));
    ASSERT_EQ(top->children.size(), 1u);
    EXPECT_EQ(top->children[0]->name, u"\t<InputImage0");
}

TEST(TextStreamFile, Utf8FileRoundTrip) {
    const auto path = (std::filesystem::temp_directory_path() /
                       ("xml_parser_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                        ".txt"))
                          .string();
    auto root = ExampleTree();
    // Adds letters outside ASCII and a character that takes two UTF-16 units, so the conversion to
    // and from UTF-8 is tested as well.
    Add(*root, u"Group", u"Line\u00e1ris sz\u0171r\u0151k \U0001F600");
    {
        // A std::string is taken as a path, while a std::u16string is written in memory. The block
        // ends the writer's life before the file is opened again.
        text_writer writer(path);
        xml_parser::write_xmltree_into_file(&writer, root.get(), u"");
        ASSERT_TRUE(writer.Flush());
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // The first line is 13 characters plus CR LF, 15 bytes, and the sixteenth stays zero to end
    // the string. Binary mode shows that the line end is stored as two bytes and that no byte
    // order mark comes first.
    char head[16] = {};
    std::fread(head, 1, 15, f);
    std::fclose(f);
    EXPECT_STREQ(head, "<InputImage0>\r\n");

    text_reader reader = text_reader::FromFile(path);
    ASSERT_TRUE(reader.ok());
    xml_node top(nullptr, u"", u"", u"");
    xml_parser::read_xml_into_xmlsubtree(&reader, &top);
    std::filesystem::remove(path);
    ASSERT_EQ(top.children.size(), 1u);
    ExpectSameTree(*root, *top.children[0]);

    // The file has been removed by now. A failed opening shows in ok(), not as an exception.
    EXPECT_FALSE(text_reader::FromFile(path).ok());
}

}  // namespace
}  // namespace FilterSpace
