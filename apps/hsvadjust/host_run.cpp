/*
 * Drives a plug-in through XML trees passed as marshalled bytes, with pixels, counters and the
 * kill flag handed over as addresses inside them. CheckSupportedFormats belongs first: it settles
 * the interface version and the message handler, and makes sure of the 24-bit pixels that
 * RunFilter takes for granted. RunFilter then sends a request, reads back the settings the filter
 * made of it, and executes those settings on the image. DescribePlugin only turns the plug-in's
 * answers into text. Failures leave as Failure exceptions.
 */
#include "host_run.h"

#include <cstring>
#include <memory>

#include "failure.h"
#include "interrupt.h"
#include "platform/text_stream.h"
#include "platform/utf8.h"
#include "progress.h"
#include "tree/xml_node.h"
#include "tree/xml_parser.h"

namespace hsvadjust {

using FilterSpace::xml_node;

namespace {

constexpr std::int32_t kApiVersion = PALLIX_FILTER_API_VERSION;

std::intptr_t Address(const void* p) { return reinterpret_cast<std::intptr_t>(p); }

std::unique_ptr<xml_node> Unmarshal(const std::uint8_t* buffer) { return std::make_unique<xml_node>(buffer); }

// The buffer is four bytes longer than DangerousGetSize says: a size of 100 means 104 bytes to
// copy.
std::vector<std::uint8_t> Marshal(const xml_node& node) {
    auto buffer = node.XML_Tree_Marshal();
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + 4 + node.DangerousGetSize());
}

void AddImageDescription(xml_node& root, const char16_t* name, const char16_t* pin, const QImage& image) {
    auto& node = *root.children.emplace_back(std::make_unique<xml_node>(&root, name, u"", u""));
    node.XmlSetChildValueByName(u"PinName", std::u16string(pin), false);
    node.XmlSetChildValueByName(u"Width", image.width());
    node.XmlSetChildValueByName(u"Height", image.height());
    // The stride need not be 3 * width: QImage normally pads rows to 4 bytes, so 5 pixels take 15
    // bytes and a stride of 16.
    node.XmlSetChildValueByName(u"Stride", static_cast<std::int32_t>(image.bytesPerLine()));
    node.XmlSetChildValueByName(u"Packed", 1);
    node.XmlSetChildValueByName(u"Interleaved", 1);
    node.XmlSetChildValueByName(u"ChannelCount", 3);
    node.XmlSetChildValueByName(u"PixelSize", 24);
    node.XmlSetChildAddressByName(u"Data", Address(image.constBits()));
    node.XmlAddTag(u"ChannelsBitAllocation");
    xml_node& bits = *node.children.back();
    for (int c = 0; c < 3; ++c) bits.XmlSetChildValueByName(u"Channel" + FilterSpace::DecimalText(c), 8);
}

// The getter's result is ignored: `fallback` comes back because `v` already holds it, which relies
// on the getter leaving `v` alone for a missing key.
std::int32_t IntChild(const xml_node& node, std::u16string_view key, std::int32_t fallback) {
    std::int32_t v = fallback;
    node.XmlGetChildValueByName(key, v);
    return v;
}

std::intptr_t AddressChild(const xml_node& node, std::u16string_view key) {
    std::intptr_t v = 0;
    node.XmlGetChildValueByName(key, v);
    return v;
}

const xml_node* Child(const xml_node& node, std::u16string_view key) {
    xml_node* child = nullptr;
    node.XmlGetChildByName(child, key);
    return child;
}

// The filter's messages (a refused tree) go to standard error as one line each; a
// command-line run never waits on a message box.
extern "C" void PrintMessage(const char16_t* text, void*) {
    std::string line = "hsvadjust: filter: " + FilterSpace::Utf16ToUtf8(text != nullptr ? text : u"") + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void CheckSupportedFormats(const Plugin& plugin) {
    if (plugin.GetAPIVersion() != kApiVersion)
        throw Failure(kFailed, plugin.path + ": plug-in interface version " + std::to_string(plugin.GetAPIVersion()) +
                                   ", this host speaks " + std::to_string(kApiVersion));
    // Set before the formats are asked for, so that a complaint raised while they are made is
    // already printed as a line.
    plugin.SetMessageHandler(PrintMessage, nullptr);
    PluginBuffer formats(plugin, plugin.GetSupportedFormats());
    if (formats.get() == nullptr)
        throw Failure(kFailed, plugin.path + ": no supported formats: " + plugin.LastErrorText());
    auto tree = Unmarshal(formats.get());
    for (const char16_t* name : {u"InputImage0", u"OutputImage0"}) {
        const xml_node* image = Child(*tree, name);
        const xml_node* bits = image != nullptr ? Child(*image, u"ChannelsBitAllocation") : nullptr;
        // A missing value reads as 0, which matches none of the expected numbers, so an incomplete
        // description is refused like a wrong one.
        const bool fits = image != nullptr && IntChild(*image, u"ChannelCount", 0) == 3 &&
                          IntChild(*image, u"PixelSize", 0) == 24 && IntChild(*image, u"Interleaved", 0) == 1 &&
                          bits != nullptr && IntChild(*bits, u"Channel0", 0) == 8 &&
                          IntChild(*bits, u"Channel1", 0) == 8 && IntChild(*bits, u"Channel2", 0) == 8;
        if (!fits)
            throw Failure(kFailed, plugin.path + ": the plug-in does not take 24-bit images of three 8-bit channels");
    }
}

void RunFilter(const Plugin& plugin, const std::string& name, LoadedImage& image, Parameters& parameters,
               const RunOptions& options) {
    QImage& pixels = image.pixels;
    // The host's variables; the filter reaches them through their addresses in the tree.
    alignas(4) std::int32_t progress = 0;
    alignas(4) std::int32_t total = 0;

    xml_node root(nullptr, u"", u"", u"");
    AddImageDescription(root, u"InputImage0", u"Input", pixels);
    if (options.mask != nullptr) {
        root.XmlAddTag(u"Mask");
        root.children.back()->XmlSetChildAddressByName(u"Data", Address(options.mask->data()));
    }
    root.XmlSetChildAddressByName(u"Processing_Size", Address(&total));
    root.XmlSetChildAddressByName(u"Processing_Ptr", Address(&progress));
    root.XmlSetChildValueByName(u"Pallix!Enabled", options.multiCore ? 1 : 0);
    root.XmlSetChildAddressByName(u"Pallix!KillSignal", Address(KillFlag()));
    // In place: the output is written over the host's copy of the input.
    root.XmlSetChildValueByName(u"Run_Local", 1);
    root.XmlSetChildValueByName(u"Hue", parameters.hue);
    root.XmlSetChildValueByName(u"Saturation", parameters.saturation);
    root.XmlSetChildValueByName(u"Value", parameters.value);

    const std::vector<std::uint8_t> request = Marshal(root);
    PluginBuffer settings(plugin, plugin.CreateFilterSettings(request.data(), !options.dialog));
    // With a dialog, null and no error text is taken as the user's cancelling; null with a text,
    // or without a dialog, is a failure.
    if (settings.get() == nullptr) {
        const std::string why = plugin.LastErrorText();
        if (options.dialog && why.empty()) throw Failure(kCancelled, "cancelled in the dialog");
        throw Failure(kFailed, name + ": the filter refused the settings" + (why.empty() ? "" : ": " + why));
    }

    // A copy for reading only: ExecuteFilter gets the bytes in `settings`, so a change to this
    // tree would not reach the filter.
    auto negotiated = Unmarshal(settings.get());
    const xml_node* output = Child(*negotiated, u"OutputImage0");
    if (output == nullptr) throw Failure(kFailed, name + ": the filter's settings have no output image");
    const std::intptr_t outData = AddressChild(*output, u"Data");
    const std::int32_t outStride = IntChild(*output, u"Stride", 0);
    // These tests bound the copy at the end: for 5 pixels a stride of 15 or 16 passes and 12 is
    // refused.
    if (IntChild(*output, u"Width", 0) != pixels.width() || IntChild(*output, u"Height", 0) != pixels.height() ||
        IntChild(*output, u"ChannelCount", 0) != 3 || outData == 0 || outStride < 3 * pixels.width())
        throw Failure(kFailed, name + ": the filter's settings describe another output image");
    // Output memory that the filter allocated (it should not, for an in-place run) is
    // ours to release once the pixels are copied out.
    std::unique_ptr<PluginBuffer> allocated;
    // constBits does not detach, so it still gives the address put into the request; bits() might
    // move a shared image and make an in-place result look foreign.
    if (outData != Address(pixels.constBits()))
        allocated = std::make_unique<PluginBuffer>(plugin, reinterpret_cast<std::uint8_t*>(outData));
    // Written back before the run, so the caller sees the values the filter settled on even when
    // the run then fails; a key left out keeps the value asked for.
    parameters.hue = IntChild(*negotiated, u"Hue", parameters.hue);
    parameters.saturation = IntChild(*negotiated, u"Saturation", parameters.saturation);
    parameters.value = IntChild(*negotiated, u"Value", parameters.value);
    // Ends the life of `output`; what is needed of it was copied out above.
    negotiated.reset();

    if (Interrupted()) throw Failure(kInterrupted, "");
    bool ran;
    {
        // The bar lives only in this block, so it is gone before a failure below is thrown. The
        // product is 64-bit: 50000 x 50000 is 2500000000, more than a signed 32-bit number holds.
        ProgressBar bar(options.progressBar, &progress,
                        static_cast<std::int64_t>(pixels.width()) * pixels.height());
        ran = plugin.ExecuteFilter(settings.get());
    }
    // Asked before `ran`, so that a filter stopped by the interrupt is reported as interrupted and
    // not as failed, whatever it returned.
    if (Interrupted()) throw Failure(kInterrupted, "");
    if (!ran) {
        const std::string why = plugin.LastErrorText();
        throw Failure(kFailed, name + ": the filter failed" + (why.empty() ? "" : ": " + why));
    }
    if (allocated != nullptr) {
        // Row by row, since the two strides may differ: with a stride of 16, row 2 starts at byte
        // 32, and only its first 3 * width bytes are copied.
        const auto* from = reinterpret_cast<const uchar*>(outData);
        for (int y = 0; y < pixels.height(); ++y)
            std::memcpy(pixels.scanLine(y), from + static_cast<std::size_t>(outStride) * y,
                        static_cast<std::size_t>(pixels.width()) * 3);
    }
}

std::string DescribePlugin(const Plugin& plugin) {
    std::string text;
    text += "Plug-in:         " + plugin.path + "\n";
    text += "Name:            " + FilterSpace::Utf16ToUtf8(plugin.GetFilterName()) + "\n";
    text += "Group:           " + FilterSpace::Utf16ToUtf8(plugin.GetFilterGroupName()) + "\n";
    text += "Filter version:  " + std::to_string(plugin.GetFilterVersion()) + "\n";
    text += "API version:     " + std::to_string(plugin.GetAPIVersion()) + "\n";
    text += std::string("Can localize:    ") + (plugin.CanLocalize() ? "yes" : "no") + "\n";
    text += "Supported formats:\n";
    PluginBuffer formats(plugin, plugin.GetSupportedFormats());
    if (formats.get() == nullptr)
        throw Failure(kFailed, plugin.path + ": no supported formats: " + plugin.LastErrorText());
    auto tree = Unmarshal(formats.get());
    // The writer fills `form` with UTF-16, which is converted in one piece once the tree is
    // written.
    std::u16string form;
    FilterSpace::text_writer writer(form);
    FilterSpace::xml_parser::write_xmltree_into_file(&writer, tree.get(), u"");
    text += FilterSpace::Utf16ToUtf8(form);
    return text;
}

}  // namespace hsvadjust
