// Fuzz target: the marshalled settings tree, as the filter reads it from every host
// buffer, and the integer texts the filter reads out of it.
//
// The input is the host's buffer. Its first four bytes are P; the buffer the reader gets
// holds exactly 4 + P bytes, as the format promises (a P beyond the input, up to 64 KiB, is
// made good with zero bytes; a larger one is lowered to the input's own size), so that
// AddressSanitizer sees a read past them. Whatever the tree read, marshalling it again
// must give a buffer whose P is the tree's size, which reads back to the same tree and
// marshals to the same bytes.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "fuzz_support.h"
#include "tree/xml_node.h"

using namespace FilterSpace;
using namespace FilterSpace::fuzzing;

namespace {

constexpr std::int64_t kMostDeclared = 1 << 16;

// What the integer parser must give for `text`, by a plainer route: white space, an
// optional sign, at least one digit, white space, then the range check.
enum class Parsed { kNumber, kFormat, kOverflow };
Parsed ReferenceParse(std::u16string_view text, std::int64_t lowest, std::int64_t highest, std::int64_t& out) {
    auto space = [](char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); };
    std::size_t i = 0;
    while (i < text.size() && space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
    const std::size_t first = i;
    __int128 magnitude = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        if (magnitude <= (static_cast<__int128>(1) << 64)) magnitude = magnitude * 10 + (text[i] - u'0');
    if (i == first) return Parsed::kFormat;
    while (i < text.size() && space(text[i])) ++i;
    if (i != text.size()) return Parsed::kFormat;
    const __int128 v = negative ? -magnitude : magnitude;
    if (v < lowest || v > highest) return Parsed::kOverflow;
    out = static_cast<std::int64_t>(v);
    return Parsed::kNumber;
}

template <typename Parse>
void CheckParser(std::u16string_view text, std::int64_t lowest, std::int64_t highest, Parse parse) {
    std::int64_t expected = 0;
    const Parsed want = ReferenceParse(text, lowest, highest, expected);
    Parsed got = Parsed::kNumber;
    std::int64_t value = 0;
    try {
        value = parse(text);
    } catch (const tree_number_format_error&) {
        got = Parsed::kFormat;
    } catch (const tree_number_overflow_error&) {
        got = Parsed::kOverflow;
    }
    Check(got == want, "integer text parsed to the wrong kind of result");
    if (got == Parsed::kNumber) {
        Check(value == expected, "integer text parsed to the wrong number");
        Check(ParseInt64(DecimalText(value)) == value,
              "decimal text does not read back");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    std::int64_t declared = ReadLittleEndian32(data);
    std::size_t bufferSize = size;
    if (declared > static_cast<std::int64_t>(size) - 4) {
        if (declared <= kMostDeclared) {
            bufferSize = static_cast<std::size_t>(declared) + 4;
        } else {
            declared = static_cast<std::int64_t>(size) - 4;
        }
    }
    // Exactly as large as the host's buffer: no slack after it for a stray read to land in.
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[bufferSize]());
    std::memcpy(buffer.get(), data, std::min(size, bufferSize));
    const auto p = static_cast<std::uint32_t>(declared);
    for (int i = 0; i < 4; ++i) buffer[i] = static_cast<std::uint8_t>(p >> (8 * i));

    xml_node tree(buffer.get());
    buffer.reset();  // the tree must not point into the host's buffer

    const std::int32_t size1 = tree.DangerousGetSize();
    const auto first = tree.XML_Tree_Marshal();
    Check(ReadLittleEndian32(first.get()) == size1, "marshalled size field differs from the tree's size");
    xml_node copy(first.get());
    Check(SameTree(tree, copy), "a marshalled tree does not read back as the same tree");
    const auto second = copy.XML_Tree_Marshal();
    Check(std::memcmp(first.get(), second.get(), static_cast<std::size_t>(size1) + 4) == 0,
          "marshalling a tree read back gives other bytes");

    // The texts a host sent are what the filter parses numbers out of.
    ForEachNode(tree, [](const xml_node& n) {
        CheckParser(n.value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                    [](std::u16string_view t) { return static_cast<std::int64_t>(ParseInt32(t)); });
        CheckParser(n.value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                    [](std::u16string_view t) { return ParseInt64(t); });
        std::int32_t i32 = 7;
        const bool got = n.XmlGetIntValue(i32);
        std::int64_t expected = 0;
        const bool want = ReferenceParse(n.value, std::numeric_limits<std::int32_t>::min(),
                                         std::numeric_limits<std::int32_t>::max(), expected) == Parsed::kNumber;
        Check(got == want && (got ? i32 == expected : i32 == 7), "XmlGetIntValue disagrees with the parser");
    });

    // Lookups by name, as the filter makes them, find the first child that matches.
    if (!tree.children.empty()) {
        const std::u16string probe = tree.children.back()->name;
        xml_node* found = nullptr;
        Check(tree.XmlGetChildByName(found, probe) && found != nullptr, "a child is not found by its own name");
        tree.XmlRemoveChildByName(probe);
    }
    return 0;
}
