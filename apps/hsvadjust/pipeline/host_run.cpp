/*
 * Finds and loads the filter plug-in, checks that it fits this host, and runs it over a whole
 * image in memory. A request goes to the plug-in as a marshalled tree; the settings it answers
 * with are parsed, checked against the image and mined for the parameters it settled on, and the
 * same settings buffer then drives the execution. SettleParameters stops after the negotiation,
 * while RunWholeImage goes on to the pixels. Errors leave as Failure, with the plug-in's own error
 * text where it gives one. CheckSupportedFormats belongs before the first run, since it compares
 * interface versions and installs the message handler.
 */
#include "pipeline/host_run.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "cli/failure.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "host/host_tree.h"
#include "platform/text_stream.h"
#include "platform/utf8.h"
#include "tree/xml_node.h"
#include "tree/xml_parser.h"

namespace hsvadjust {

using FilterSpace::xml_node;
using PallixHost::Child;
using PallixHost::IntChild;
using PallixHost::PluginBuffer;
using PallixHost::Unmarshal;

namespace {

constexpr const char* kLibraryName = "libhsvfilter.so";

// The filter's messages (a refused tree) go to standard error as one line each; a
// command-line run never waits on a message box.
extern "C" void PrintMessage(const char16_t* text, void*) {
    // A null text is reported as an empty message.
    Report("filter: " + FilterSpace::Utf16ToUtf8(text != nullptr ? text : u""));
}

}  // namespace

// The option wins over the environment, and both over the search. A path given either way is
// returned unchecked, so a wrong one shows up only when it is loaded.
std::string ResolvePluginPath(const std::string& option) {
    if (!option.empty()) return option;
    // A variable set to nothing counts as unset.
    if (const char* env = std::getenv("HSVFILTER_PLUGIN"); env != nullptr && *env != '\0') return env;

    std::error_code error;
    // The search starts from the executable's real location, so it depends neither on the working
    // directory nor on a symlink used to start the program.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw Failure(kFailed, "cannot find the plug-in: the executable's own path is unknown");
    const std::filesystem::path dir = self.parent_path();
    std::vector<std::filesystem::path> candidates = {dir / kLibraryName, dir / ".." / "lib" / kLibraryName};
#if defined(HSV_INSTALLED_PLUGIN_RELATIVE_PATH) && defined(HSV_INSTALLED_PLUGIN_PATH)
    // An installed host: the installed plug-in, found from the program's own folder first
    // (an installation moved to another prefix), then where it was installed.
    candidates.push_back(dir / HSV_INSTALLED_PLUGIN_RELATIVE_PATH);
    candidates.push_back(HSV_INSTALLED_PLUGIN_PATH);
#endif
    for (const auto& candidate : candidates) {
        // With the error code passed, a folder that cannot be looked into counts as a miss instead
        // of throwing. Normalising tidies the result: /opt/bin/../lib becomes /opt/lib.
        if (std::filesystem::exists(candidate, error)) return candidate.lexically_normal().string();
    }
    throw Failure(kFailed, std::string("cannot find the plug-in ") + kLibraryName + " beside " + dir.string() +
                               " (give --plugin PATH or set HSVFILTER_PLUGIN)");
}

// Turns the loader's own exception into Failure, the type the rest of this code throws.
std::unique_ptr<Plugin> LoadFilterPlugin(const std::string& path) {
    try {
        return PallixHost::LoadPlugin(path);
    } catch (const PallixHost::PluginError& e) {
        throw Failure(kFailed, e.what());
    }
}

void CheckSupportedFormats(const Plugin& plugin) {
    // The version comes first, because the calls after it assume this interface.
    if (plugin.GetAPIVersion() != PALLIX_FILTER_API_VERSION)
        throw Failure(kFailed, plugin.path + ": plug-in interface version " + std::to_string(plugin.GetAPIVersion()) +
                                   ", this host speaks " + std::to_string(PALLIX_FILTER_API_VERSION));
    // Set before the formats are asked for, so that messages from then on reach standard error.
    plugin.SetMessageHandler(PrintMessage, nullptr);
    PluginBuffer formats(plugin, plugin.GetSupportedFormats());
    if (!formats) throw Failure(kFailed, plugin.path + ": no supported formats: " + plugin.LastErrorText());
    auto tree = Unmarshal(formats.get());
    for (const char16_t* name : {u"InputImage0", u"OutputImage0"}) {
        const xml_node* image = Child(*tree, name);
        const xml_node* bits = image != nullptr ? Child(*image, u"ChannelsBitAllocation") : nullptr;
        // A missing number reads as 0 and so fails the test. Both input and output have to match,
        // at 3 channels of 8 bits making a pixel of 24.
        const bool fits = image != nullptr && IntChild(*image, u"ChannelCount", 0) == 3 &&
                          IntChild(*image, u"PixelSize", 0) == 24 && IntChild(*image, u"Interleaved", 0) == 1 &&
                          bits != nullptr && IntChild(*bits, u"Channel0", 0) == 8 &&
                          IntChild(*bits, u"Channel1", 0) == 8 && IntChild(*bits, u"Channel2", 0) == 8;
        if (!fits)
            throw Failure(kFailed, plugin.path + ": the plug-in does not take 24-bit images of three 8-bit channels");
    }
}

// Negotiates without the picture: the filter is shown one zeroed row of the real width (4000
// pixels make 12000 bytes) and is never executed. `parameters` changes only when the filter
// accepts and its answer passes CheckOutput.
void SettleParameters(const Plugin& plugin, const std::string& name, std::int32_t width, Parameters& parameters) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
    const Block block{row.data(), width, 1, width * 3, nullptr};
    const std::vector<std::uint8_t> request =
        PallixHost::Marshal(*PallixHost::MakeRunTree(PallixHost::TreeFor(block, parameters)));
    PluginBuffer settings(plugin, plugin.CreateFilterSettings(request.data(), true));
    if (!settings) {
        const std::string why = plugin.LastErrorText();
        throw Failure(kFailed, name + ": the filter refused the settings" + (why.empty() ? "" : ": " + why));
    }
    auto negotiated = Unmarshal(settings.get());
    if (const std::string problem = PallixHost::CheckOutput(*negotiated, block).problem; !problem.empty())
        throw Failure(kFailed, name + ": " + problem);
    parameters = PallixHost::NegotiatedParameters(*negotiated, parameters);
}

void RunWholeImage(const Plugin& plugin, const std::string& name, const Block& image, Parameters& parameters,
                   const WholeRunOptions& options) {
    // The product is taken in 64 bits, since in 32 it could overflow before the test. 46340 x
    // 46340 passes; 46341 x 46341 is refused. The progress counter measured against this product
    // is 32 bits wide.
    if (static_cast<std::int64_t>(image.width) * image.height > std::numeric_limits<std::int32_t>::max())
        throw Failure(kFailed, name + ": too large to hand to the filter whole (" + std::to_string(image.width) + "x" +
                                   std::to_string(image.height) + ", at most 2^31 pixels)");
    // The host's variables; the filter reaches them through their addresses in the tree.
    alignas(4) std::int32_t progress = 0, total = 0;
    PallixHost::RunTree run = PallixHost::TreeFor(image, parameters);
    // The tree carries the addresses of these locals, so they have to live until ExecuteFilter has
    // returned.
    run.counters = {&progress, &total, KillFlag()};
    run.multiCore = options.multiCore;
    const std::vector<std::uint8_t> request = PallixHost::Marshal(*PallixHost::MakeRunTree(run));
    // The lambda confines the WaitScope to the dialog call; the run itself is interrupted through
    // the flag.
    PluginBuffer settings(plugin, [&] {
        if (!options.dialog) return plugin.CreateFilterSettings(request.data(), true);
        // The dialog's modal loop would not notice the interrupt flag; nothing is written
        // while it is open, so a signal ends the process there and then.
        WaitScope wait("hsvadjust: interrupted in the dialog, nothing written\n");
        return plugin.CreateFilterSettings(request.data(), false);
    }());
    if (!settings) {
        const std::string why = plugin.LastErrorText();
        // With a dialog, no settings and no error text mean that the user cancelled; a text means
        // a refusal even then.
        if (options.dialog && why.empty()) throw Failure(kCancelled, "cancelled in the dialog");
        throw Failure(kFailed, name + ": the filter refused the settings" + (why.empty() ? "" : ": " + why));
    }
    auto negotiated = Unmarshal(settings.get());
    const PallixHost::NegotiatedOutput out = PallixHost::CheckOutput(*negotiated, image);
    if (!out.problem.empty()) throw Failure(kFailed, name + ": " + out.problem);
    // Null when the filter writes into the image itself. Otherwise it holds the separate output
    // and has to stay alive until CopyBack at the end.
    const std::unique_ptr<PluginBuffer> allocated = PallixHost::AllocatedOutput(plugin, out, image);
    // Hands the caller what the filter or the user in the dialog settled on, even if the run below
    // fails.
    parameters = PallixHost::NegotiatedParameters(*negotiated, parameters);
    // Execution works from the settings buffer, so the parsed tree need not take up memory during
    // the run.
    negotiated.reset();

    // A signal that came during the negotiation ends things here, before any pixel work.
    if (Interrupted()) throw Failure(kInterrupted, "");
    bool ran;
    {
        // The inner block ends the bar before an error can be reported. The counter is read while
        // the filter may be writing it, hence the atomic access; relaxed order is enough for a
        // figure that is only displayed.
        ProgressBar bar(options.progressBar, [&progress] {
            return std::int64_t{std::atomic_ref<std::int32_t>(progress).load(std::memory_order_relaxed)};
        }, static_cast<std::int64_t>(image.width) * image.height);
        ran = plugin.ExecuteFilter(settings.get());
    }
    // Tested before `ran`, so that a run stopped by a signal is reported as interrupted and not as
    // a filter failure.
    if (Interrupted()) throw Failure(kInterrupted, "");
    if (!ran) {
        const std::string why = plugin.LastErrorText();
        throw Failure(kFailed, name + ": the filter failed" + (why.empty() ? "" : ": " + why));
    }
    // Reached only after a successful run, so a separate output that is incomplete does not
    // overwrite the image.
    if (allocated) PallixHost::CopyBack(out, image);
}

// Builds the whole text before returning it, so a plug-in without formats throws and gives no
// partial description.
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
    if (!formats) throw Failure(kFailed, plugin.path + ": no supported formats: " + plugin.LastErrorText());
    auto tree = Unmarshal(formats.get());
    std::u16string form;
    FilterSpace::text_writer writer(form);
    // The tree is written out as UTF-16 into `form` and converted to UTF-8 in one go.
    FilterSpace::xml_parser::write_xmltree_into_file(&writer, tree.get(), u"");
    text += FilterSpace::Utf16ToUtf8(form);
    return text;
}

}  // namespace hsvadjust
