// Fuzz target: a whole host cycle through the plug-in's exported C functions, as a
// hostile or careless host would drive it.
//
// The input is a settings tree in the text form (its outermost element is the root the
// host sends). Every address in it is replaced by memory this target owns, sized exactly
// from the same tree's own description, so that AddressSanitizer sees any access beyond
// what the host described:
//   InputImage0/Data, OutputImage0/Data   |Stride| x Height bytes (a negative Stride:
//                                         Data is the top row, at the end of the block)
//   Mask/Data                             (Width + 7) / 8 x Height bytes of the input
//   Processing_Ptr, Processing_Size,
//   Pallix!KillSignal                     one 32-bit integer each (the kill flag starts
//                                         at the number the text held)
// An address text that is 0 or not a number stays as it is. A tree whose images would
// take more than 4 MiB is skipped.
//
// The cycle: ExecuteFilter on the host's own tree (a host may skip the negotiation), then
// CreateFilterSettings with silent set, ExecuteFilter on what it returned, and
// ReleaseBuffer for that buffer and for output memory the filter allocated. Every refusal
// must say why (LastError); memory no run writes to must stay as it was, and so must the
// row padding of an output the host described with 24-bit pixels.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "host_memory.h"
#include "pallix/filter_abi.h"
#include "platform/text_stream.h"
#include "platform/upper_case.h"
#include "tree/xml_node.h"
#include "tree/xml_parser.h"

using namespace FilterSpace;
using namespace FilterSpace::fuzzing;

namespace {

void SwallowMessage(const char16_t*, void*) {}

std::optional<std::int64_t> Number(const xml_node& node, std::u16string_view tag) {
    try {
        std::intptr_t v = 0;
        if (node.XmlGetChildValueByName(tag, v)) return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::int32_t> Number32(const xml_node& node, std::u16string_view tag) {
    try {
        std::int32_t v = 0;
        if (node.XmlGetChildValueByName(tag, v)) return v;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Points every Data child of `node` that carries an address at `address`.
void ReplaceAddresses(xml_node& node, std::u16string_view tag, std::intptr_t address) {
    for (auto& child : node.children) {
        if (!NamesMatch(child->name, tag)) continue;
        std::intptr_t old = 0;
        if (child->XmlGetIntPtrValue(old) && old != 0) child->value = DecimalText(address);
    }
}

// Gives every image description its memory; false when the tree asks for too much. Two
// descriptions with the same address and the same rows share their memory, as an input
// and an output in place do.
using Placed = std::map<std::tuple<std::int64_t, std::int32_t, std::int32_t>, Block*>;
bool PlaceImage(HostMemory& host, Placed& placed, xml_node& image) {
    const auto width = Number32(image, u"Width");
    const auto height = Number32(image, u"Height");
    const auto stride = Number32(image, u"Stride");
    const auto old = Number(image, u"Data");
    const auto key = std::tuple(old.value_or(0), stride.value_or(0), height.value_or(0));
    const bool layout24 = Number32(image, u"ChannelCount") == 3 && Number32(image, u"PixelSize") == 24;
    if (auto it = placed.find(key); old && stride && height && it != placed.end()) {
        // The padding is what lies beyond the rows of both descriptions.
        Block* shared = it->second;
        if (layout24 && width && 3 * static_cast<std::int64_t>(*width) <= shared->stride)
            shared->rowBytes = std::max(shared->rowBytes, 3 * *width);
        else
            shared->rows = 0;
        ReplaceAddresses(image, u"Data", shared->address);
        return true;
    }
    const std::int64_t bytes = height && stride ? Block::ImageBytes(*stride, *height) : 0;
    Block* block = host.Allocate(bytes);
    if (block == nullptr) return false;
    if (height && stride) {
        block->PointAtTopRow(*stride, *height);
        if (width && layout24) block->CheckPaddingOf(*width, *stride, *height);
    }
    ReplaceAddresses(image, u"Data", block->address);
    placed[key] = block;
    return true;
}

// The address that the filter will take for `tag`'s Data: its first match, as it reads.
std::optional<std::int64_t> ImageData(const xml_node& root, std::u16string_view tag) {
    xml_node* image = nullptr;
    if (!root.XmlGetChildByName(image, tag)) return std::nullopt;
    return Number(*image, u"Data");
}

void CheckRefusal(bool succeeded) {
    if (!succeeded) Check(PallixFilter_LastError()[0] != '\0', "a refusal without a last-error text");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The filter's messages would otherwise go to standard error on every run.
    PallixFilter_SetMessageHandler(&SwallowMessage, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::u16string text(size, u'\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = data[i];
    xml_node holder(nullptr, u"", u"", u"");
    text_reader reader(std::move(text));
    try {
        xml_parser::read_xml_into_xmlsubtree(&reader, &holder);
    } catch (const xml_format_error&) {
    }
    if (holder.children.empty()) return 0;
    xml_node& root = *holder.children.front();
    root.parent = nullptr;

    HostMemory host;
    Placed placed;
    std::optional<std::int32_t> inputWidth, inputHeight;
    if (xml_node* input = nullptr; root.XmlGetChildByName(input, u"InputImage0")) {
        inputWidth = Number32(*input, u"Width");
        inputHeight = Number32(*input, u"Height");
    }
    for (auto& child : root.children) {
        if (NamesMatch(child->name, u"InputImage0") || NamesMatch(child->name, u"OutputImage0")) {
            if (!PlaceImage(host, placed, *child)) return 0;
        } else if (NamesMatch(child->name, u"Mask")) {
            std::int64_t bytes = 0;
            if (inputWidth && inputHeight && *inputWidth > 0 && *inputHeight > 0)
                bytes = (static_cast<std::int64_t>(*inputWidth) + 7) / 8 * *inputHeight;
            Block* mask = host.Allocate(bytes);
            if (mask == nullptr) return 0;
            ReplaceAddresses(*child, u"Data", mask->address);
        }
    }
    // The host's counters: the progress and total counters start at -1, so that a run that
    // forgets them shows.
    Block* progress = nullptr;
    Block* totalCounter = nullptr;
    Block* kill = nullptr;
    for (auto [tag, counter] : {std::pair{u"Processing_Ptr", &progress}, std::pair{u"Processing_Size", &totalCounter},
                                std::pair{u"Pallix!KillSignal", &kill}}) {
        bool first = true;
        for (auto& child : root.children) {
            if (!NamesMatch(child->name, tag)) continue;
            std::intptr_t old = 0;
            const bool address = child->XmlGetIntPtrValue(old) && old != 0;
            if (address) {
                Block* b = host.Allocate(4);
                if (b == nullptr) return 0;
                const std::int32_t start = counter == &kill ? (old == 1 ? 1 : 0) : -1;
                std::memcpy(b->memory.get(), &start, 4);
                b->original.assign(b->memory.get(), b->memory.get() + 4);
                child->value = DecimalText(b->address);
                // The filter takes the first match; later ones must stay untouched.
                if (first) *counter = b;
            }
            first = false;
        }
    }
    auto readCounter = [](const Block* b) {
        std::int32_t v = 0;
        std::memcpy(&v, b->memory.get(), 4);
        return v;
    };
    auto checkCounters = [&] {
        if (progress != nullptr && totalCounter != nullptr)
            Check(readCounter(progress) == readCounter(totalCounter), "a finished run left progress below the total");
        if (kill != nullptr) Check(readCounter(kill) == 0, "a finished run left the kill flag set");
    };

    std::vector<std::intptr_t> written;  // the output Data each run was given
    const auto tree = root.XML_Tree_Marshal();

    // A host may run a tree of its own without asking for settings first.
    bool ran = PallixFilter_ExecuteFilter(tree.get());
    CheckRefusal(ran);
    if (ran) {
        checkCounters();
        if (auto out = ImageData(root, u"OutputImage0")) written.push_back(static_cast<std::intptr_t>(*out));
    }

    std::uint8_t* settings = PallixFilter_CreateFilterSettings(tree.get(), true);
    CheckRefusal(settings != nullptr);
    if (settings != nullptr) {
        std::intptr_t filterMemory = 0;
        {
            xml_node returned(settings);
            std::size_t outputs = 0;
            for (const auto& c : returned.children) outputs += NamesMatch(c->name, u"OutputImage0");
            Check(outputs == 1, "the negotiated tree holds more than one OutputImage0, and the host's comes first");
            const auto out = ImageData(returned, u"OutputImage0");
            Check(out.has_value(), "the negotiation returned a tree without output Data");
            if (*out != 0 && !host.Owns(static_cast<std::intptr_t>(*out)))
                filterMemory = static_cast<std::intptr_t>(*out);
            written.push_back(static_cast<std::intptr_t>(*out));
        }
        ran = PallixFilter_ExecuteFilter(settings);
        CheckRefusal(ran);
        if (ran) checkCounters();
        PallixFilter_ReleaseBuffer(reinterpret_cast<std::uint8_t*>(filterMemory));
        PallixFilter_ReleaseBuffer(settings);
    }

    for (const auto& b : host.blocks()) {
        if (b.get() == progress || b.get() == totalCounter || b.get() == kill) continue;
        if (std::find(written.begin(), written.end(), b->address) == written.end())
            Check(b->Unchanged(), "the filter wrote to host memory that was no run's output");
        else
            Check(b->PaddingUnchanged(), "the filter wrote into the row padding of the host's output");
    }
    return 0;
}
