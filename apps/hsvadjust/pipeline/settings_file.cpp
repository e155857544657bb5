/*
 * Reads and writes the hue, saturation and value settings as XML text. Reading strips what the
 * tree's reader does not take, parses the rest under an unnamed top node and takes the numbers
 * from the first child that holds one of the three keys. Writing builds a one-level tree and hands
 * its text over as UTF-8. Both directions take their keys from the range constants, but only
 * reading checks the bounds.
 */
#include "pipeline/settings_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

#include "cli/failure.h"
#include "output/atomic_file.h"
#include "platform/text_stream.h"
#include "platform/utf8.h"
#include "tree/xml_node.h"
#include "tree/xml_parser.h"

namespace hsvadjust {

using FilterSpace::xml_node;

namespace {

// Used for writing only: the reader accepts an outermost element of another name.
constexpr const char16_t* kTopName = u"Settings";

// One key is enough, so a file may set just some of the parameters.
bool HoldsAParameter(const xml_node& node) {
    return node.XmlIsChildExist(kHueRange.key) || node.XmlIsChildExist(kSaturationRange.key) ||
           node.XmlIsChildExist(kValueRange.key);
}

// An absent key leaves `target` as it was. A present one must parse and lie within the range, both
// ends included, before `target` is touched.
void ReadOne(const std::string& path, const xml_node& node, const ParameterRange& range, std::int32_t& target) {
    std::u16string text;
    if (!node.XmlGetChildValueByName(range.key, text)) return;
    const std::string key = FilterSpace::Utf16ToUtf8(range.key);
    std::int32_t number;
    try {
        number = FilterSpace::ParseInt32(text);
    } catch (const std::exception&) {
        throw Failure(kFailed, path + ": " + key + " '" + FilterSpace::Utf16ToUtf8(text) + "' is not a whole number");
    }
    if (number < range.lowest || number > range.highest)
        throw Failure(kFailed, path + ": " + key + " " + std::to_string(number) + " is out of range " +
                                   std::to_string(range.lowest) + " to " + std::to_string(range.highest));
    target = number;
}

// The tree's text form knows no comments; files that people edit by hand, or that XML
// tools wrote, have them, and a declaration or a byte-order mark in front. Those are
// taken out here, before the tree's reader sees the text, which stays as it is for the
// filter.
std::string WithoutCommentsAndDeclarations(const std::string& path, std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::string kept;
    kept.reserve(text.size());
    while (!text.empty()) {
        const std::size_t open = text.find('<');
        // With no '<' left, `open` is npos and this keeps the whole remainder.
        kept += text.substr(0, open);
        if (open == std::string_view::npos) break;
        text.remove_prefix(open);
        if (text.starts_with("<!--")) {
            // The search starts behind the opening's four characters, so the dashes of "<!-->" do
            // not also count as its end.
            const std::size_t close = text.find("-->", 4);
            if (close == std::string_view::npos)
                throw Failure(kFailed, path + ": not a settings file (a comment that does not end)");
            text.remove_prefix(close + 3);
        } else if (text.starts_with("<?") && text.find("?>", 2) != std::string_view::npos) {
            text.remove_prefix(text.find("?>", 2) + 2);
        } else {
            // Only the '<' is passed here; the next round copies what follows it.
            // "<a><!--x--></a>" thus becomes "<a></a>". A "<?" that is never closed also lands
            // here and stays in the text.
            kept += '<';
            text.remove_prefix(1);
        }
    }
    return kept;
}

}  // namespace

void ReadSettingsFile(const std::string& path, Parameters& parameters) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw Failure(kFailed, path + ": cannot read settings: " + std::strerror(errno));
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) throw Failure(kFailed, path + ": cannot read settings: " + std::strerror(errno));
    FilterSpace::text_reader reader(FilterSpace::Utf8ToUtf16(WithoutCommentsAndDeclarations(path, bytes)));
    xml_node top(nullptr, u"", u"", u"");
    try {
        FilterSpace::xml_parser::read_xml_into_xmlsubtree(&reader, &top);
    } catch (const FilterSpace::xml_format_error&) {
        throw Failure(kFailed, path + ": not a settings file (a tag without a name)");
    }
    // The keys sit in the outermost element.
    const xml_node* holder = nullptr;
    for (const auto& child : top.children)
        if (HoldsAParameter(*child)) {
            holder = child.get();
            break;
        }
    if (holder == nullptr) throw Failure(kFailed, path + ": not a settings file (no Hue, Saturation or Value)");
    // The keys are read into a copy, so a good Hue followed by a Value out of range throws with
    // the caller's parameters unchanged. Keys the file lacks keep the caller's values.
    Parameters read = parameters;
    ReadOne(path, *holder, kHueRange, read.hue);
    ReadOne(path, *holder, kSaturationRange, read.saturation);
    ReadOne(path, *holder, kValueRange, read.value);
    parameters = read;
}

void WriteSettingsFile(const std::string& path, const Parameters& parameters) {
    xml_node top(nullptr, kTopName, u"", u"");
    top.XmlSetChildValueByName(kHueRange.key, parameters.hue);
    top.XmlSetChildValueByName(kSaturationRange.key, parameters.saturation);
    top.XmlSetChildValueByName(kValueRange.key, parameters.value);
    std::u16string text;
    FilterSpace::text_writer writer(text);
    FilterSpace::xml_parser::write_xmltree_into_file(&writer, &top, u"");
    WriteFileAtomically(path, FilterSpace::Utf16ToUtf8(text));
}

}  // namespace hsvadjust
