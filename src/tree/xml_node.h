// xml_node: the settings tree that every host call carries, and its marshal format.
//
// A node owns its children; `parent` is a back link only. Child lookup compares names
// upper-cased and the first match in list order wins. Integers live in `value` as
// decimal text; addresses as the decimal text of the address read as a signed 64-bit
// integer.
//
// The marshalled form is a 4-byte little-endian size P (not counting itself) followed by
// the root's record: three length-prefixed UTF-16 texts (name, attributes, value), a
// 32-bit child count, then the children's records depth-first. XML_Tree_Marshal hands
// the caller a buffer of exactly 4 + P bytes; the buffer constructor only reads the
// caller's buffer and never reads past its 4 + P bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace FilterSpace {

// Raised by the integer getter that looks a child up by name when its text is not a
// decimal integer, or does not fit.
class tree_number_format_error : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
class tree_number_overflow_error : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// Decimal text of an integer: minus sign when negative, no leading zeros.
std::u16string DecimalText(std::int64_t v);
// Parses optional white space, an optional sign, digits, optional white space.
// Throws tree_number_format_error or tree_number_overflow_error.
std::int32_t ParseInt32(std::u16string_view text);
std::int64_t ParseInt64(std::u16string_view text);

class xml_node {
public:
    xml_node* parent = nullptr;
    std::u16string name;
    std::u16string attributes;
    std::u16string value;
    std::vector<std::unique_ptr<xml_node>> children;

    xml_node(xml_node* _parent, std::u16string _name, std::u16string _attrs, std::u16string _value);
    // Builds a whole tree from a marshalled buffer (not null); the buffer stays the caller's.
    explicit xml_node(const std::uint8_t* marshalled);
    ~xml_node();
    xml_node(const xml_node&) = delete;
    xml_node& operator=(const xml_node&) = delete;

    // Disposes every child's subtree and empties the list; the node stays usable.
    void Dispose();

    bool XmlIsChildExist(std::u16string_view tag) const;
    // On a match stores the first matching child in `node`; written only after the search.
    bool XmlGetChildByName(xml_node*& node, std::u16string_view tag) const;
    bool XmlGetChildValueByName(std::u16string_view tag, std::u16string& value) const;
    // The integer forms raise the parse failure of the child's text; `value` then stays.
    bool XmlGetChildValueByName(std::u16string_view tag, std::int32_t& value) const;
    // Address form: the child's text as a signed 64-bit integer.
    bool XmlGetChildValueByName(std::u16string_view tag, std::intptr_t& value) const;
    std::u16string XmlGetChildStringValueByName(std::u16string_view tag) const;
    void XmlRemoveChildByName(std::u16string_view tag);
    void XmlAddTag(std::u16string_view tag);

    void XmlSetChildValueByName(std::u16string_view tag, const std::u16string& value, bool keepprevious);
    void XmlSetChildValueByName(std::u16string_view tag, std::int32_t value, bool keepprevious);
    void XmlSetChildValueByName(std::u16string_view tag, std::int32_t value);
    // Address form: always overwrites, with the address's decimal text.
    void XmlSetChildAddressByName(std::u16string_view tag, std::intptr_t address);

    // These catch every parse failure and return false, leaving the target unchanged.
    bool XmlGetIntValue(std::int32_t& ivalue) const;
    void XmlSetIntValue(const std::int32_t& ivalue);
    bool XmlGetIntPtrValue(std::intptr_t& ip) const;
    void XmlSetIntPtrValue(std::intptr_t ip);

    // Size of this node's record with its whole subtree, without the prefix.
    // Throws std::length_error when the record would not fit in a signed 32-bit size.
    std::int32_t DangerousGetSize() const;
    std::unique_ptr<std::uint8_t[]> XML_Tree_Marshal() const;
    void XML_Tree_DeMarshal(const std::uint8_t* source);
    void XML_Tree_MarshalHelper(std::uint8_t*& target) const;

private:
    struct Reader;
    xml_node* FindChild(std::u16string_view tag) const;
    xml_node& AppendChild(std::u16string_view tag, std::u16string value);
    void XML_Tree_DeMarshalHelper(Reader& source);
    static void XML_Tree_MarshalInt(std::uint8_t*& target, std::int32_t i);
    static void XML_Tree_MarshalString(std::uint8_t*& target, const std::u16string& s);
};

}  // namespace FilterSpace
