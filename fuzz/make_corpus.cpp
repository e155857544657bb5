// Writes every fuzz target's seed corpus (corpus/<target>/) and dictionary
// (dict/<target>.dict) into the fuzz folder given, from trees and records built here:
//
//   fuzz_make_corpus FUZZ_DIR
//
// The seeds are small, valid or nearly valid examples of each input, so that the fuzzer
// starts from the paths a real host takes; the dictionaries hold the settings tree's keys
// and the numbers at the edges of its fields.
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

using namespace FilterSpace;
using namespace FilterSpace::fuzzing;
namespace fs = std::filesystem;

namespace {

fs::path root;

void Save(const std::string& target, const std::string& name, const std::string& bytes) {
    const fs::path dir = root / "corpus" / target;
    fs::create_directories(dir);
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
}

void Save(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    Save(target, name, std::string(bytes.begin(), bytes.end()));
}

std::string Marshalled(const xml_node& tree) {
    const auto buffer = tree.XML_Tree_Marshal();
    return std::string(reinterpret_cast<const char*>(buffer.get()), static_cast<std::size_t>(tree.DangerousGetSize()) + 4);
}

std::string Text(const xml_node& tree) {
    std::u16string text;
    text_writer writer(text);
    xml_parser::write_xmltree_into_file(&writer, &tree, u"");
    return Utf16ToUtf8(text);
}

xml_node& Child(xml_node& parent, const std::u16string& name, const std::u16string& value = u"") {
    return *parent.children.emplace_back(std::make_unique<xml_node>(&parent, name, u"", value));
}

// An image description as a host writes it; Data is any address, the targets that run
// the filter put their own memory there.
void Image(xml_node& root, const std::u16string& name, std::int32_t width, std::int32_t height,
           std::int32_t stride, std::intptr_t data = 1) {
    xml_node& image = Child(root, name);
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
    for (int c = 0; c < 3; ++c) Child(bits, u"Channel" + DecimalText(c), u"8");
}

struct HostTree {
    std::int32_t width = 4, height = 3, stride = 12;
    bool output = true;
    std::int32_t outWidth = 0, outHeight = 0, outStride = 0;  // 0: as the input
    std::intptr_t outData = 1;  // the input's: in place
    bool mask = false, counters = false, kill = false;
    std::int32_t runLocal = 1, enabled = 0;
    std::u16string hue = u"200", saturation = u"650", value = u"450";
};

std::unique_ptr<xml_node> Build(const HostTree& h) {
    auto root = std::make_unique<xml_node>(nullptr, u"Settings", u"", u"");
    Image(*root, u"InputImage0", h.width, h.height, h.stride);
    if (h.output)
        Image(*root, u"OutputImage0", h.outWidth ? h.outWidth : h.width, h.outHeight ? h.outHeight : h.height,
              h.outStride ? h.outStride : h.stride, h.outData);
    if (h.mask) Child(Child(*root, u"Mask"), u"Data", u"1");
    Child(*root, u"Hue", h.hue);
    Child(*root, u"Saturation", h.saturation);
    Child(*root, u"Value", h.value);
    Child(*root, u"Run_Local", DecimalText(h.runLocal));
    Child(*root, u"Pallix!Enabled", DecimalText(h.enabled));
    if (h.counters) {
        Child(*root, u"Processing_Ptr", u"1");
        Child(*root, u"Processing_Size", u"1");
        Child(*root, u"Pallix!KillSignal", h.kill ? u"1" : u"2");
    }
    return root;
}

const std::vector<std::string> kKeys = {
    "InputImage0", "OutputImage0", "PinName",  "Input",          "Output",     "Width",
    "Height",      "Stride",       "Packed",   "Interleaved",    "ChannelCount", "PixelSize",
    "Data",        "ChannelsBitAllocation",    "Channel0",       "Channel1",   "Channel2",
    "Mask",        "Hue",          "Saturation", "Value",        "Run_Local",  "Pallix!Enabled",
    "Pallix!KillSignal", "Pallix!ExecutionSize", "Processing_Ptr", "Processing_Size", "Settings",
    "InputImageCount", "OutputImageCount"};

const std::vector<std::string> kNumbers = {"0",          "1",           "-1",         "3",
                                           "8",          "24",          "180",        "360",
                                           "500",        "1000",        "10000",      "-2147483648",
                                           "2147483647", "2147483648",  "-2147483469", "345281684",
                                           "9223372036854775807", "-9223372036854775808"};

std::string Escaped(const std::string& bytes) {
    std::string out = "\"";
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

void Dictionary(const std::string& target, const std::vector<std::string>& entries) {
    fs::create_directories(root / "dict");
    std::ofstream file(root / "dict" / (target + ".dict"), std::ios::trunc);
    file << "# " << target << ": written by fuzz_make_corpus\n";
    for (const auto& e : entries) file << Escaped(e) << "\n";
}

std::string Utf16Bytes(const std::string& ascii) {
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::string Int32Bytes(std::int32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * i));
    return out;
}

// ---- the targets ---------------------------------------------------------------------

void TreeMarshal() {
    const std::string t = "tree_marshal";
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
    const std::string lower = Int32Bytes(static_cast<std::int32_t>(full.size()) - 4 - 40);
    understated.replace(0, 4, lower);
    Save(t, "understated_size", understated);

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
    Save(t, "negative_fields", negative);

    std::vector<std::string> dict;
    for (const auto& k : kKeys) {
        dict.push_back(Int32Bytes(static_cast<std::int32_t>(k.size())) + Utf16Bytes(k));
        dict.push_back(Utf16Bytes(k));
    }
    for (const auto& n : kNumbers) dict.push_back(Utf16Bytes(n));
    for (std::int32_t v : {0, 1, -1, 0x7FFFFFFF, static_cast<std::int32_t>(0x80000000), 16, 20})
        dict.push_back(Int32Bytes(v));
    Dictionary(t, dict);
}

std::vector<std::string> TextDictionary() {
    std::vector<std::string> dict;
    for (const auto& k : kKeys) {
        dict.push_back(k);
        dict.push_back("<" + k + ">");
        dict.push_back("</" + k + ">");
    }
    for (const auto& n : kNumbers) dict.push_back(n);
    for (const char* s : {"<", ">", "</", "/>", "<?", "?>", "<?xml version=\"1.0\"?>", "\\n", "\r\n", "\t", " "})
        dict.push_back(s);
    return dict;
}

void HostCycle() {
    const std::string t = "host_cycle";
    auto save = [&](const std::string& name, const HostTree& h) { Save(t, name, Text(*Build(h))); };
    HostTree h;
    save("in_place", h);
    h.stride = 14;
    save("in_place_padded", h);
    h = {};
    h.runLocal = 0;
    h.outData = 0;
    save("filter_allocates_output", h);
    h.output = false;
    save("no_output_described", h);
    h = {};
    h.runLocal = 0;
    h.outData = 2;
    save("separate_output", h);
    h.runLocal = 1;
    save("separate_output_run_local", h);
    h = {};
    h.stride = -12;
    save("bottom_up", h);
    h = {};
    h.mask = h.counters = true;
    h.width = 9;
    h.stride = 27;
    save("mask_and_counters", h);
    h.kill = true;
    save("killed", h);
    h = {};
    h.width = 120;
    h.height = 100;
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
    h.outWidth = 2;
    h.outStride = 6;
    h.outData = 2;
    save("output_smaller_than_input", h);
    Dictionary(t, TextDictionary());
}

void Executors() {
    const std::string t = "executors";
    auto save = [&](const std::string& name, const FuzzedRun& r) { Save(t, name, r.Bytes()); };
    FuzzedRun r;
    r.width = 5;
    r.height = 4;
    r.inStride = r.outStride = 15;
    r.hue = 250;
    save("block_direct", r);
    r.width = 200;
    r.height = 60;
    r.inStride = 600;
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
    r.entry = 0;
    r.flags = 4;
    save("block_killed", r);
    r.flags = 0;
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
    r.inPixelSize = r.outPixelSize = 32;
    r.inChannels = r.outChannels = 4;
    r.inStride = r.outStride = 800;
    save("block_32_bit", r);

    std::vector<std::string> dict;
    for (std::int32_t v : {0, 1, -1, 3, 4, 8, 24, 32, 10000, 0x7FFFFFFF, static_cast<std::int32_t>(0x80000000),
                           0x7FFFFFFF / 3, 345281684, -2147483469}) {
        ByteWriter w;
        w.Int(v);
        dict.emplace_back(w.bytes.begin(), w.bytes.end());
    }
    Dictionary(t, dict);
}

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
    Save(t, "escaped_line_break", "<Note>first\\nsecond</Note>\r\n");
    Save(t, "split_value", "<A>one<B>inner</B>two</A>");
    Save(t, "extra_closing_tags", "<A><B>x</B></A></A></Z>trailing");
    Save(t, "unclosed_at_end", "<A><B");
    Save(t, "empty_tag", "<A>\r\n<>\r\n</A>");
    Save(t, "non_ascii", "<Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC=1>\xF0\x9F\x98\x80</Gr\xC3\xBC\xC3\x9F\x65>");
    Dictionary(t, TextDictionary());
}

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
    Save(t, "nested_deeper", "<A><B><Hue>10</Hue></B><Hue>20</Hue></A>");
    std::vector<std::string> dict = TextDictionary();
    for (const char* s : {"hue", "HUE", "saturation", "value", "\xEF\xBB\xBF", "\xC3", "\xED\xA0\x80"})
        dict.push_back(s);
    Dictionary(t, dict);
}

void Base64() {
    const std::string t = "base64";
    const std::string text = "Pallix settings";
    const std::vector<std::uint8_t> binary = {0, 1, 2, 0xFB, 0xFF, 0xFE, 0x80, 0x7F};
    Save(t, "text", base64(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<std::int32_t>(text.size())));
    Save(t, "binary", base64(binary.data(), static_cast<std::int32_t>(binary.size())));
    Save(t, "one_pad", "QUI=");
    Save(t, "two_pads", "QQ==");
    Save(t, "no_padding", "QUJDRA");
    Save(t, "white_space", " QU\tJD\r\nRA = =\n");
    Save(t, "lone_character", "QUJDR");
    Save(t, "pad_in_middle", "QQ==QQ==");
    Save(t, "raw_bytes", binary);
    std::vector<std::string> dict = {"=", "==", " ", "\t", "\r\n", "+", "/", "AAAA", "////", "QQ", "QUI", "-", "_"};
    Dictionary(t, dict);
}

// Small JPEGs made with libjpeg: the samplings, grey, restarts and optimised tables the
// reader takes, and a progressive one it declines. The first byte is the target's
// choice of skippers.
std::string SmallJpeg(int width, int height, int components, int h, int v, int restartRows, bool optimise,
                      bool progressive) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = components;
    c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    if (components == 3) {
        c.comp_info[0].h_samp_factor = h;
        c.comp_info[0].v_samp_factor = v;
    }
    c.restart_in_rows = restartRows;
    c.optimize_coding = optimise ? TRUE : FALSE;
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * components);
    std::uint32_t state = 7;
    while (c.next_scanline < c.image_height) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            row[i] = static_cast<std::uint8_t>((i * 5 + c.next_scanline * 3) % 200 + (state >> 28));
        }
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string bytes(1, '\x03');
    bytes.append(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return bytes;
}

void JpegBands() {
    const std::string t = "jpeg_bands";
    Save(t, "s444", SmallJpeg(37, 29, 3, 1, 1, 0, false, false));
    Save(t, "s420", SmallJpeg(37, 41, 3, 2, 2, 0, false, false));
    Save(t, "s422_restarts", SmallJpeg(45, 29, 3, 2, 1, 1, false, false));
    Save(t, "s440_optimised", SmallJpeg(21, 50, 3, 1, 2, 0, true, false));
    Save(t, "grey", SmallJpeg(30, 30, 1, 1, 1, 0, false, false));
    Save(t, "progressive", SmallJpeg(24, 24, 3, 2, 2, 0, false, true));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FUZZ_DIR\n", argv[0]);
        return 2;
    }
    root = argv[1];
    TreeMarshal();
    HostCycle();
    Executors();
    TextForm();
    SettingsFile();
    Base64();
    JpegBands();
    // The image reader's seeds come with its target, once hsvadjust reads through libvips.
    return 0;
}
