// xml_parser: the text form of the settings tree, for tools and hosts.
//
// A tree is written as nested tags, one line per leaf, indented by tabs, lines ended by
// carriage return and line feed. Nothing is escaped: names, attributes and values go out
// exactly as they are. Reading pairs tags by depth, not by name, and attaches the
// outermost element of the text as a new child of the node it is given; the caller owns
// every node. A tag that is empty where a step needs a character is a format error
// (xml_format_error); the nodes read before it stay attached.
//
// The filter itself never calls this; the streams are the caller's (text_stream.h).
#pragma once

#include <stdexcept>
#include <string>

#include "platform/text_stream.h"
#include "tree/xml_node.h"

namespace FilterSpace {

class xml_format_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class xml_parser {
public:
    // Tag kinds of read_tag and interpret_tag.
    static constexpr int kEmptyElement = 0;  // ends with "/" or "?": a child, current node stays
    static constexpr int kOpening = 1;       // a child that becomes the current node
    static constexpr int kClosing = 2;       // back to the current node's parent

    xml_parser() = default;

    // Writes `node`'s subtree; `tabs` goes in front of each of its own lines. Nothing is
    // written when either pointer is null.
    static void write_xmltree_into_file(text_writer* sw, const xml_node* node, const std::u16string& tabs);
    // Reads `sr` to its end below `node`, after the children it already has.
    static void read_xml_into_xmlsubtree(text_reader* sr, xml_node* node);

    // One tag, up to and including the first ">" (line breaks dropped); returns its kind.
    static int read_tag(text_reader& xml, std::u16string& name, std::u16string& attributes);
    static int interpret_tag(std::u16string xml_tag, std::u16string& name, std::u16string& attributes);
    // Text up to the next "<", which is consumed; tabs and line breaks dropped.
    static void read_value(text_reader& xml, std::u16string& value);
};

}  // namespace FilterSpace
