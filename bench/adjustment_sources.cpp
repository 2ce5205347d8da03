// One edit in an adjustment inspector: the dictionaries of every adjustment source (all switched
// on, so each writes all its keys) are merged, laid over a copy of each of 100 versions' render
// options and handed to a render engine double (which keeps them, as sync does). Against it: the
// same key-value pairs inserted straight into 100 QVariantMaps, the least that writing those
// options can cost.
//
//   bench_adjustment_sources [--benchmark_filter=...]

#include "BenchmarkMain.h"
#include "attributes/adjustments/AdjustmentSources.h"

#include <vector>

#include <QCoreApplication>

namespace {

constexpr int versionCount = 100;

// The version's options before the edit: a few switched-off steps and per-layer results.
QVariantMap storedOptions(int i) {
    return {{"Debayer.enable", false},
            {"Debayer.pattern", 1},
            {"Crop.enable", false},
            {"Align.solutionX.L0", QVariantList{1.0, 0.0, double(i)}},
            {"Layer.name.L0", QStringLiteral("Layer %1").arg(i)}};
}

struct EngineDouble {
    void sync(int version, const QVariantMap& options) { synced[version] = options; }
    std::vector<QVariantMap> synced = std::vector<QVariantMap>(versionCount);
};

void BM_Sources_MergeAndSync(benchmark::State& state) {
    QObject owner;
    QList<nl::BaseAdjustmentAttributesDataSource*> sources = nl::makeImageAdjustmentSources(&owner);
    sources += nl::makeCropAdjustmentSources(&owner);
    sources += nl::makeStackAdjustmentSources(2, &owner);
    for (auto* source : sources) {
        source->setDictionary({});
        source->setEnabled(true);
    }
    std::vector<QVariantMap> stored;
    for (int i = 0; i < versionCount; ++i)
        stored.push_back(storedOptions(i));
    EngineDouble engine;
    for (auto _ : state) {
        QVariantMap merged;
        for (auto* source : sources)
            merged.insert(source->dictionary());
        for (int i = 0; i < versionCount; ++i) {
            QVariantMap options = stored[i];
            options.insert(merged);
            engine.sync(i, options);
        }
        benchmark::DoNotOptimize(engine.synced.data());
    }
    state.counters["keys"] = double(engine.synced[0].size());
}

void BM_QVariantMap_InsertSamePairs(benchmark::State& state) {
    QObject owner;
    QList<nl::BaseAdjustmentAttributesDataSource*> sources = nl::makeImageAdjustmentSources(&owner);
    sources += nl::makeCropAdjustmentSources(&owner);
    sources += nl::makeStackAdjustmentSources(2, &owner);
    QList<std::pair<QString, QVariant>> pairs;
    for (auto* source : sources) {
        source->setDictionary({});
        source->setEnabled(true);
        const QVariantMap written = source->dictionary();
        for (auto it = written.cbegin(); it != written.cend(); ++it)
            pairs.append({it.key(), it.value()});
    }
    std::vector<QVariantMap> stored;
    for (int i = 0; i < versionCount; ++i)
        stored.push_back(storedOptions(i));
    EngineDouble engine;
    for (auto _ : state) {
        for (int i = 0; i < versionCount; ++i) {
            QVariantMap options = stored[i];
            for (const auto& [key, value] : pairs)
                options.insert(key, value);
            engine.sync(i, options);
        }
        benchmark::DoNotOptimize(engine.synced.data());
    }
    state.counters["keys"] = double(engine.synced[0].size());
}

BENCHMARK(BM_Sources_MergeAndSync)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QVariantMap_InsertSamePairs)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
