// Shared set-up for the dialog tests: an offscreen QApplication for each test, records
// over test images, and the kernel's own output for a window to compare the preview with.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QRect>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "record/filtersettings.h"
#include "kernel/filter_core.h"
#include "support/host_tree.h"

namespace FilterSpace::testing {

inline void UseOffscreenPlatform() { setenv("QT_QPA_PLATFORM", "offscreen", 1); }

// A fresh QApplication per test, so that a test can also start without one.
class QtWidgetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseOffscreenPlatform();
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[16] = "dialog_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// The record the negotiation hands the dialog: input described, output pixel size 24.
inline filtersettings RecordFor(Image& image, std::int32_t hue = 180, std::int32_t saturation = 500,
                                std::int32_t value = 500) {
    filtersettings r;
    r.Width = image.width;
    r.Height = image.height;
    r.InStride = r.OutStride = image.stride;
    r.InChannelCount = r.OutChannelCount = 3;
    r.InPixelSize = r.OutPixelSize = 24;
    r.InData = r.OutData = image.address();
    r.Hue = hue;
    r.Saturation = saturation;
    r.Value = value;
    return r;
}

// What the preview bitmap must hold: `start` (black by default) with the window at
// `source` written by the kernel, or copied unchanged when `adjusted` is false.
inline QImage ExpectedPreview(const filtersettings& record, QRect source, bool adjusted, QImage start = {}) {
    if (start.isNull()) {
        start = QImage(150, 150, QImage::Format_BGR888);
        start.fill(Qt::black);
    }
    if (!adjusted) {
        const auto* in = reinterpret_cast<const std::uint8_t*>(record.InData);
        for (int y = 0; y < source.height(); ++y)
            std::memcpy(start.scanLine(y), in + (source.y() + y) * record.InStride + source.x() * 3,
                        static_cast<std::size_t>(source.width()) * 3);
        return start;
    }
    filtersettings r = record;
    r.OutStride = static_cast<std::int32_t>(start.bytesPerLine());
    r.OutData = reinterpret_cast<std::intptr_t>(start.bits());
    EXPECT_TRUE(FilterCore(&r, source.x(), source.y(), source.width(), source.height(), nullptr));
    return start;
}

// Exact comparison; on a mismatch both pictures are written next to the test log.
inline ::testing::AssertionResult SameImage(const QImage& actual, const QImage& expected, const std::string& name) {
    if (actual.size() == expected.size() && actual.format() == expected.format()) {
        bool same = true;
        const auto rowBytes = static_cast<std::size_t>(actual.width()) * 3;
        for (int y = 0; y < actual.height() && same; ++y)
            same = std::memcmp(actual.constScanLine(y), expected.constScanLine(y), rowBytes) == 0;
        if (same) return ::testing::AssertionSuccess();
    }
    actual.save(QString::fromStdString(name + "-actual.png"));
    expected.save(QString::fromStdString(name + "-expected.png"));
    return ::testing::AssertionFailure() << name << ": images differ (written as " << name << "-actual.png and "
                                         << name << "-expected.png)";
}

}  // namespace FilterSpace::testing
