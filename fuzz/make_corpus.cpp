// Writes every fuzz target's seed corpus (corpus/<target>/) and dictionary
// (dict/<target>.dict) into the fuzz folder given, from trees and records built here:
//
//   fuzz_make_corpus FUZZ_DIR
//
// The seeds are small, valid or nearly valid examples of each input, so that the fuzzer
// starts from the paths a real host takes; the dictionaries hold the settings tree's keys
// and the numbers at the edges of its fields.
#include <array>
#include <cstdint>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text_stream.h"
#include "platform/utf8.h"
#include "record_bytes.h"
#include "tree/xml_node.h"
#include "tree/xml_parser.h"
#include "util/base64.h"

#include <zlib.h>

#include "codec/png/png_chunks.h"

#ifdef HSV_MAKE_CORPUS_WITH_VIPS
#include <vips/vips8>
#endif

using namespace FilterSpace;
using namespace FilterSpace::fuzzing;
namespace fs = std::filesystem;

namespace {

// Set once by main before the first seed is written. Save and Dictionary build their paths from
// it; in Image and Build a tree node of the same name hides it.
fs::path root;

// Writes one seed as corpus/<target>/<name>, making the folder on first use. An existing file of
// that name is replaced, so two seeds of a target must not share a name. Binary mode matters on
// platforms that translate line ends, because many seeds hold bare \n or \r\n as part of the case.
void Save(const std::string& target, const std::string& name, const std::string& bytes) {
    const fs::path dir = root / "corpus" / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
}

// For seeds built as byte records; the copy into a string keeps zero bytes, since it goes by the
// range and not by a terminator.
void Save(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    Save(target, name, std::string(bytes.begin(), bytes.end()));
}

// The marshalled form starts with a 4-byte size that counts only the bytes after itself, hence the
// + 4 to take in the whole buffer. TreeMarshal relies on the same layout when it rewrites that
// field.
std::string Marshalled(const xml_node& tree) {
    const auto buffer = tree.XML_Tree_Marshal();
    return std::string(reinterpret_cast<const char*>(buffer.get()), static_cast<std::size_t>(tree.DangerousGetSize()) + 4);
}

// The writer produces UTF-16 text, while the text targets' seeds are stored as UTF-8, so the
// result is converted before it is returned.
std::string Text(const xml_node& tree) {
    std::u16string text;
    text_writer writer(text);
    xml_parser::write_xmltree_into_file(&writer, &tree, u"");
    return Utf16ToUtf8(text);
}

// Appends a node and returns a reference to it for nesting further calls. The parent's list holds
// pointers, so the reference stays good when later siblings make the list grow. The node is given
// the parent's address, so the parent has to stay where it is.
xml_node& Child(xml_node& parent, const std::u16string& name, const std::u16string& value = u"") {
    return *parent.children.emplace_back(std::make_unique<xml_node>(&parent, name, u"", value));
}

// An image description as a host writes it; Data is any address, the targets that run
// the filter put their own memory there.
void Image(xml_node& root, const std::u16string& name, std::int32_t width, std::int32_t height,
           std::int32_t stride, std::intptr_t data = 1) {
    xml_node& image = Child(root, name);
    // The pin follows the node's name: InputImage0 gives Input, and a name that does not start
    // with Input gives Output.
    Child(image, u"PinName", name.starts_with(u"Input") ? u"Input" : u"Output");
    Child(image, u"Width", DecimalText(width));
    Child(image, u"Height", DecimalText(height));
    Child(image, u"Stride", DecimalText(stride));
    Child(image, u"Packed", u"1");
    Child(image, u"Interleaved", u"1");
    Child(image, u"ChannelCount", u"3");
    Child(image, u"PixelSize", u"24");
    Child(image, u"Data", DecimalText(data));
    xml_node& bits = Child(image, u"ChannelsBitAllocation");
    // Three channels of 8 bits, which must add up to the PixelSize of 24 written above.
    for (int c = 0; c < 3; ++c) Child(bits, u"Channel" + DecimalText(c), u"8");
}

// The settings tree a seed describes, before it is built. The defaults form a consistent small
// picture: 4 pixels of 3 bytes make the stride of 12 with no padding. A caller that changes the
// width must change the stride with it, unless the mismatch is what the seed is for.
struct HostTree {
    std::int32_t width = 4, height = 3, stride = 12;
    bool output = true;
    std::int32_t outWidth = 0, outHeight = 0, outStride = 0;  // 0: as the input
    std::intptr_t outData = 1;  // the input's: in place
    bool mask = false, counters = false, kill = false;
    std::int32_t runLocal = 1, enabled = 0;
    std::u16string hue = u"200", saturation = u"650", value = u"450";
};

// Turns the description into a tree whose root has no parent. For the output's width, height and
// stride a 0 takes the input's value, so outWidth 2 and outStride 6 on the default 4 x 3 input
// describe a 2 x 3 output. outData has no such fallback: its 0 is written as a 0 address.
std::unique_ptr<xml_node> Build(const HostTree& h) {
    auto root = std::make_unique<xml_node>(nullptr, u"Settings", u"", u"");
    Image(*root, u"InputImage0", h.width, h.height, h.stride);
    if (h.output)
        Image(*root, u"OutputImage0", h.outWidth ? h.outWidth : h.width, h.outHeight ? h.outHeight : h.height,
              h.outStride ? h.outStride : h.stride, h.outData);
    // The mask node carries a Data address and nothing else, no size or stride of its own.
    if (h.mask) Child(Child(*root, u"Mask"), u"Data", u"1");
    Child(*root, u"Hue", h.hue);
    Child(*root, u"Saturation", h.saturation);
    Child(*root, u"Value", h.value);
    Child(*root, u"Run_Local", DecimalText(h.runLocal));
    Child(*root, u"Pallix!Enabled", DecimalText(h.enabled));
    // The kill signal is written only together with the progress fields, so kill has no effect
    // unless counters is set too. The node is present in both cases and only its value differs, 1
    // or 2.
    if (h.counters) {
        Child(*root, u"Processing_Ptr", u"1");
        Child(*root, u"Processing_Size", u"1");
        Child(*root, u"Pallix!KillSignal", h.kill ? u"1" : u"2");
    }
    return root;
}

// The names are kept as plain ASCII because each dictionary gives them another form: TreeMarshal
// widens them to UTF-16, with and without a length, and TextDictionary puts them in tags.
// Utf16Bytes depends on them staying ASCII.
const std::vector<std::string> kKeys = {
    "InputImage0", "OutputImage0", "PinName",  "Input",          "Output",     "Width",
    "Height",      "Stride",       "Packed",   "Interleaved",    "ChannelCount", "PixelSize",
    "Data",        "ChannelsBitAllocation",    "Channel0",       "Channel1",   "Channel2",
    "Mask",        "Hue",          "Saturation", "Value",        "Run_Local",  "Pallix!Enabled",
    "Pallix!KillSignal", "Pallix!ExecutionSize", "Processing_Ptr", "Processing_Size", "Settings",
    "InputImageCount", "OutputImageCount"};

// Among them are both ends of the signed 32-bit range, the first value past its top (2147483648)
// and both ends of the signed 64-bit range, as decimal text.
const std::vector<std::string> kNumbers = {"0",          "1",           "-1",         "3",
                                           "8",          "24",          "180",        "360",
                                           "500",        "1000",        "10000",      "-2147483648",
                                           "2147483647", "2147483648",  "-2147483469", "345281684",
                                           "9223372036854775807", "-9223372036854775808"};

// Quotes an entry the way libFuzzer's dictionary files expect. Quotes, backslashes, control bytes
// and everything from 0x7F up become \xNN, so a quote turns into \x22 and no entry can end its
// line early.
std::string Escaped(const std::string& bytes) {
    std::string out = "\"";
    // The loop variable is unsigned so that a byte such as 0xFF compares as 255 and prints as two
    // digits. As a negative char it would pass for a control byte and widen to FFFFFFFF, of which
    // the buffer keeps only the first digits.
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Writes one quoted entry per line and replaces the dictionary of an earlier run. The entries
// carry no names, which the format allows, and the line starting with # is a comment to the
// fuzzer.
void Dictionary(const std::string& target, const std::vector<std::string>& entries) {
    fs::create_directories(root / "dict");
    std::ofstream file(root / "dict" / (target + ".dict"), std::ios::trunc);
    file << "# " << target << ": written by fuzz_make_corpus\n";
    for (const auto& e : entries) file << Escaped(e) << "\n";
}

// Little-endian UTF-16 made by putting a zero byte after each character, so H becomes 48 00. That
// is right for ASCII only.
std::string Utf16Bytes(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Little-endian whatever the host's byte order. The shift is done on the unsigned value, so -1
// gives FF FF FF FF and 40 gives 28 00 00 00.
std::string Int32Bytes(std::int32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * i));
    return out;
}

// ---- the targets ---------------------------------------------------------------------

void TreeMarshal() {
    const std::string t = "tree_marshal";
    // The smallest tree there is: one node with empty texts, no children and no parent.
    Save(t, "empty_root", Marshalled(xml_node(nullptr, u"", u"", u"")));

    xml_node example(nullptr, u"", u"", u"");
    xml_node& input = Child(example, u"InputImage0");
    Child(input, u"Width", u"640");
    Child(input, u"Height", u"480");
    Child(Child(input, u"ChannelsBitAllocation"), u"Channel0", u"8");
    Save(t, "image_description", Marshalled(example));

    HostTree host;
    host.mask = host.counters = true;
    const std::string full = Marshalled(*Build(host));
    Save(t, "host_tree", full);
    // P lowered: the texts past the new end read as empty.
    std::string understated = full;
    // 4 is the size field itself and 40 is the amount understated. For a buffer of 1000 bytes the
    // field drops from 996 to 956, while all 1000 bytes stay in the file.
    const std::string lower = Int32Bytes(static_cast<std::int32_t>(full.size()) - 4 - 40);
    understated.replace(0, 4, lower);
    Save(t, "understated_size", understated);

    // Names and values at the edges of reading: a name outside the 16-bit range, which takes a
    // surrogate pair, the same key in two cases, blanks and a plus sign around a number,
    // hexadecimal, one past the 32-bit maximum, the 64-bit minimum, a fraction and an empty value.
    xml_node odd(nullptr, u"\U0001F600root", u"a=\"1\"", u"value and children");
    Child(odd, u"hue", u" 42 ");
    Child(odd, u"HUE", u"+42");
    Child(odd, u"Width", u"0x10");
    Child(odd, u"Height", u"2147483648");
    Child(odd, u"Data", u"-9223372036854775808");
    Child(odd, u"Stride", u"4.2");
    Child(odd, u"Value", u"");
    Save(t, "texts_and_numbers", Marshalled(odd));

    // Negative text lengths and child counts, by hand.
    std::string negative = Int32Bytes(36) + Int32Bytes(-1) + Int32Bytes(-5) + Int32Bytes(0) + Int32Bytes(-3) +
                           Int32Bytes(0) + Int32Bytes(0) + Int32Bytes(0) + Int32Bytes(0) + Int32Bytes(7);
    // The record is ten 4-byte fields and the first one says 36, the 9 x 4 bytes that follow. The
    // size is therefore true, and only the lengths and counts inside are out of range.
    Save(t, "negative_fields", negative);

    std::vector<std::string> dict;
    for (const auto& k : kKeys) {
        // Each key goes in twice: as a complete text field, a length and then its characters, and
        // as bare characters. The length counts characters and not bytes, so Hue is 3 followed by
        // 6 bytes.
        dict.push_back(Int32Bytes(static_cast<std::int32_t>(k.size())) + Utf16Bytes(k));
        dict.push_back(Utf16Bytes(k));
    }
    for (const auto& n : kNumbers) dict.push_back(Utf16Bytes(n));
    // Raw fields for sizes, text lengths and child counts: zero, small values, -1 and both ends of
    // the signed 32-bit range.
    for (std::int32_t v : {0, 1, -1, 0x7FFFFFFF, static_cast<std::int32_t>(0x80000000), 16, 20})
        dict.push_back(Int32Bytes(v));
    Dictionary(t, dict);
}

// Shared by the targets that read the text form. Every key appears bare, as an opening tag and as
// a closing tag, so that one insertion can open or close a known node.
std::vector<std::string> TextDictionary() {
    std::vector<std::string> dict;
    for (const auto& k : kKeys) {
        dict.push_back(k);
        dict.push_back("<" + k + ">");
        dict.push_back("</" + k + ">");
    }
    for (const auto& n : kNumbers) dict.push_back(n);
    // The \\n entry is a backslash and the letter n, two characters, as in the escaped_line_break
    // seed; the real line end has its own entry, \r\n.
    for (const char* s : {"<", ">", "</", "/>", "<?", "?>", "<?xml version=\"1.0\"?>", "\\n", "\r\n", "\t", " "})
        dict.push_back(s);
    return dict;
}

// Each seed is the text of a host's settings tree. One description is edited from seed to seed,
// and assigning {} brings the defaults back. Where that reset is missing, the fields set earlier
// still hold, so the order of the lines decides what a seed contains.
void HostCycle() {
    const std::string t = "host_cycle";
    auto save = [&](const std::string& name, const HostTree& h) { Save(t, name, Text(*Build(h))); };
    HostTree h;
    save("in_place", h);
    // Two bytes of padding after the 12 bytes of pixels in a row.
    h.stride = 14;
    save("in_place_padded", h);
    h = {};
    h.runLocal = 0;
    h.outData = 0;
    save("filter_allocates_output", h);
    // runLocal stays 0 from the seed before. The output's address no longer matters, since Build
    // leaves the whole output node out.
    h.output = false;
    save("no_output_described", h);
    h = {};
    h.runLocal = 0;
    // An address other than the input's 1 is what makes the output separate; the two values need
    // only differ.
    h.outData = 2;
    save("separate_output", h);
    h.runLocal = 1;
    save("separate_output_run_local", h);
    h = {};
    // A negative stride of the same size as the default row stands for rows stored from the bottom
    // up.
    h.stride = -12;
    save("bottom_up", h);
    h = {};
    h.mask = h.counters = true;
    h.width = 9;
    h.stride = 27;
    save("mask_and_counters", h);
    // Works because counters is still set from the seed before; after a reset the kill signal
    // would not be written at all.
    h.kill = true;
    save("killed", h);
    h = {};
    h.width = 120;
    h.height = 100;
    // 120 pixels of 3 bytes, again without padding.
    h.stride = 360;
    h.enabled = 1;
    h.counters = true;
    save("threads", h);
    h = {};
    h.hue = u"180";
    h.saturation = u"500";
    h.value = u"500";
    save("neutral", h);
    h = {};
    // The height is left at 0, so the output keeps the input's 3 rows and only its width shrinks:
    // 2 pixels in a stride of 6.
    h.outWidth = 2;
    h.outStride = 6;
    h.outData = 2;
    save("output_smaller_than_input", h);
    Dictionary(t, TextDictionary());
}

// Unlike HostCycle this never resets the record: every seed is the one before with a few fields
// changed. Moving or removing a step therefore changes all seeds after it.
void Executors() {
    const std::string t = "executors";
    auto save = [&](const std::string& name, const FuzzedRun& r) { Save(t, name, r.Bytes()); };
    FuzzedRun r;
    r.width = 5;
    r.height = 4;
    // 5 pixels of 3 bytes, the same tight row on both sides.
    r.inStride = r.outStride = 15;
    r.hue = 250;
    save("block_direct", r);
    r.width = 200;
    r.height = 60;
    r.inStride = 600;
    // The output row is 4 bytes longer than the 600 bytes of its 200 pixels, so input and output
    // strides differ and a mix-up of the two shows.
    r.outStride = 604;
    r.processors = 15;
    save("block_workers", r);
    r.entry = 1;
    r.executionSize = 3;
    save("box_workers", r);
    r.flags = 1 | 2;
    save("box_mask_progress", r);
    r.flags = 8;
    save("box_in_place", r);
    // Back to the first entry, with the sizes, the execution size of 3 and the strides of 600 and
    // 604 still in force.
    r.entry = 0;
    r.flags = 4;
    save("block_killed", r);
    r.flags = 0;
    // Both strides turn negative together and the output loses its 4 bytes of padding.
    r.inStride = -600;
    r.outStride = -600;
    save("block_bottom_up", r);
    r.inStride = r.outStride = 600;
    r.entry = 2;
    save("partition_block", r);
    r.entry = 3;
    r.executionSize = 7;
    save("partition_box", r);
    r.entry = 0;
    // Pixel size, channel count and stride have to change together: 200 pixels of 4 bytes need a
    // row of 800, where 600 was enough for 3 bytes.
    r.inPixelSize = r.outPixelSize = 32;
    r.inChannels = r.outChannels = 4;
    r.inStride = r.outStride = 800;
    save("block_32_bit", r);

    std::vector<std::string> dict;
    // Field values for the records, most of them chosen for size arithmetic. 0x7FFFFFFF / 3 is
    // 715827882, the largest pixel count whose 3-byte row, 2147483646 bytes, still fits a signed
    // 32-bit integer; one more pixel overflows it.
    for (std::int32_t v : {0, 1, -1, 3, 4, 8, 24, 32, 10000, 0x7FFFFFFF, static_cast<std::int32_t>(0x80000000),
                           0x7FFFFFFF / 3, 345281684, -2147483469}) {
        // Written with the record writer rather than Int32Bytes, so that an entry has the byte
        // form that writer gives an integer.
        ByteWriter w;
        w.Int(v);
        dict.emplace_back(w.bytes.begin(), w.bytes.end());
    }
    Dictionary(t, dict);
}

// The first two seeds come from the project's own writer and so show its usual form; the rest are
// typed by hand for input that writer need not produce, such as unbalanced, empty or cut tags.
void TextForm() {
    const std::string t = "text_form";
    xml_node example(nullptr, u"InputImage0", u"", u"");
    Child(example, u"Width", u"640");
    Child(example, u"Height", u"480");
    Child(Child(example, u"ChannelsBitAllocation"), u"Channel0", u"8");
    Save(t, "image_description", Text(example));
    HostTree h;
    h.mask = h.counters = true;
    Save(t, "host_tree", Text(*Build(h)));
    Save(t, "declaration_and_attributes",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Settings kind=\"hsv\">\r\n\t<Hue unit=\"deg\">200</Hue>\r\n"
         "\t<Empty/>\r\n</Settings>\r\n");
    // The file holds a backslash and an n inside the value and a real line end only after the
    // closing tag.
    Save(t, "escaped_line_break", "<Note>first\\nsecond</Note>\r\n");
    Save(t, "split_value", "<A>one<B>inner</B>two</A>");
    Save(t, "extra_closing_tags", "<A><B>x</B></A></A></Z>trailing");
    // The text stops inside the second tag, before its closing bracket, with the first element
    // still open.
    Save(t, "unclosed_at_end", "<A><B");
    Save(t, "empty_tag", "<A>\r\n<>\r\n</A>");
    // Characters of two, three and four UTF-8 bytes in names, an attribute and a value; the last
    // kind needs a surrogate pair in UTF-16. The letter e is written \x65 because a plain e after
    // \x9F would be read as another digit of that escape.
    Save(t, "non_ascii", "<Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC=1>\xF0\x9F\x98\x80</Gr\xC3\xBC\xC3\x9F\x65>");
    Dictionary(t, TextDictionary());
}

// Hand-written settings texts: a complete file, files with one key or none, values that are no
// usable number, and structure the reader may not expect. They stay short so that a small mutation
// moves from one case to the next.
void SettingsFile() {
    const std::string t = "settings_file";
    Save(t, "written", "<Settings>\r\n\t<Hue>220</Hue>\r\n\t<Saturation>650</Saturation>\r\n"
                       "\t<Value>540</Value>\r\n</Settings>\r\n");
    Save(t, "declaration_first", "<?xml version=\"1.0\"?>\n<Settings><Hue>90</Hue></Settings>\n");
    Save(t, "one_key_lower_case", "<S><value> 600 </value></S>");
    Save(t, "out_of_range", "<Settings><Saturation>1001</Saturation></Settings>");
    Save(t, "not_a_number", "<Settings><Hue>ninety</Hue></Settings>");
    Save(t, "no_parameters", "<Settings><Other>1</Other></Settings>");
    Save(t, "empty_tags", "<>\n</>\n");
    // The same key at two depths with different values, 10 inside a nested element and 20 beside
    // it, so the two can be told apart in the result.
    Save(t, "nested_deeper", "<A><B><Hue>10</Hue></B><Hue>20</Hue></A>");
    std::vector<std::string> dict = TextDictionary();
    // Besides other spellings of the keys these are the UTF-8 byte order mark, a lead byte with
    // nothing after it, and a surrogate encoded as three bytes, which is not valid UTF-8.
    for (const char* s : {"hue", "HUE", "saturation", "value", "\xEF\xBB\xBF", "\xC3", "\xED\xA0\x80"})
        dict.push_back(s);
    Dictionary(t, dict);
}

void Base64() {
    const std::string t = "base64";
    const std::string text = "Pallix settings";
    // FB FF FE falls on a group of three and encodes as +//+, which brings in both characters
    // outside letters and digits. The two bytes left over make the text end in one pad.
    const std::vector<std::uint8_t> binary = {0, 1, 2, 0xFB, 0xFF, 0xFE, 0x80, 0x7F};
    Save(t, "text", base64(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::int32_t>(text.size())));
    Save(t, "binary", base64(binary.data(), static_cast<std::int32_t>(binary.size())));
    // Decodes to the two bytes AB; the next seed, with two pads, decodes to the single byte A.
    Save(t, "one_pad", "QUI=");
    Save(t, "two_pads", "QQ==");
    // ABCD with its two pads left off. The white_space seed is the same text with the pads present
    // and blanks strewn through it.
    Save(t, "no_padding", "QUJDRA");
    Save(t, "white_space", " QU\tJD\r\nRA = =\n");
    // Five characters: the first four give ABC, and the fifth carries 6 bits, too few for a byte.
    Save(t, "lone_character", "QUJDR");
    Save(t, "pad_in_middle", "QQ==QQ==");
    Save(t, "raw_bytes", binary);
    std::vector<std::string> dict = {"=", "==", " ", "\t", "\r\n", "+", "/", "AAAA", "////", "QQ", "QUI", "-", "_"};
    Dictionary(t, dict);
}

// ---- image files, byte by byte --------------------------------------------------------

std::string Be32Bytes(std::uint32_t v) {
    std::string out;
    for (int i = 3; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
    return out;
}
std::string Le16Bytes(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string Be16Bytes(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

// Builds the chunk through the codec's own writer, whose output callback here appends to a string.
// The framing around the data thus comes from the same code the program uses.
std::string PngChunk(const char* type, const std::string& data) {
    std::string out;
    hsvadjust::WriteChunk([&](const std::uint8_t* d, std::size_t n) { out.append(reinterpret_cast<const char*>(d), n); },
                          type, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    return out;
}

// A zlib stream, the form PNG data and compressed text need. The buffer starts at the worst-case
// size; compress then puts the real length in size, and the string is cut to it so that no spare
// zero bytes follow the stream.
std::string Deflated(const std::string& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    out.resize(size);
    return out;
}

// A w x h RGB PNG of 8 bits, rows unfiltered, with `extra` chunks before IDAT.
std::string Png(std::uint32_t w, std::uint32_t h, const std::string& extra = "") {
    const auto ihdr = hsvadjust::ImageHeaderBody(w, h, 3, 8);
    std::string raw;
    for (std::uint32_t y = 0; y < h; ++y) {
        // Each row begins with its filter type, 0 for none. A 3 x 2 picture is thus 2 x (1 + 9) =
        // 20 bytes before compression.
        raw += '\0';
        for (std::uint32_t x = 0; x < w * 3; ++x) raw += static_cast<char>((x * 37 + y * 91) & 0xff);
    }
    // The order is part of the format: IHDR comes first and IEND last, and a colour profile passed
    // in extra has to stand before IDAT.
    return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", std::string(ihdr.begin(), ihdr.end())) + extra +
           PngChunk("IDAT", Deflated(raw)) + PngChunk("IEND", "");
}

// A bottom-up BMP with a 40-byte header, rows padded to 4 bytes.
std::string Bmp(std::int32_t w, std::int32_t h, int bits) {
    // Rounds the row's bits up to whole 32-bit words. Three pixels of 24 bits are 72 bits, (72 +
    // 31) / 32 = 3 words, so 12 bytes; nine pixels of 1 bit take 4 bytes.
    const std::uint32_t row = (static_cast<std::uint32_t>(w) * bits + 31) / 32 * 4;
    // Four bytes for each of the 2^bits colours: 1024 bytes at 8 bits and 8 bytes at 1 bit. Deeper
    // pictures have no palette.
    const std::uint32_t palette = bits <= 8 ? 4u << bits : 0;
    const std::uint32_t offset = 14 + 40 + palette;
    // A negative height means rows stored from the top down. The header below keeps the sign,
    // while the amount of pixel data needs the absolute value.
    const std::uint32_t rows = row * static_cast<std::uint32_t>(h < 0 ? -h : h);
    std::string out = "BM" + Int32Bytes(static_cast<std::int32_t>(offset + rows)) + Int32Bytes(0) +
                      Int32Bytes(static_cast<std::int32_t>(offset)) + Int32Bytes(40) + Int32Bytes(w) + Int32Bytes(h) +
                      Le16Bytes(1) + Le16Bytes(static_cast<std::uint16_t>(bits)) + Int32Bytes(0) +
                      Int32Bytes(static_cast<std::int32_t>(rows)) + Int32Bytes(2835) + Int32Bytes(2835) +
                      Int32Bytes(0) + Int32Bytes(0);
    // Entry i is the grey of level i, the same value in three bytes with the fourth left 0.
    for (std::uint32_t i = 0; i < palette / 4; ++i) out += Int32Bytes(static_cast<std::int32_t>(i * 0x010101u));
    for (std::uint32_t i = 0; i < rows; ++i) out += static_cast<char>(i * 29);
    return out;
}

// The OS/2 form: a 12-byte header of 16-bit sizes.
std::string BmpCore(std::uint16_t w, std::uint16_t h) {
    // For two pixels this is (48 + 31) / 32 * 4 = 8 bytes, so a 2 x 2 file is 26 + 16 = 42 bytes
    // long. The 26 is the 14-byte file header plus the 12-byte form.
    const std::uint32_t row = (w * 24u + 31) / 32 * 4;
    std::string out = "BM" + Int32Bytes(static_cast<std::int32_t>(26 + row * h)) + Int32Bytes(0) + Int32Bytes(26) +
                      Int32Bytes(12) + Le16Bytes(w) + Le16Bytes(h) + Le16Bytes(1) + Le16Bytes(24);
    out += std::string(row * h, '\x40');
    return out;
}

// Appends exactly as many sample bytes as it is told and does not read the header, so the caller
// works the count out: 3 x 2 pixels of 3 bytes are 18, and 2 x 2 at 16 bits are 24. A P4 row of 9
// pixels takes 2 bytes, so two rows are 4.
std::string Pnm(const std::string& header, std::size_t sampleBytes) {
    std::string out = header;
    for (std::size_t i = 0; i < sampleBytes; ++i) out += static_cast<char>(i * 53);
    return out;
}

// A baseline JPEG's header: the IJG tables at quality 75, a 4:2:0 frame, then a scan that
// holds nothing: enough for the probes, not for a decoder.
std::string JpegHeader(bool progressive, int quality = 75) {
    static const int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                  14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                  18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                  49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    static const int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
    // The IJG rule from quality to percent: 75 gives 50, 95 gives 10, and below 50 the other
    // branch grows quickly. Quality must be above 0 because of the division.
    const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    // Tables go in zigzag order; this simple form keeps row order, which only moves the
    // sample entries the estimate reads.
    std::string dqt;
    for (int id = 0; id < 2; ++id) {
        // This byte holds the precision in its high half, 0 for 8-bit entries, and the table
        // number in its low half.
        dqt += static_cast<char>(id);
        for (int k = 0; k < 64; ++k) {
            // Rounded to the nearest. The first luma entry, 16, becomes (16 * 50 + 50) / 100 = 8
            // at quality 75 and 2 at quality 95. The clamp below keeps it from 1 to 255, as an
            // 8-bit entry requires and because 0 is no valid divisor.
            int q = ((id == 0 ? kLuma : kChroma)[k] * scale + 50) / 100;
            dqt += static_cast<char>(q < 1 ? 1 : q > 255 ? 255 : q);
        }
    }
    std::string out = "\xff\xd8";
    out += std::string("\xff\xe0") + Be16Bytes(16) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
    // Both tables share one segment. Its length counts its own two bytes but not the marker: 2 + 2
    // * 65 = 132.
    out += "\xff\xdb" + Be16Bytes(static_cast<std::uint16_t>(2 + dqt.size())) + dqt;
    // 8 bits, 16 x 16 pixels and three components. The 0x22 gives the first one 2 x 2 sampling
    // against 0x11 for the others, which makes the frame 4:2:0.
    const std::string frame = std::string("\x08", 1) + Be16Bytes(16) + Be16Bytes(16) + std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    out += std::string(progressive ? "\xff\xc2" : "\xff\xc0") + Be16Bytes(static_cast<std::uint16_t>(2 + frame.size())) + frame;
    out += "\xff\xda" + Be16Bytes(12) + std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 10);
    return out + "\xff\xd9";
}

// A TIFF header and one IFD of SHORT and LONG entries, `big` in BigTIFF's form.
std::string Tiff(bool little, bool big, const std::vector<std::array<std::uint32_t, 3>>& entries,
                 const std::string& after = "") {
    auto u16 = [&](std::uint16_t v) { return little ? Le16Bytes(v) : Be16Bytes(v); };
    auto u32 = [&](std::uint32_t v) { return little ? Int32Bytes(static_cast<std::int32_t>(v)) : Be32Bytes(v); };
    auto u64 = [&](std::uint64_t v) {
        return little ? u32(static_cast<std::uint32_t>(v)) + u32(static_cast<std::uint32_t>(v >> 32))
                      : u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v));
    };
    std::string out = little ? "II" : "MM";
    if (big) {
        // BigTIFF's header says that offsets are 8 bytes long and puts the directory at 16, right
        // after the header itself. The classic form below puts it at 8 and counts its entries in
        // 16 bits instead of 64.
        out += u16(43) + u16(8) + u16(0) + u64(16) + u64(entries.size());
    } else {
        out += u16(42) + u32(8) + u16(static_cast<std::uint16_t>(entries.size()));
    }
    for (const auto& [tag, type, value] : entries) {
        out += u16(static_cast<std::uint16_t>(tag)) + u16(static_cast<std::uint16_t>(type));
        out += big ? u64(1) : u32(1);
        // The value is padded on the right after it is written. In big-endian order a SHORT of 3
        // must be 00 03 00 00, and writing it as a 32-bit number would put it in the wrong half.
        // Types other than SHORT go out as 32 bits.
        std::string field = type == 3 ? u16(static_cast<std::uint16_t>(value)) : u32(value);
        field.resize(big ? 8 : 4, '\0');
        out += field;
    }
    // A next-directory offset of 0 ends the chain; bytes passed in after follow directly.
    out += big ? u64(0) : u32(0);
    return out + after;
}

std::string Riff(const std::string& chunks) {
    // The size covers the WEBP tag and the chunks but not the 8 bytes before the tag, hence the 4.
    return "RIFF" + Int32Bytes(static_cast<std::int32_t>(4 + chunks.size())) + "WEBP" + chunks;
}
std::string RiffChunk(const char* type, const std::string& data) {
    std::string out = std::string(type, 4) + Int32Bytes(static_cast<std::int32_t>(data.size())) + data;
    // Chunks are padded to even length, and the pad is not counted in the chunk's size. Five bytes
    // of VP8L data say 5 but take 8 + 6 = 14 bytes in the file.
    if (data.size() & 1) out += '\0';
    return out;
}

std::string ExifBlock(bool withPrefix, bool little, std::uint16_t orientation) {
    // Orientation and an XResolution whose offset is 26. The second entry starts at 8 + 2 + 12 =
    // 22, so 26 lies inside it: the fraction is read from the entry's own count and offset, 1 over
    // 26. The block thus stays at 38 bytes with no data after the directory.
    const std::string tiff = Tiff(little, false, {{0x0112, 3, orientation}, {0x011a, 5, 26}});
    return (withPrefix ? std::string("Exif\0\0", 6) : std::string()) + tiff;
}

void ImageChecks() {
    const std::string t = "image_checks";
    Save(t, "png_small", Png(3, 2));
    std::string itxt = std::string("Comment\0\x01\0en\0\0", 15) + Deflated(std::string(200, 'a'));
    // Name, its terminating zero and the compression method, 5 bytes ahead of the stream. The
    // explicit length is needed because a plain literal would end at the first zero.
    std::string iccp = std::string("icc\0\0", 5) + Deflated(std::string(300, '\x11'));
    Save(t, "png_compressed_text", Png(2, 2, PngChunk("iTXt", itxt) + PngChunk("zTXt", std::string("k\0\0", 3) + Deflated("zz")) +
                                             PngChunk("iCCP", iccp)));
    Save(t, "png_exif", Png(1, 1, PngChunk("eXIf", ExifBlock(false, false, 6))));
    std::string cut = Png(4, 4);
    // Takes off the 12 bytes of IEND and the 4 of IDAT's checksum, so the file ends right where
    // the compressed data does.
    Save(t, "png_cut_in_idat", cut.substr(0, cut.size() - 16));
    std::string crc = Png(2, 1);
    // Counted from the end: 12 bytes of IEND, 4 of IDAT's checksum, then 4 more, which reach the
    // first byte of the zlib stream's own Adler-32. Flipping a bit there makes both checksums
    // disagree with the data.
    crc[crc.size() - 20] ^= 1;
    Save(t, "png_bad_crc", crc);
    Save(t, "bmp_24", Bmp(3, 2, 24));
    Save(t, "bmp_8_top_down", Bmp(5, -3, 8));
    Save(t, "bmp_1", Bmp(9, 2, 1));
    Save(t, "bmp_32", Bmp(2, 2, 32));
    Save(t, "bmp_core", BmpCore(2, 2));
    Save(t, "pnm_p6", Pnm("P6\n3 2\n255\n", 18));
    Save(t, "pnm_p6_16", Pnm("P6 2 2 65535\n", 24));
    Save(t, "pnm_p5_comment", Pnm("P5\n# a comment\n4 1\n255\n", 4));
    Save(t, "pnm_p4", Pnm("P4\n9 2\n", 4));
    Save(t, "pnm_p3", "P3\n1 1\n255\n1 2 3\n");
    Save(t, "pnm_p1", "P1\n2 1\n0 1\n");
    Save(t, "jpeg_baseline", JpegHeader(false));
    Save(t, "jpeg_progressive_q95", JpegHeader(true, 95));
    // Tags must rise within a directory, and Tiff does not sort them. These are the size, Deflate
    // compression, the horizontal predictor and one extra sample.
    Save(t, "tiff_le", Tiff(true, false, {{256, 3, 2}, {257, 3, 2}, {259, 3, 8}, {317, 3, 2}, {338, 3, 1}}));
    Save(t, "tiff_be_iptc", Tiff(false, false, {{256, 4, 1}, {259, 3, 5}, {33723, 7, 0x1c020000}}));
    Save(t, "tiff_big", Tiff(true, true, {{259, 3, 32946}, {317, 3, 3}}));
    // The signature byte 2F and then zeros: width and height are stored less one, so this header
    // announces a 1 x 1 picture.
    const std::string vp8l = RiffChunk("VP8L", std::string("\x2f\x00\x00\x00\x00", 5));
    Save(t, "webp_lossless", Riff(vp8l));
    Save(t, "webp_lossy", Riff(RiffChunk("VP8 ", std::string(10, '\0'))));
    // The 2 in VP8X is the animation flag. A frame chunk holds 16 bytes of position, size and
    // timing and then an ordinary image chunk, here the lossless one from above.
    Save(t, "webp_animated", Riff(RiffChunk("VP8X", std::string("\x02\0\0\0\0\0\0\0\0\0", 10)) +
                                   RiffChunk("ANIM", std::string(6, '\0')) +
                                   RiffChunk("ANMF", std::string(16, '\0') + vp8l)));
    Save(t, "exif_jpeg_form", ExifBlock(true, true, 3));
    Save(t, "exif_bare_be", ExifBlock(false, false, 8));
    Save(t, "psd", "8BPS\0\x01");
    Save(t, "gif", "GIF89a\x01\0\x01\0\0\0\0;");
    // Frames of 19532 x 19532 whose 25 bytes of LZW data (minimum code size 0) can make
    // 819200 pixels at most: as the first frame, and after a frame of one pixel.
    const std::string screen("GIF89aLLLL\0\0\0", 13), lzw = "\x19" + std::string(25, 'L') + std::string(1, '\0');
    // The two pairs of L are the width and the height, 0x4C4C = 19532 each. The zero byte after
    // the descriptor is the minimum code size of 0, and lzw is one block of 0x19 = 25 bytes with
    // its terminator.
    const std::string bomb = std::string(",\0\0\0\0LLLL\0", 10) + std::string(1, '\0') + lzw;
    Save(t, "gif_lzw_code_size_0", screen + bomb + ";");
    Save(t, "gif_bomb_second_frame",
         screen + std::string(",\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0", 15) + bomb + ";");
    // The short byte pairs near the end are TIFF tag numbers: BB 83 and 83 BB are 33723 in either
    // byte order, while 03 01, 3D 01 and 52 01 are 259, 317 and 338 in little-endian order, the
    // tags the TIFF seeds above use.
    std::vector<std::string> dict = {"\x89PNG\r\n\x1a\n", "IHDR", "IDAT", "IEND", "iTXt", "zTXt", "iCCP", "eXIf",
                                     "tEXt", "pHYs", "BM", "P1", "P3", "P4", "P5", "P6", "255", "65535", "65536",
                                     "4294967295", "4294967296", "#", "\xff\xd8", "\xff\xdb", "\xff\xc0",
                                     "\xff\xc2", "\xff\xda", "\xff\xd9", "\xff\xff", "II*\0", "MM\0*",
                                     "II+\0\x08\0\0\0", "Exif\0\0", "RIFF", "WEBP", "VP8L", "VP8 ", "VP8X",
                                     "ANMF", "\x01\x01", "\x12\x01\x03\0", "\xbb\x83", "\x83\xbb",
                                     "\x03\x01", "\x3d\x01", "\x52\x01"};
    for (const char* magic : {"8BPS", "gimp xcf", "qoif", "DDS ", "ftypheic", "ftypavif", "%PDF", "FORM", "GIF8"})
        dict.emplace_back(magic);
    // Little-endian sizes and counts. 12 and 40 are the two BMP header lengths written above; the
    // large values sit at the edges of 32-bit arithmetic.
    for (std::int32_t v : {0, 1, -1, 12, 40, 124, 0x7FFFFFFF, static_cast<std::int32_t>(0x80000000), 0x40000000})
        dict.push_back(Int32Bytes(v));
    // The same kind of edges in the byte order of PNG's lengths and dimensions.
    for (std::uint32_t v : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) dict.push_back(Be32Bytes(v));
    Dictionary(t, dict);
}

// Small images of each format the image_read target fuzzes: written by libvips where it
// is built in, and the byte-made files of image_checks that decode.
void ImageRead() {
    const std::string t = "image_read";
    Save(t, "png_small", Png(3, 2));
    Save(t, "png_exif", Png(1, 1, PngChunk("eXIf", ExifBlock(false, false, 6))));
    Save(t, "bmp_24", Bmp(3, 2, 24));
    Save(t, "bmp_8_top_down", Bmp(5, -3, 8));
    Save(t, "pnm_p6", Pnm("P6\n3 2\n255\n", 18));
    Save(t, "pnm_p6_16", Pnm("P6 2 2 65535\n", 24));
    Save(t, "pnm_p5_comment", Pnm("P5\n# a comment\n4 1\n255\n", 4));
    Save(t, "pnm_p4", Pnm("P4\n9 2\n", 4));
    Save(t, "pnm_p3", "P3\n1 1\n255\n1 2 3\n");
#ifdef HSV_MAKE_CORPUS_WITH_VIPS
    using vips::VImage;
    // A 12 x 8 gradient: every channel differs, so that a conversion shows.
    const VImage xy = VImage::xyz(12, 8);
    const VImage x = xy.extract_band(0), y = xy.extract_band(1);
    // The factors keep the gradient within 8 bits: at most 11 * 20 = 220, 7 * 30 = 210 and 18 * 12
    // = 216, so the cast clips nothing. The alpha below ends at 11 * 21 = 231.
    VImage rgb = (x * 20).bandjoin(y * 30).bandjoin((x + y) * 12).cast(VIPS_FORMAT_UCHAR);
    // Marks the joined bands as sRGB, the space from which the conversions to grey, 16-bit and
    // CMYK below have to start.
    rgb = rgb.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const VImage rgba = rgb.bandjoin(x * 21).cast(VIPS_FORMAT_UCHAR);
    const VImage grey = rgb.colourspace(VIPS_INTERPRETATION_B_W);
    const VImage rgb16 = rgb.colourspace(VIPS_INTERPRETATION_RGB16);
    const VImage cmyk = rgb.colourspace(VIPS_INTERPRETATION_CMYK);
    // Encodes one picture by the suffix and its options and saves it. A failure, for instance an
    // encoder this libvips was built without, costs only that seed: the message goes to stderr,
    // the error buffer is cleared so that the text does not run into the next message, and the run
    // goes on.
    auto save = [&](const std::string& name, const VImage& image, const char* suffix) {
        try {
            void* buffer = nullptr;
            std::size_t size = 0;
            // The C call reports failure by its return value, so it is turned into the exception
            // the handler below catches. The last nullptr ends the variable argument list. On
            // success the buffer belongs to this code and is released with g_free.
            if (vips_image_write_to_buffer(image.get_image(), suffix, &buffer, &size, nullptr) != 0)
                throw vips::VError();
            Save(t, name, std::string(static_cast<const char*>(buffer), size));
            g_free(buffer);
        } catch (const vips::VError&) {
            std::fprintf(stderr, "image_read seed %s not written: %s", name.c_str(), vips_error_buffer());
            vips_error_clear();
        }
    };
    save("vips_jpeg", rgb, ".jpg[Q=80]");
    save("vips_jpeg_progressive_444", rgb, ".jpg[Q=92,interlace,subsample_mode=off]");
    save("vips_jpeg_grey", grey, ".jpg");
    save("vips_jpeg_cmyk", cmyk, ".jpg[strip]");  // without the profile: a megabyte
    save("vips_png_rgba", rgba, ".png");
    save("vips_png_16", rgb16, ".png");
    save("vips_png_palette", rgb, ".png[palette]");
    save("vips_png_interlaced_grey", grey, ".png[interlace]");
    save("vips_webp_lossless", rgba, ".webp[lossless]");
    save("vips_webp_lossy", rgb, ".webp[Q=60]");
    // 6000 x 6000 of one colour, a byte of its pixel data flipped: libvips decodes it into
    // a scratch file before it finds the damage.
    try {
        // Adding a constant gives a float image, hence the cast back to 8 bits before writing. One
        // flat colour keeps the file small although it decodes to 6000 * 6000 * 3 = 108 million
        // bytes.
        const VImage flat = VImage::black(6000, 6000, VImage::option()->set("bands", 3)) + 40;
        void* buffer = nullptr;
        std::size_t size = 0;
        if (vips_image_write_to_buffer(flat.cast(VIPS_FORMAT_UCHAR).get_image(), ".webp[lossless]", &buffer, &size,
                                       nullptr) != 0)
            throw vips::VError();
        std::string webp(static_cast<const char*>(buffer), size);
        g_free(buffer);
        // Six tenths of the way in is well past the headers. The exclusive or with FF inverts all
        // eight bits, so the byte is certain to change.
        webp[webp.size() * 6 / 10] ^= static_cast<char>(0xff);
        Save(t, "vips_webp_large_damaged", webp);
    } catch (const vips::VError&) {
        std::fprintf(stderr, "image_read seed vips_webp_large_damaged not written: %s", vips_error_buffer());
        vips_error_clear();
    }
    // A small lossy WebP, a byte of its first partition turned over: libvips reads it into a
    // scratch image on its own workers, where the decoder's failure is only a warning.
    try {
        void* buffer = nullptr;
        std::size_t size = 0;
        if (vips_image_write_to_buffer(rgb.get_image(), ".webp[Q=20]", &buffer, &size, nullptr) != 0)
            throw vips::VError();
        std::string webp(static_cast<const char*>(buffer), size);
        g_free(buffer);
        // The chunk's tag and size take 8 bytes and the key frame's header 10 more, so the first
        // partition begins 18 bytes after the tag. If there is no such chunk, or the file is too
        // short, it is saved as it is.
        if (const std::size_t frame = webp.find("VP8 "); frame != std::string::npos && frame + 18 < webp.size())
            webp[frame + 18] = static_cast<char>(~webp[frame + 18]);
        Save(t, "vips_webp_small_damaged", webp);
    } catch (const vips::VError&) {
        std::fprintf(stderr, "image_read seed vips_webp_small_damaged not written: %s", vips_error_buffer());
        vips_error_clear();
    }
    // A damaged JPEG XL codestream with "ftyp" at its fifth byte, as the fuzzer found it:
    // Exiv2 took it for a QuickTime video, whose reader allocated 2 GiB.
    Save(t, "jxl_codestream_read_as_video",
         std::string(
            "\xff\x0a\x69\x53\x66\x74\x79\x70\x61\x76\x69\x66\x43\x50\x3d\x3f"
            "\x0a\x1a\xff\x0a\x69\x43\x43\x50\x3d\x89\x50\x4e\x47\xff\xda\x0d"
            "\x3f\x0d\x3f\x0a\x3f\x1a\x26\x4a\x85\xb0\x9a\x0a\x03\xc2\x6a\xa6"
            "\xbf\x10\x56\xb3\xc5\xef\xff\xff\xff\x21\xff\xc0\x03\x00\x01\x00"
            "\x00\xa6\xd9\x10\x56\xbd\xc5\x83\x10\x61\xe0\xc1\x8f\x18\xe4\x08"
            "\x28\x47\xff\xda\x0d\x3f\x0d\x3f\x0a\x3f\x1a\x26\x4a\x85\xb0\x9a"
            "\x0a\x03\xc2\x6a\xa6\xbf\x10\x56\xb3\xc5\xef\xff\xff\xff\x21\xff"
            "\xc0\x03\x00\x01\x00\x00\xa6\xd9\x10\x56\xbd\xc5\x83\x03\xc2\x6a"
            "\xa6\xd9\x10\x56\xbd\xc5\x83\xb0\x9a\x4b\x21\x2d\x2d\x3e\x20\x02"
            "\x20\x6f\x0a\x1a\x02\x20\x6f\xa7\xf2\xf5\x86\x00\xc1",
             157));
    save("vips_tiff_deflate", rgb, ".tif[compression=deflate,predictor=horizontal]");
    // The tile is larger than the 12 x 8 picture, so the single tile is padded on two sides.
    save("vips_tiff_lzw_tiled", rgba, ".tif[compression=lzw,tile,tile_width=16,tile_height=16]");
    save("vips_tiff_16", rgb16, ".tif");
    save("vips_tiff_cmyk_jpeg", cmyk, ".tif[compression=jpeg,strip]");
    save("vips_gif", rgb, ".gif");
    save("vips_pgm", grey, ".pgm");
    // Divided by 255 so that the samples of the floating-point formats run from 0 to 1.
    save("vips_pfm", rgb.cast(VIPS_FORMAT_FLOAT) / 255, ".pfm");
    save("vips_radiance", rgb.cast(VIPS_FORMAT_FLOAT) / 255, ".hdr");
    save("vips_bmp", rgb, ".bmp");
    save("vips_jp2k", rgb, ".j2k");
    save("vips_jxl", rgb, ".jxl[lossless]");
    save("vips_heif", rgb, ".avif[Q=40,effort=0]");
#endif
    // Chunk names and signatures of the formats seeded above, with the JPEG markers for tables,
    // frames, scans and metadata.
    std::vector<std::string> dict = {"\x89PNG\r\n\x1a\n", "IHDR", "IDAT", "IEND", "PLTE", "tRNS", "iCCP", "eXIf",
                                     "BM", "P5", "P6", "P7", "Pf", "PF", "255", "65535", "\xff\xd8", "\xff\xdb",
                                     "\xff\xc0", "\xff\xc2", "\xff\xc4", "\xff\xda", "\xff\xd9", "\xff\xe1",
                                     "\xff\xee", "II*\0", "MM\0*", "Exif\0\0", "RIFF", "WEBP", "VP8L", "VP8 ",
                                     "VP8X", "ALPH", "GIF89a", "NETSCAPE2.0", "#?RADIANCE", "FORMAT=32-bit_rle_rgbe",
                                     "\xff\x4f\xff\x51", "\xff\x0a", "ftypavif", "ftypheic"};
    for (std::int32_t v : {0, 1, -1, 0x7FFFFFFF, 0x1000, 0x10000}) dict.push_back(Int32Bytes(v));
    for (std::uint32_t v : {0xFFFFu, 0x10000u, 0x7FFFFFFFu}) dict.push_back(Be32Bytes(v));
    Dictionary(t, dict);
}

// Small JPEGs made with libjpeg: the samplings, grey, restarts and optimised tables the
// reader takes, and a progressive one it declines. The first byte is the target's
// choice of skippers.
std::string SmallJpeg(int width, int height, int components, int h, int v, int restartRows, bool optimise,
                      bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error handler has to be in place before the compressor is created, which may already
    // report through it. It is a local that c points to, so it must live as long as c. The
    // standard handler prints its message and ends the process, so no call below returns an error
    // to check.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the memory itself and may move it as the output grows.
    // Pointer and size are therefore final only after jpeg_finish_compress, and the buffer has to
    // be freed here.
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = components;
    c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Picks its defaults from in_color_space, so that must be set first. It also resets the
    // quality and sampling, so those have to come after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    // Only the first component's factors change, the others keep 1 x 1: 2 and 2 give 4:2:0, 1 and
    // 1 give 4:4:4. For grey the h and v arguments are ignored.
    if (components == 3) {
        c.comp_info[0].h_samp_factor = h;
        c.comp_info[0].v_samp_factor = v;
    }
    // Counted in rows of MCUs, so 1 puts a restart marker after each such row but the last, and 0
    // writes none.
    c.restart_in_rows = restartRows;
    c.optimize_coding = optimise ? TRUE : FALSE;
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * components);
    // A fixed start for the generator below, so that every run makes the same pixels and, with the
    // same libjpeg, the same seed files.
    std::uint32_t state = 7;
    while (c.next_scanline < c.image_height) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            // A slope of at most 199 plus the generator's top 4 bits, 0 to 15, so the sum stays at
            // 214 or less and fits the byte. The noise gives the entropy coder varied codes to
            // write.
            row[i] = static_cast<std::uint8_t>((i * 5 + c.next_scanline * 3) % 200 + (state >> 28));
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // The target computes 1 + 3 % 4 = 4 from this byte, so every seed starts with the most
    // skippers it allows.
    std::string bytes(1, '\x03');
    bytes.append(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return bytes;
}

// The sizes are not multiples of the MCU, so the right and bottom edges hold partly used blocks.
// At 4:2:0 the MCU is 16 x 16, and 37 x 41 pixels take 3 x 3 of them, the last column 5 pixels
// wide and the last row 9 high.
void JpegBands() {
    const std::string t = "jpeg_bands";
    Save(t, "s444", SmallJpeg(37, 29, 3, 1, 1, 0, false, false));
    Save(t, "s420", SmallJpeg(37, 41, 3, 2, 2, 0, false, false));
    Save(t, "s422_restarts", SmallJpeg(45, 29, 3, 2, 1, 1, false, false));
    Save(t, "s440_optimised", SmallJpeg(21, 50, 3, 1, 2, 0, true, false));
    Save(t, "grey", SmallJpeg(30, 30, 1, 1, 1, 0, false, false));
    Save(t, "progressive", SmallJpeg(24, 24, 3, 2, 2, 0, false, true));
    // The markers the index walks and the bands repeat; stuffing and fill bytes.
    std::vector<std::string> dict = {"\xFF\xD8", "\xFF\xD9", "\xFF\xDA", "\xFF\xDB", "\xFF\xC0", "\xFF\xC1",
                                     "\xFF\xC2", "\xFF\xC4", "\xFF\xDD", "\xFF\xE0", "\xFF\xEE",
                                     std::string("\xFF\x00", 2), "\xFF\xFF", "JFIF", "Adobe"};
    // The eight restart markers, FF D0 to FF D7, which a scan uses in turn.
    for (int n = 0; n < 8; ++n) dict.push_back(std::string("\xFF") + static_cast<char>(0xD0 + n));
    Dictionary(t, dict);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FUZZ_DIR\n", argv[0]);
        return 2;
    }
    // Must come before the calls below, since each of them writes under this folder.
    root = argv[1];
    TreeMarshal();
    HostCycle();
    Executors();
    TextForm();
    SettingsFile();
    Base64();
    ImageChecks();
#ifdef HSV_MAKE_CORPUS_WITH_VIPS
    // ImageRead is the first step that calls libvips, so the library starts only here. If it
    // cannot start, the seeds above are already written, while those of image_read and jpeg_bands
    // are not, and the exit status is 1.
    if (VIPS_INIT(argv[0]) != 0) {
        std::fprintf(stderr, "cannot start libvips\n");
        return 1;
    }
#endif
    ImageRead();
    JpegBands();
    return 0;
}
