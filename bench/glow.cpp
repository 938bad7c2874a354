// SPDX-License-Identifier: MIT
// The glow's cost at 2560 x 1440: making the masks once per screen size, and
// one frame (all edge strips of a screen), which must stay well inside a
// 60 Hz frame on one core.
#include "views/Glow.h"

#include <QImage>
#include <benchmark/benchmark.h>
#include <vector>

namespace {

const QSize kScreen(2560, 1440);

void BM_GlowMasks(benchmark::State& state) {
    for (auto _ : state) {
        mw::GlowMasks masks(kScreen);
        benchmark::DoNotOptimize(masks.band());
    }
}
BENCHMARK(BM_GlowMasks)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GlowFrame(benchmark::State& state) {
    const auto masks = mw::GlowMasks::forSize(kScreen);
    std::vector<QImage> images;
    for (const QRect& r : masks->strips())
        images.emplace_back(r.size(), QImage::Format_ARGB32_Premultiplied);
    double t = 0.4;
    for (auto _ : state) {
        for (std::size_t i = 0; i < images.size(); ++i)
            masks->render(i, images[i], t);
        benchmark::DoNotOptimize(images.front().constBits());
        t += 1.0 / 60;
        if (t > 1.3) t = 0.4;
    }
    std::int64_t pixels = 0;
    for (const QRect& r : masks->strips())
        pixels += std::int64_t(r.width()) * r.height();
    state.counters["band"] = masks->band();
    state.counters["pixels"] = double(pixels);
}
BENCHMARK(BM_GlowFrame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

} // namespace

BENCHMARK_MAIN();
