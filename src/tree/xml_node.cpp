/*
 * Keeps a tree of named text nodes, finds and edits the direct children of a node, and turns a
 * whole tree into one byte buffer and back. Numbers pass through DecimalText on the way into a
 * value and through ParseBounded on the way out. Marshalling measures the tree first, then fills a
 * buffer of that size; demarshalling clears the node and rebuilds it through Reader, which carries
 * position and limits from field to field. Writer and reader must keep the same field order. Walks
 * over a whole tree use a heap-held stack in place of recursion.
 */
#include "tree/xml_node.h"

#include <cstring>
#include <limits>
#include <utility>

#include "platform/upper_case.h"

namespace FilterSpace {

// ---- numbers ---------------------------------------------------------------------------

std::u16string DecimalText(std::int64_t v) {
    // Room enough: a 64-bit integer has at most 19 digits, and the sign goes straight to the
    // result.
    char16_t digits[24];
    int n = 0;
    // Work on the negative side so that the most negative value needs no special case.
    std::int64_t rest = v < 0 ? v : -v;
    do {
        // The remainder of a negative number is zero or negative, so subtracting it gives the
        // digit. For -305 the digits come out as 5, 0, 3 and are reversed below.
        digits[n++] = static_cast<char16_t>(u'0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    std::u16string out;
    out.reserve(static_cast<std::size_t>(n) + 1);
    if (v < 0) out += u'-';
    while (n > 0) out += digits[--n];
    return out;
}

namespace {
bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Both bounds are inclusive. The sign is taken off first, the digits are gathered as a negative
// number, and the sign is applied at the end.
std::int64_t ParseBounded(std::u16string_view text, std::int64_t lowest, std::int64_t highest) {
    std::size_t i = 0, n = text.size();
    while (i < n && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < n && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
    std::size_t firstDigit = i;
    // Accumulate negatively: the negative range is the larger one.
    std::int64_t acc = 0;
    // Overflow is noted, not thrown at once, so that the rest of the text is still checked: a long
    // digit run followed by a letter is a format error, not an overflow.
    bool overflow = false;
    const std::int64_t limit = negative ? lowest : -highest;
    for (; i < n && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        int d = text[i] - u'0';
        // Tests whether acc * 10 - d would pass the limit without computing it. The division comes
        // first so that acc * 10 cannot wrap. For 32 bits and acc = -214748364, a minus sign and d
        // = 8 give -214748364 as the quotient and pass; d = 9 gives -214748363 and overflows.
        if (acc < (limit + d) / 10 || acc * 10 < limit + d) overflow = true;
        if (!overflow) acc = acc * 10 - d;
    }
    // Catches empty text, blank text and a sign with no digit after it.
    if (i == firstDigit) throw tree_number_format_error("not a decimal integer");
    while (i < n && IsSpace(text[i])) ++i;
    if (i != n) throw tree_number_format_error("not a decimal integer");
    if (overflow) throw tree_number_overflow_error("integer out of range");
    // The negation cannot overflow, because without a minus sign acc stops at -highest.
    return negative ? acc : -acc;
}
}  // namespace

std::int32_t ParseInt32(std::u16string_view text) {
    return static_cast<std::int32_t>(ParseBounded(text, std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()));
}

std::int64_t ParseInt64(std::u16string_view text) {
    return ParseBounded(text, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}

// ---- construction and disposal ---------------------------------------------------------

xml_node::xml_node(xml_node* _parent, std::u16string _name, std::u16string _attrs, std::u16string _value)
    : parent(_parent), name(std::move(_name)), attributes(std::move(_attrs)), value(std::move(_value)) {}

// The members start out empty, so the Dispose inside XML_Tree_DeMarshal has nothing to drop here;
// parent stays null.
xml_node::xml_node(const std::uint8_t* marshalled) { XML_Tree_DeMarshal(marshalled); }

// Emptying the list here keeps the vector's own destructor from recursing through the subtree.
xml_node::~xml_node() { Dispose(); }

void xml_node::Dispose() {
    // Without recursion, so that a deep tree from a host buffer cannot exhaust the stack:
    // grandchildren are moved out before their parent is destroyed.
    std::vector<std::unique_ptr<xml_node>> pending = std::move(children);
    children.clear();
    while (!pending.empty()) {
        std::unique_ptr<xml_node> node = std::move(pending.back());
        pending.pop_back();
        // Once its children have moved to pending, the node dies childless at the end of this
        // pass, and its own Dispose finds no work.
        for (auto& c : node->children) pending.push_back(std::move(c));
        node->children.clear();
    }
}

// ---- lookup ------------------------------------------------------------------------------

xml_node* xml_node::FindChild(std::u16string_view tag) const {
    // Direct children only; deeper levels are not searched.
    for (const auto& c : children)
        if (NamesMatch(c->name, tag)) return c.get();
    return nullptr;
}

// Appends without looking for an existing child of that name, so duplicates are possible. The
// returned reference survives later growth of the list, since the list holds pointers and the node
// itself stays put.
xml_node& xml_node::AppendChild(std::u16string_view tag, std::u16string v) {
    children.push_back(std::make_unique<xml_node>(this, std::u16string(tag), std::u16string(), std::move(v)));
    return *children.back();
}

bool xml_node::XmlIsChildExist(std::u16string_view tag) const { return FindChild(tag) != nullptr; }

bool xml_node::XmlGetChildByName(xml_node*& node, std::u16string_view tag) const {
    xml_node* found = FindChild(tag);
    if (found == nullptr) return false;
    node = found;
    return true;
}

bool xml_node::XmlGetChildValueByName(std::u16string_view tag, std::u16string& v) const {
    const xml_node* found = FindChild(tag);
    if (found == nullptr) return false;
    v = found->value;
    return true;
}

// A missing child returns false and keeps the caller's default, while a child with bad text
// throws. Parsing finishes before v is assigned.
bool xml_node::XmlGetChildValueByName(std::u16string_view tag, std::int32_t& v) const {
    const xml_node* found = FindChild(tag);
    if (found == nullptr) return false;
    v = ParseInt32(found->value);
    return true;
}

bool xml_node::XmlGetChildValueByName(std::u16string_view tag, std::intptr_t& v) const {
    const xml_node* found = FindChild(tag);
    if (found == nullptr) return false;
    v = static_cast<std::intptr_t>(ParseInt64(found->value));
    return true;
}

// A missing child and a child with an empty value give the same result; XmlIsChildExist tells them
// apart.
std::u16string xml_node::XmlGetChildStringValueByName(std::u16string_view tag) const {
    const xml_node* found = FindChild(tag);
    return found == nullptr ? std::u16string() : found->value;
}

void xml_node::XmlRemoveChildByName(std::u16string_view tag) {
    for (auto it = children.begin(); it != children.end(); ++it) {
        if (NamesMatch((*it)->name, tag)) {
            // Takes ownership first, so the subtree is torn down after the list has closed the
            // gap. Later children with the same name stay.
            std::unique_ptr<xml_node> removed = std::move(*it);
            children.erase(it);
            return;  // `removed` disposes its subtree here
        }
    }
}

void xml_node::XmlAddTag(std::u16string_view tag) { AppendChild(tag, std::u16string()); }

// ---- setters -----------------------------------------------------------------------------

void xml_node::XmlSetChildValueByName(std::u16string_view tag, const std::u16string& v, bool keepprevious) {
    // keepprevious protects a child that exists, even one whose value is empty; a missing child is
    // created either way.
    xml_node* found = FindChild(tag);
    if (found == nullptr)
        AppendChild(tag, v);
    else if (!keepprevious)
        found->value = v;
}

void xml_node::XmlSetChildValueByName(std::u16string_view tag, std::int32_t v, bool keepprevious) {
    XmlSetChildValueByName(tag, DecimalText(v), keepprevious);
}

void xml_node::XmlSetChildValueByName(std::u16string_view tag, std::int32_t v) {
    XmlSetChildValueByName(tag, DecimalText(v), false);
}

// Address 0 is stored as the text "0"; the child is not removed.
void xml_node::XmlSetChildAddressByName(std::u16string_view tag, std::intptr_t address) {
    XmlSetChildValueByName(tag, DecimalText(address), false);
}

bool xml_node::XmlGetIntValue(std::int32_t& ivalue) const {
    // Both parse errors derive from std::exception, so empty, malformed and too large text all end
    // as false.
    try {
        ivalue = ParseInt32(value);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void xml_node::XmlSetIntValue(const std::int32_t& ivalue) { value = DecimalText(ivalue); }

bool xml_node::XmlGetIntPtrValue(std::intptr_t& ip) const {
    try {
        ip = static_cast<std::intptr_t>(ParseInt64(value));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void xml_node::XmlSetIntPtrValue(std::intptr_t ip) { value = DecimalText(ip); }

// ---- marshalling -------------------------------------------------------------------------

std::int32_t xml_node::DangerousGetSize() const {
    // Wider than the result, so the sum can pass the 32-bit limit and be caught before it is
    // narrowed.
    std::int64_t total = 0;
    std::vector<const xml_node*> pending{this};
    while (!pending.empty()) {
        const xml_node* n = pending.back();
        pending.pop_back();
        // Three text lengths and a child count take 4 bytes each, and a UTF-16 unit takes 2. A
        // leaf named "A" with no other text needs 16 + 2 = 18 bytes.
        total += 16 + 2 * static_cast<std::int64_t>(n->name.size() + n->attributes.size() + n->value.size());
        // This limit also makes the narrowing of text lengths and child counts in the marshal
        // methods lossless.
        if (total > std::numeric_limits<std::int32_t>::max())
            throw std::length_error("settings tree too large to marshal");
        for (const auto& c : n->children) pending.push_back(c.get());
    }
    return static_cast<std::int32_t>(total);
}

void xml_node::XML_Tree_MarshalInt(std::uint8_t*& target, std::int32_t i) {
    auto u = static_cast<std::uint32_t>(i);
    // Shifting out single bytes gives little-endian order on any host: 258 becomes 2, 1, 0, 0. The
    // caller's pointer moves on to the next field.
    target[0] = static_cast<std::uint8_t>(u);
    target[1] = static_cast<std::uint8_t>(u >> 8);
    target[2] = static_cast<std::uint8_t>(u >> 16);
    target[3] = static_cast<std::uint8_t>(u >> 24);
    target += 4;
}

void xml_node::XML_Tree_MarshalString(std::uint8_t*& target, const std::u16string& s) {
    // The length counts UTF-16 units, not bytes, and no terminator follows.
    XML_Tree_MarshalInt(target, static_cast<std::int32_t>(s.size()));
    for (char16_t c : s) {
        *target++ = static_cast<std::uint8_t>(c);
        *target++ = static_cast<std::uint8_t>(c >> 8);
    }
}

// Does no bounds check: target must have room for DangerousGetSize() bytes. It is left just past
// the last byte written.
void xml_node::XML_Tree_MarshalHelper(std::uint8_t*& target) const {
    // Depth-first, parents before children, without recursion.
    struct Frame {
        const xml_node* node;
        // Index of the child to write next.
        std::size_t next;
    };
    std::vector<Frame> stack;
    auto writeHeader = [&target](const xml_node* n) {
        XML_Tree_MarshalString(target, n->name);
        XML_Tree_MarshalString(target, n->attributes);
        XML_Tree_MarshalString(target, n->value);
        XML_Tree_MarshalInt(target, static_cast<std::int32_t>(n->children.size()));
    };
    writeHeader(this);
    stack.push_back({this, 0});
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next == f.node->children.size()) {
            stack.pop_back();
            continue;
        }
        // The index must advance before the push below, which may move the stack and leave f
        // dangling.
        const xml_node* child = f.node->children[f.next++].get();
        writeHeader(child);
        stack.push_back({child, 0});
    }
}

std::unique_ptr<std::uint8_t[]> xml_node::XML_Tree_Marshal() const {
    // Measuring first means that a tree too large to marshal throws before anything is allocated.
    const std::int32_t p = DangerousGetSize();
    // The bytes start uninitialised; the prefix and the helper fill them exactly. The 18-byte leaf
    // gives a 22-byte buffer whose first 4 bytes hold 18.
    auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(p) + 4);
    std::uint8_t* target = buffer.get();
    XML_Tree_MarshalInt(target, p);
    XML_Tree_MarshalHelper(target);
    return buffer;
}

// The reader trusts P for the running count, as the format says, but never steps past
// the 4 + P bytes P declares: a field that would start or end beyond them reads as 0 or
// as an empty text, and children stop where no complete record fits.
struct xml_node::Reader {
    const std::uint8_t* pos;
    const std::uint8_t* end;
    // Starts at P and drops by 4 for each integer; text bytes are not taken off. The bound that
    // protects memory is end - pos.
    std::int64_t size;

    std::int32_t ReadInt() {
        size -= 4;
        if (end - pos < 4) {
            // Jumping to the end makes later reads come up short too, so the remaining fields read
            // as 0 or empty.
            pos = end;
            return 0;
        }
        std::uint32_t u = static_cast<std::uint32_t>(pos[0]) | (static_cast<std::uint32_t>(pos[1]) << 8) |
                          (static_cast<std::uint32_t>(pos[2]) << 16) | (static_cast<std::uint32_t>(pos[3]) << 24);
        pos += 4;
        return static_cast<std::int32_t>(u);
    }

    std::u16string ReadString() {
        const std::int32_t length = ReadInt();
        // After this, size is 0 and falls further with each integer, so later texts come back
        // empty, while integers are still read from pos.
        if (size < length) {
            size = 0;
            return {};
        }
        if (length <= 0) return {};
        // Dividing the bytes left avoids doubling a large length. With 5 bytes left, 2 units fit
        // and a length of 3 is refused.
        if ((end - pos) / 2 < length) {
            pos = end;
            return {};
        }
        std::u16string s(static_cast<std::size_t>(length), u'\0');
        for (std::int32_t i = 0; i < length; ++i)
            s[static_cast<std::size_t>(i)] = static_cast<char16_t>(pos[2 * i] | (pos[2 * i + 1] << 8));
        pos += 2 * static_cast<std::ptrdiff_t>(length);
        return s;
    }

    // The smallest record: three empty texts and a child count.
    bool RecordFits() const { return end - pos >= 16; }
};

void xml_node::XML_Tree_DeMarshalHelper(Reader& source) {
    struct Frame {
        xml_node* node;
        std::int32_t remaining;
    };
    auto readHeader = [&source](xml_node* n) {
        // The order must match writeHeader in XML_Tree_MarshalHelper; the returned child count
        // drives the loop below.
        n->name = source.ReadString();
        n->attributes = source.ReadString();
        n->value = source.ReadString();
        return source.ReadInt();
    };
    std::vector<Frame> stack;
    stack.push_back({this, readHeader(this)});
    while (!stack.empty()) {
        Frame& f = stack.back();
        // A zero or negative count makes a leaf. Nothing is reserved from the count, so a claim of
        // a million children with 40 bytes left yields at most two more nodes. When no record
        // fits, the frames pop one after another and the loop ends.
        if (f.remaining <= 0 || !source.RecordFits()) {
            stack.pop_back();
            continue;
        }
        // Must come before the push below, which can invalidate f. The child reference stays valid
        // because the node lives on the heap.
        --f.remaining;
        xml_node& child = *f.node->children.emplace_back(
            std::make_unique<xml_node>(f.node, std::u16string(), std::u16string(), std::u16string()));
        std::int32_t count = readHeader(&child);
        stack.push_back({&child, count});
    }
}

void xml_node::XML_Tree_DeMarshal(const std::uint8_t* source) {
    // The old children go first; the root's texts are overwritten by its header, and parent is
    // left alone.
    Dispose();
    std::int32_t p = static_cast<std::int32_t>(static_cast<std::uint32_t>(source[0]) |
                                               (static_cast<std::uint32_t>(source[1]) << 8) |
                                               (static_cast<std::uint32_t>(source[2]) << 16) |
                                               (static_cast<std::uint32_t>(source[3]) << 24));
    // A negative P gives an empty range, so the result is a childless root with empty texts.
    Reader reader{source + 4, source + 4 + (p > 0 ? p : 0), p};
    XML_Tree_DeMarshalHelper(reader);
}

}  // namespace FilterSpace
