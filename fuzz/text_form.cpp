// Fuzz target: the text form of the settings tree (xml_parser).
//
// The input is UTF-8 text, decoded as a file reader decodes it. Reading may stop at a
// format error; whatever was read must be a sound tree. Written out again, a tree whose
// texts the text form can carry (names without spaces, line breaks or angle brackets,
// and so on, as xml_parser.h describes) must read back as the same tree, and that tree
// must write the same text.
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "platform/text_stream.h"
#include "platform/utf8.h"
#include "tree/xml_node.h"
#include "tree/xml_parser.h"

using namespace FilterSpace;
using namespace FilterSpace::fuzzing;

namespace {

bool LineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }

bool NameCarried(const std::u16string& s) {
    if (s.empty()) return false;
    for (char16_t c : s)
        if (c == u' ' || LineBreak(c) || c == u'<' || c == u'>') return false;
    auto marker = [](char16_t c) { return c == u'?' || c == u'/'; };
    return !marker(s.front()) && !marker(s.back());
}

bool AttributesCarried(const std::u16string& s) {
    for (char16_t c : s)
        if (LineBreak(c) || c == u'>') return false;
    return s.empty() || (s.back() != u'?' && s.back() != u'/');
}

bool ValueCarried(const std::u16string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == u'<' || s[i] == u'\t' || LineBreak(s[i])) return false;
        if (s[i] == u'\\' && i + 1 < s.size() && s[i + 1] == u'n') return false;
    }
    return true;
}

bool TreeCarried(const xml_node& root) {
    bool carried = true;
    ForEachNode(root, [&](const xml_node& n) {
        carried = carried && NameCarried(n.name) && AttributesCarried(n.attributes) && ValueCarried(n.value);
    });
    return carried;
}

std::u16string Write(const xml_node& node) {
    std::u16string text;
    text_writer writer(text);
    xml_parser::write_xmltree_into_file(&writer, &node, u"");
    return text;
}

// Reads `text` below a fresh holder; false on a format error.
bool Read(std::u16string text, xml_node& holder) {
    text_reader reader(std::move(text));
    try {
        xml_parser::read_xml_into_xmlsubtree(&reader, &holder);
    } catch (const xml_format_error&) {
        return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string text = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(data), size));
    xml_node holder(nullptr, u"", u"", u"");
    Read(text, holder);
    // Whatever was read, also up to a format error, is a tree with sound parent links.
    Check(SameTree(holder, holder), "a tree read from text has a wrong parent link");

    for (const auto& element : holder.children) {
        const std::u16string written = Write(*element);
        if (!TreeCarried(*element)) continue;
        xml_node again(nullptr, u"", u"", u"");
        Check(Read(written, again), "text written from a tree does not read");
        Check(again.children.size() == 1, "text written from one element reads as another number of elements");
        Check(SameTree(*element, *again.children.front()), "a tree written as text reads back as another tree");
        Check(Write(*again.children.front()) == written, "a tree read back writes other text");
    }
    return 0;
}
