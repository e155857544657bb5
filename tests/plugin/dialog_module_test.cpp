// The plug-in loads Qt only with its dialog module, and only when a dialog is to be shown.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin_library.h"
#include "support/host_tree.h"

namespace {

namespace fs = std::filesystem;
using FilterSpace::testing::AddImageNode;
using FilterSpace::testing::Marshal;
using FilterSpace::xml_node;
using plugin_testing::HandedOver;

bool QtLoaded() {
    void* qt = dlopen("libQt6Core.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (qt != nullptr) dlclose(qt);
    return qt != nullptr;
}

// Settings for a 12 x 10 image; with `hueTheSliderCannotShow` a dialog asked for refuses
// before any window, which needs the module and nothing more.
std::vector<std::uint8_t> Settings(std::uint8_t* pixels, bool hueTheSliderCannotShow) {
    xml_node tree(nullptr, u"", u"", u"");
    AddImageNode(tree, u"InputImage0", 12, 10, 36, 3, 24, reinterpret_cast<std::intptr_t>(pixels));
    if (hueTheSliderCannotShow) tree.XmlSetChildValueByName(u"Hue", 361);
    return Marshal(tree);
}

TEST(DialogModule, QtIsLoadedOnlyWhenADialogIsAskedFor) {
    ASSERT_FALSE(QtLoaded()) << "this test's own process must start without Qt";
    const PallixHost::Plugin& plugin = plugin_testing::Plugin();
    EXPECT_FALSE(QtLoaded()) << "loading the plug-in loaded Qt";

    std::uint8_t pixels[360] = {};
    const std::vector<std::uint8_t> silent = Settings(pixels, false);
    HandedOver settled(plugin.CreateFilterSettings(silent.data(), true));
    ASSERT_TRUE(settled) << plugin.LastError();
    EXPECT_FALSE(QtLoaded()) << "silent settings loaded Qt";

    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::vector<std::uint8_t> asked = Settings(pixels, true);
    EXPECT_FALSE(HandedOver(plugin.CreateFilterSettings(asked.data(), false)));
    EXPECT_STREQ(plugin.LastError(), "the settings dialog cannot show Hue 361: its slider runs from 0 to 360");
    EXPECT_TRUE(QtLoaded()) << "the dialog was asked for without its module";
}

// A copy of the plug-in without the folder beside it: the dialog says what is missing,
// and a silent run still works.
TEST(DialogModule, APlugInWithoutItsModuleSaysSo) {
    const fs::path dir = fs::temp_directory_path() / ("hsvfilter_no_module_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path copy = dir / "libhsvfilter.so";
    fs::copy_file(fs::canonical(HSV_PLUGIN_PATH), copy);
    {
        const auto plugin = PallixHost::LoadPlugin(copy.string());
        std::uint8_t pixels[360] = {};
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const std::vector<std::uint8_t> asked = Settings(pixels, true);
        EXPECT_EQ(plugin->CreateFilterSettings(asked.data(), false), nullptr);
        const std::string why = plugin->LastError();
        EXPECT_EQ(why.rfind("the settings dialog cannot be shown: ", 0), 0u) << why;
        EXPECT_NE(why.find((dir / "hsvfilter/hsvfilter-dialog.so").string()), std::string::npos) << why;

        const std::vector<std::uint8_t> silent = Settings(pixels, false);
        std::uint8_t* settled = plugin->CreateFilterSettings(silent.data(), true);
        EXPECT_NE(settled, nullptr) << plugin->LastError();
        plugin->ReleaseBuffer(settled);
    }
    fs::remove_all(dir);
}

}  // namespace
