/*
 * Writes a settings tree as indented tags and builds one from such text. The writer walks
 * depth-first with its own stack, and its two lambdas share one indent string that grows and
 * shrinks with the depth. The reader alternates between a tag and the text after it, with a
 * current node that moves down on an opening tag and up on a closing one.
 */
#include "tree/xml_parser.h"

#include <memory>
#include <vector>

namespace FilterSpace {

void xml_parser::write_xmltree_into_file(text_writer* sw, const xml_node* node, const std::u16string& tabs) {
    if (sw == nullptr || node == nullptr) return;
    // Without recursion: a tree read from outside can be as deep as its text is long.
    std::u16string indent = tabs;
    auto open = [sw, &indent](const xml_node* n) {
        sw->Write(indent);
        sw->Write(u"<");
        sw->Write(n->name);
        if (!n->attributes.empty()) {
            sw->Write(u" ");
            sw->Write(n->attributes);
        }
        sw->Write(u">");
        sw->Write(n->value);
        // A parent ends its line here so that its children start on their own; a leaf stays open
        // for its closing tag on the same line.
        if (!n->children.empty()) sw->WriteLine();
    };
    auto close = [sw, &indent](const xml_node* n) {
        if (!n->children.empty()) sw->Write(indent);
        sw->Write(u"</");
        sw->Write(n->name);
        sw->WriteLine(u">");
    };
    struct Frame {
        const xml_node* node;
        std::size_t next;
    };
    std::vector<Frame> stack{{node, 0}};
    open(node);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.node->children.size()) {
            const xml_node* child = f.node->children[f.next++].get();
            indent += u'\t';
            open(child);
            stack.push_back({child, 0});
            // Leaves f unused after the push, which may have moved the stack.
            continue;
        }
        close(f.node);
        stack.pop_back();
        // The starting node added no tab, so there is none to take off after it closes.
        if (!stack.empty()) indent.pop_back();
    }
}

void xml_parser::read_xml_into_xmlsubtree(text_reader* sr, xml_node* node) {
    if (sr == nullptr || node == nullptr) return;
    xml_node* current = node;
    while (!sr->AtEnd()) {
        std::u16string name, attributes;
        const int kind = read_tag(*sr, name, attributes);
        if (kind == kClosing) {
            // A surplus closing tag at a node without a parent leaves current where it is.
            if (current->parent != nullptr) current = current->parent;
        } else {
            auto& child = current->children.emplace_back(
                std::make_unique<xml_node>(current, std::move(name), std::move(attributes), u""));
            if (kind == kOpening) current = child.get();
        }

        std::u16string value;
        read_value(*sr, value);
        if (value.empty()) continue;
        // The text form has no line breaks inside a value; a written "\n" stands for one.
        std::u16string unescaped;
        unescaped.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash before another character, or at the end of the value, is copied as it
            // stands.
            if (value[i] == u'\\' && i + 1 < value.size() && value[i + 1] == u'n') {
                unescaped += u'\n';
                ++i;
            } else {
                unescaped += value[i];
            }
        }
        // Appends, because text can resume after a child: <a>x<b></b>y</a> gives a the value "xy".
        current->value += unescaped;
    }
}

int xml_parser::read_tag(text_reader& xml, std::u16string& name, std::u16string& attributes) {
    name.clear();
    attributes.clear();
    std::u16string tag;
    for (std::int32_t c = xml.Read(); c != -1; c = xml.Read()) {
        if (c == u'\r' || c == u'\n') continue;
        tag += static_cast<char16_t>(c);
        if (c == u'>') break;
    }
    // At the end of the stream the tag may lack its ">", which is accepted; an empty one throws.
    return interpret_tag(std::move(tag), name, attributes);
}

int xml_parser::interpret_tag(std::u16string xml_tag, std::u16string& name, std::u16string& attributes) {
    // Every step looks at a first or last character; a tag used up before that has no name.
    auto need = [&xml_tag] {
        // front() and back() are undefined on an empty string, so this check must come before each
        // of them.
        if (xml_tag.empty()) throw xml_format_error("empty tag in settings text");
    };
    int kind = kOpening;
    need();
    if (xml_tag.front() == u'<') xml_tag.erase(0, 1);
    need();
    if (xml_tag.front() == u'?') xml_tag.erase(0, 1);
    need();
    if (xml_tag.front() == u'/') {
        xml_tag.erase(0, 1);
        kind = kClosing;
    }
    need();
    // The ">" has to go before the "/" or "?" in front of it can be seen. "<a x=1/>" shrinks to "a
    // x=1": an empty element a with attributes x=1.
    if (xml_tag.back() == u'>') xml_tag.pop_back();
    need();
    if (xml_tag.back() == u'?' || xml_tag.back() == u'/') {
        xml_tag.pop_back();
        kind = kEmptyElement;
    }

    const std::size_t start = xml_tag.find_first_not_of(u' ');
    const std::size_t split = start == std::u16string::npos ? start : xml_tag.find(u' ', start);
    if (split == std::u16string::npos) {
        name = std::move(xml_tag);
        attributes.clear();
    } else {
        name = xml_tag.substr(start, split - start);
        // The attributes stay one unparsed text, which the writer puts back after a single space.
        attributes = xml_tag.substr(split + 1);
    }
    return kind;
}

void xml_parser::read_value(text_reader& xml, std::u16string& value) {
    value.clear();
    // The "<" is used up here, so the next tag usually arrives without it; interpret_tag accepts
    // both forms. Spaces are kept.
    for (std::int32_t c = xml.Read(); c != -1 && c != u'<'; c = xml.Read()) {
        if (c == u'\t' || c == u'\r' || c == u'\n') continue;
        value += static_cast<char16_t>(c);
    }
}

}  // namespace FilterSpace
