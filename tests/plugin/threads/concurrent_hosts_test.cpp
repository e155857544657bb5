// Several host threads use the plug-in at once, as a host that tiles does: each its own
// image, settings, negotiation and run. Each gets the reference bytes, and a failure on
// one thread is that thread's last error alone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel/colour_arithmetic.h"
#include "plugin_library.h"
#include "support/host_tree.h"

namespace {

using FilterSpace::xml_node;
using FilterSpace::testing::HostVariables;
using FilterSpace::testing::Image;
using FilterSpace::testing::Marshal;
using plugin_testing::HandedOver;

const PallixHost::Plugin& api() { return plugin_testing::Plugin(); }

std::vector<std::uint8_t> Reference(const Image& in, std::int32_t hue, std::int32_t saturation, std::int32_t value) {
    std::vector<std::uint8_t> out(in.pixels);
    const auto shifts = FilterSpace::MakeShifts(hue, saturation, value);
    for (std::int32_t y = 0; y < in.height; ++y)
        FilterSpace::AdjustRow(in.pixels.data() + y * in.stride, out.data() + y * in.stride, nullptr, 0, in.width,
                               shifts);
    return out;
}

TEST(ConcurrentHosts, EachThreadRunsItsOwnImageAndKeepsItsOwnLastError) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 4;
    std::atomic<int> failures{0};
    std::vector<std::string> reports(kThreads);
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t) {
        hosts.emplace_back([t, &failures, &reports] {
            for (int round = 0; round < kRounds; ++round) {
                // Odd threads run large enough images to split into blocks themselves.
                Image image(t % 2 ? 160 : 37, t % 2 ? 90 : 23, t);
                FilterSpace::testing::FillRandom(image, 100 * t + round);
                const std::int32_t hue = 30 * t + round, saturation = 400 + 50 * t, value = 600 - 20 * round;
                const std::vector<std::uint8_t> want = Reference(image, hue, saturation, value);

                HostVariables vars;
                auto tree = FilterSpace::testing::MakeHostTree(
                    {.input = &image, .variables = &vars, .hue = hue, .saturation = saturation, .value = value,
                     .enabled = 1});
                tree->XmlRemoveChildByName(u"OutputImage0");
                const std::vector<std::uint8_t> sent = Marshal(*tree);
                HandedOver negotiated(api().CreateFilterSettings(sent.data(), true));
                const bool ran = negotiated && api().ExecuteFilter(negotiated.get());
                if (!ran || image.pixels != want || std::string(api().LastError()) != "") {
                    reports[t] = "thread " + std::to_string(t) + " round " + std::to_string(round) + ": " +
                                 api().LastError();
                    ++failures;
                }

                // A refusal on this thread leaves its own reason, whatever the others do.
                std::vector<std::uint8_t> nothing = {0, 0, 0, 0};
                HandedOver refused(api().CreateFilterSettings(nothing.data(), true));
                if (refused || std::string(api().LastError()).find("InputImage0") == std::string::npos) {
                    reports[t] = "thread " + std::to_string(t) + ": last error " + api().LastError();
                    ++failures;
                }
            }
        });
    }
    for (auto& h : hosts) h.join();
    for (const auto& r : reports) EXPECT_EQ(r, "");
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
