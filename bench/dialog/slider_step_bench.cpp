// One slider step of the settings dialog: the record update, the kernel over the visible
// window (150 x 150 pixels) and the synchronous repaint, on Qt's offscreen platform.
// Each step must stay far below a 60 Hz frame (16.7 ms).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QScrollBar>
#include <cstdlib>
#include <random>
#include <vector>

#include "dialog/preview_area.h"
#include "dialog/settings_form.h"
#include "kernel/filter_core.h"

using namespace FilterSpace;

namespace {

struct Photo {
    static constexpr int kWidth = 1000, kHeight = 800, kStride = kWidth * 3;
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(std::size_t(kStride) * kHeight);
    Photo() {
        std::mt19937 rng(1);
        for (auto& b : pixels) b = static_cast<std::uint8_t>(rng());
    }
    filtersettings Record() {
        filtersettings r;
        r.Width = kWidth;
        r.Height = kHeight;
        r.InStride = r.OutStride = kStride;
        r.InChannelCount = r.OutChannelCount = 3;
        r.InPixelSize = r.OutPixelSize = 24;
        r.InData = r.OutData = reinterpret_cast<std::intptr_t>(pixels.data());
        r.Hue = 120;
        r.Saturation = 600;
        r.Value = 450;
        return r;
    }
};

void BM_SliderStep(benchmark::State& state) {
    Photo photo;
    filtersettings record = photo.Record();
    SettingsForm form(&record);
    form.show();
    QCoreApplication::processEvents();
    auto* hue = form.findChild<QScrollBar*>("HueScrollBar");
    bool up = true;
    for (auto _ : state) {
        hue->triggerAction(up ? QAbstractSlider::SliderSingleStepAdd : QAbstractSlider::SliderSingleStepSub);
        up = !up;
    }
    state.SetItemsProcessed(state.iterations() * 150 * 150);
}
BENCHMARK(BM_SliderStep)->Unit(benchmark::kMillisecond);

// The two halves of a step on their own.
void BM_KernelOverWindow(benchmark::State& state) {
    Photo photo;
    filtersettings record = photo.Record();
    std::vector<std::uint8_t> bitmap(452 * 150);
    record.OutData = reinterpret_cast<std::intptr_t>(bitmap.data());
    record.OutStride = 452;
    for (auto _ : state) {
        FilterCore(&record, 0, 0, 150, 150, nullptr);
        benchmark::DoNotOptimize(bitmap.data());
    }
    state.SetItemsProcessed(state.iterations() * 150 * 150);
}
BENCHMARK(BM_KernelOverWindow)->Unit(benchmark::kMillisecond);

void BM_RepaintDialog(benchmark::State& state) {
    Photo photo;
    filtersettings record = photo.Record();
    SettingsForm form(&record);
    form.show();
    QCoreApplication::processEvents();
    for (auto _ : state) form.repaint();
}
BENCHMARK(BM_RepaintDialog)->Unit(benchmark::kMillisecond);

// The preview alone, without the rest of the dialog: how much of a repaint is the bitmap.
void BM_RepaintPreviewOnly(benchmark::State& state) {
    Photo photo;
    filtersettings record = photo.Record();
    SettingsForm form(&record);
    form.show();
    QCoreApplication::processEvents();
    auto* preview = form.findChild<PreviewArea*>();
    for (auto _ : state) preview->repaint();
}
BENCHMARK(BM_RepaintPreviewOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
