// A stand-in plug-in for the host's own paths that the real filter cannot be made to
// take from the command line: a dialog cancelled, settings refused, a format the host
// cannot feed. FAKE_PLUGIN_MODE chooses: "cancel" (null without a reason when not
// silent), "refuse" (null with a reason), "format" (supports 16-bit pixels only),
// "accept" (a dialog whose OK is pressed at once: the picture is left as it is).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pallix/filter_abi.h"
#include "tree/xml_node.h"

using FilterSpace::xml_node;

namespace {

std::string lastError;

std::string Mode() {
    const char* mode = std::getenv("FAKE_PLUGIN_MODE");
    return mode != nullptr ? mode : "";
}

uint8_t* HandOver(const xml_node& node) { return node.XML_Tree_Marshal().release(); }

void Describe(xml_node& root, const char16_t* name, int pixelSize) {
    auto& image = *root.children.emplace_back(std::make_unique<xml_node>(&root, name, u"", u""));
    image.XmlSetChildValueByName(u"ChannelCount", 3);
    image.XmlSetChildValueByName(u"PixelSize", pixelSize);
    image.XmlSetChildValueByName(u"Interleaved", 1);
    image.XmlAddTag(u"ChannelsBitAllocation");
    for (const char16_t* channel : {u"Channel0", u"Channel1", u"Channel2"})
        image.children.back()->XmlSetChildValueByName(channel, pixelSize / 3);
}

}  // namespace

extern "C" {

PALLIX_FILTER_EXPORT int32_t PallixFilter_GetAPIVersion(void) { return Mode() == "version" ? 999 : PALLIX_FILTER_API_VERSION; }
PALLIX_FILTER_EXPORT int32_t PallixFilter_GetFilterVersion(void) { return 1; }
PALLIX_FILTER_EXPORT const char16_t* PallixFilter_GetFilterName(void) { return u"Fake"; }
PALLIX_FILTER_EXPORT const char16_t* PallixFilter_GetFilterGroupName(void) { return u"Tests"; }
PALLIX_FILTER_EXPORT bool PallixFilter_CanLocalize(void) { return false; }

PALLIX_FILTER_EXPORT uint8_t* PallixFilter_GetSupportedFormats(void) {
    xml_node root(nullptr, u"", u"", u"");
    const int pixelSize = Mode() == "format" ? 48 : 24;
    Describe(root, u"InputImage0", pixelSize);
    Describe(root, u"OutputImage0", pixelSize);
    return HandOver(root);
}

PALLIX_FILTER_EXPORT uint8_t* PallixFilter_CreateFilterSettings(const uint8_t* request, bool silent) {
    if (Mode() == "accept") {
        // In place: the output image is the input's memory.
        xml_node root(request);
        xml_node* input = nullptr;
        if (!root.XmlGetChildByName(input, u"InputImage0")) return nullptr;
        auto& output = *root.children.emplace_back(std::make_unique<xml_node>(&root, u"OutputImage0", u"", u""));
        for (const char16_t* key : {u"Width", u"Height", u"Stride", u"ChannelCount", u"Data"})
            output.XmlSetChildValueByName(key, input->XmlGetChildStringValueByName(key), false);
        lastError.clear();
        return HandOver(root);
    }
    lastError = (Mode() == "cancel" && !silent) ? "" : "refused for the test";
    return nullptr;
}

PALLIX_FILTER_EXPORT bool PallixFilter_ExecuteFilter(const uint8_t*) { return Mode() == "accept"; }
PALLIX_FILTER_EXPORT void PallixFilter_ReleaseBuffer(uint8_t* buffer) { delete[] buffer; }
PALLIX_FILTER_EXPORT const char* PallixFilter_LastError(void) { return lastError.c_str(); }
PALLIX_FILTER_EXPORT void PallixFilter_SetMessageHandler(PallixFilter_MessageHandler, void*) {}

}  // extern "C"
