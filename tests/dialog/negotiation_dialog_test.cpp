// The negotiation without `silent`: the dialog opens modally on the host's tree, making a
// QApplication for the call when the host has none, and what the user does decides the
// result. A timer plays the user.
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <functional>
#include <stdexcept>

#include "dialog/settings_form.h"
#include "dialog_fixture.h"
#include "filter/image_filter.h"
#include "platform/last_error.h"

namespace FilterSpace::testing {
namespace {

// What the user does once the dialog is up; run once, by the driver below.
std::function<void(SettingsForm&)> userAction;

// Waits for the modal dialog and plays the user. Closes every window and fails the test
// if no dialog shows up, so that a fault cannot hang the suite.
void StartUser() {
    auto* poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, [poll] {
        auto* form = qobject_cast<SettingsForm*>(QApplication::activeModalWidget());
        if (form == nullptr || !userAction) return;
        poll->stop();
        auto action = std::move(userAction);
        userAction = nullptr;
        action(*form);
    });
    poll->start(10);
    QTimer::singleShot(10000, QCoreApplication::instance(), [] {
        if (!userAction) return;
        ADD_FAILURE() << "the settings dialog did not appear";
        userAction = nullptr;
        QApplication::closeAllWindows();
    });
}

// Starts the user in every QApplication from now on, also in one the filter makes.
void StartUserInEveryApplication() {
    static const bool registered = (qAddPreRoutine(StartUser), true);
    (void)registered;
}

struct Outcome {
    std::unique_ptr<xml_node> tree;  // null: the negotiation returned null
    std::string lastError;
};

Outcome NegotiateWithDialog(Image& image, std::function<void(SettingsForm&)> action, std::int32_t hue = 180) {
    HostTreeOptions options;
    options.input = &image;
    options.hue = hue;
    const std::vector<std::uint8_t> sent = Marshal(*MakeHostTree(options));
    userAction = std::move(action);
    ClearLastError();
    auto result = ImageFilter::CreateFilterSettings(sent.data(), false);
    Outcome outcome{result ? std::make_unique<xml_node>(result.get()) : nullptr, LastErrorText()};
    userAction = nullptr;
    return outcome;
}

void Click(SettingsForm& form, const char* button) {
    QTest::mouseClick(form.findChild<QPushButton*>(button), Qt::LeftButton);
}

std::int32_t Parameter(const xml_node& tree, const char16_t* name) {
    std::int32_t v = -1;
    EXPECT_TRUE(tree.XmlGetChildValueByName(name, v));
    return v;
}

TEST(NegotiationDialog, ApplyReturnsTheChosenSettingsFromAnApplicationMadeForTheCall) {
    UseOffscreenPlatform();
    StartUserInEveryApplication();
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    Image image(300, 200);
    FillRandom(image, 4);
    const std::vector<std::uint8_t> before = image.pixels;
    bool previewShown = false;
    Outcome outcome = NegotiateWithDialog(image, [&](SettingsForm& form) {
        // Opened on the adjusted preview, as the negotiation asked.
        filtersettings expected = *form.FilterSetting;
        previewShown = form.PreviewBitmap == ExpectedPreview(expected, form.SourceRect, true);
        form.findChild<QScrollBar*>("HueScrollBar")->setValue(90);
        Click(form, "ButtonApply");
    });
    ASSERT_NE(outcome.tree, nullptr) << outcome.lastError;
    EXPECT_TRUE(previewShown);
    EXPECT_EQ(Parameter(*outcome.tree, u"Hue"), 90);
    EXPECT_EQ(Parameter(*outcome.tree, u"Saturation"), 500);
    EXPECT_EQ(Parameter(*outcome.tree, u"Value"), 500);
    // The application was the filter's, for the call only; the host's pixels are untouched.
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(image.pixels, before);
}

TEST(NegotiationDialog, CancelAndClosingReturnNullWithoutAnError) {
    UseOffscreenPlatform();
    StartUserInEveryApplication();
    const struct {
        const char* what;
        void (*end)(SettingsForm&);
    } cases[] = {
        {"cancel button", [](SettingsForm& f) { Click(f, "ButtonCancel"); }},
        {"closing the window", [](SettingsForm& f) { f.close(); }},
    };
    for (const auto& c : cases) {
        Image image(40, 30);
        Outcome outcome = NegotiateWithDialog(image, [&](SettingsForm& form) {
            form.findChild<QScrollBar*>("HueScrollBar")->setValue(90);
            c.end(form);
        });
        EXPECT_EQ(outcome.tree, nullptr) << c.what;
        // An empty reason is how the host tells a cancel from a failure.
        EXPECT_EQ(outcome.lastError, "") << c.what;
    }
}

TEST(NegotiationDialog, HostsOwnApplicationIsUsedAndKept) {
    UseOffscreenPlatform();
    int argc = 1;
    char name[] = "host";
    char* argv[] = {name, nullptr};
    QApplication host(argc, argv);
    StartUser();
    Image image(500, 500);
    FillRandom(image, 9);
    Outcome outcome = NegotiateWithDialog(image, [](SettingsForm& form) {
        auto* saturation = form.findChild<QScrollBar*>("SaturationScrollBar");
        for (int i = 0; i < 3; ++i) saturation->triggerAction(QAbstractSlider::SliderSingleStepAdd);
        Click(form, "ButtonApply");
    }, 30);
    ASSERT_NE(outcome.tree, nullptr) << outcome.lastError;
    EXPECT_EQ(Parameter(*outcome.tree, u"Hue"), 30);
    EXPECT_EQ(Parameter(*outcome.tree, u"Saturation"), 503);
    EXPECT_EQ(QCoreApplication::instance(), &host);
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

TEST(NegotiationDialog, HueOutsideTheSliderFailsBeforeAnythingIsShown) {
    UseOffscreenPlatform();
    Image image(40, 30);
    HostTreeOptions options;
    options.input = &image;
    options.hue = 361;
    const std::vector<std::uint8_t> sent = Marshal(*MakeHostTree(options));
    try {
        ImageFilter::CreateFilterSettings(sent.data(), false);
        ADD_FAILURE() << "Hue 361 was accepted";
    } catch (const std::out_of_range& e) {
        EXPECT_NE(std::string(e.what()).find("Hue 361"), std::string::npos) << e.what();
    }
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
}

TEST(NegotiationDialog, WithoutAReachableDisplayItFailsAndTheHostLivesOn) {
    const struct {
        const char* display;
        const char* reason;
    } cases[] = {
        {nullptr, "the settings dialog cannot be shown: no display to show a window on"},
        // Named but not there: Qt on its own would end the process here.
        {":4242", "the settings dialog cannot be shown: no display could be opened"},
    };
    for (const auto& c : cases) {
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
        if (c.display != nullptr) setenv("DISPLAY", c.display, 1);
        Image image(40, 30);
        Outcome outcome = NegotiateWithDialog(image, [](SettingsForm& form) { Click(form, "ButtonApply"); });
        EXPECT_EQ(outcome.tree, nullptr);
        EXPECT_NE(outcome.lastError.find(c.reason), std::string::npos) << outcome.lastError;
        EXPECT_EQ(QCoreApplication::instance(), nullptr);
    }
    unsetenv("DISPLAY");
    UseOffscreenPlatform();
}

}  // namespace
}  // namespace FilterSpace::testing
