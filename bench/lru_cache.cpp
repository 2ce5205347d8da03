// Lookups and stores of the least-recently-used cache at its working size of 1,000 entries (the
// grid cells' thumbnail cache), with UUID-like text keys as the program uses them.

#include "foundation/containers/NLFLRUCache.h"

#include <memory>
#include <vector>

#include <QString>
#include <QUuid>

#include <benchmark/benchmark.h>

namespace {

constexpr int kEntries = 1000;

struct Thumbnail {
    int index;
};

using Cache = nl::NLFLRUCache<QString, Thumbnail>;

std::vector<QString> makeKeys(int count) {
    std::vector<QString> keys;
    keys.reserve(count);
    for (int i = 0; i < count; ++i)
        keys.push_back(QUuid::createUuid().toString(QUuid::WithoutBraces));
    return keys;
}

void fill(Cache& cache, const std::vector<QString>& keys) {
    cache.setCountLimit(kEntries);
    for (int i = 0; i < kEntries; ++i)
        cache.setObject(std::make_shared<Thumbnail>(Thumbnail{i}), keys[i]);
}

// A hit: finds the entry and moves it to the most recent end.
void BM_LRUGetHit(benchmark::State& state) {
    static Cache cache;
    static const std::vector<QString> keys = makeKeys(kEntries);
    if (state.thread_index() == 0)
        fill(cache, keys);
    std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.objectForKey(keys[i % kEntries]));
        i += 7;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRUGetHit);
BENCHMARK(BM_LRUGetHit)->Threads(4)->UseRealTime();

void BM_LRUGetMiss(benchmark::State& state) {
    Cache cache;
    const std::vector<QString> keys = makeKeys(kEntries);
    fill(cache, keys);
    const std::vector<QString> absent = makeKeys(64);
    std::size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(cache.objectForKey(absent[i++ % absent.size()]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRUGetMiss);

// Replacing the object of a stored key: no eviction.
void BM_LRUSetReplace(benchmark::State& state) {
    Cache cache;
    const std::vector<QString> keys = makeKeys(kEntries);
    fill(cache, keys);
    auto object = std::make_shared<Thumbnail>(Thumbnail{-1});
    std::size_t i = 0;
    for (auto _ : state) {
        cache.setObject(object, keys[i % kEntries]);
        i += 7;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRUSetReplace);

// Storing a new key into a full cache: one insertion and one eviction each.
void BM_LRUSetEvict(benchmark::State& state) {
    Cache cache;
    const std::vector<QString> keys = makeKeys(4 * kEntries);
    fill(cache, keys);
    auto object = std::make_shared<Thumbnail>(Thumbnail{-1});
    std::size_t i = kEntries;
    for (auto _ : state)
        cache.setObject(object, keys[i++ % keys.size()]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRUSetEvict);

// The mix of a scrolling grid: mostly hits, some new thumbnails.
void BM_LRUMixed(benchmark::State& state) {
    Cache cache;
    const std::vector<QString> keys = makeKeys(2 * kEntries);
    fill(cache, keys);
    auto object = std::make_shared<Thumbnail>(Thumbnail{-1});
    std::size_t i = 0;
    for (auto _ : state) {
        const QString& key = keys[(i * 13) % keys.size()];
        if (!cache.objectForKey(key))
            cache.setObject(object, key);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LRUMixed);

} // namespace

BENCHMARK_MAIN();
