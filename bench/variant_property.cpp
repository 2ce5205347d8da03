// Merging the metadata of one imported FITS file into standard properties: 200 header cards,
// each handed to VariantProperty::mergeProperty the way the keyword mapping does (text for string
// cards, numbers for numeric ones, booleans, a unit where the card's comment names one), with
// repeated paths as several keywords map to the same property. It runs once per imported file.

#include "BenchmarkMain.h"
#include "foundation/values/VariantProperty.h"
#include "platform/UserDefaults.h"

#include <unordered_map>
#include <vector>

#include <QHash>
#include <QString>
#include <QVariant>

#include <benchmark/benchmark.h>

namespace {

// Times the merging of header values into properties, first for a whole header and then for two of
// its small steps alone. The header is built once, before timing, as a list of cards with their
// property keys. Each iteration then starts from an empty map and feeds the cards through in
// order, every merge receiving the property that earlier cards with the same key left behind. The
// other two benchmarks time a single merge without an earlier property and the parsing of one
// number from text.
struct Card {
    QString path;
    QVariant value;
    QString unit;
};

// A card with the key of the property its path belongs to.
struct KeyedCard {
    Card card;
    // The path up to its first dot, cut out while the header is built so that the timed loop
    // doesn't pay for splitting strings.
    QString key;
};

// Hashes with a fixed seed of 0 instead of the per-process random seed that QHash uses.
struct KeyHash {
    std::size_t operator()(const QString& key) const { return qHash(QStringView(key), 0); }
};

// Repeats the list of 50 cards until there are 200, which takes four rounds. Parts of one property
// share a key: "subframe.origin.x" and "subframe.size.width" both give "subframe",
// "pixelScaleSize." gives "pixelScaleSize", and a path without a dot is its own key. The 50 cards
// come to 42 keys.
std::vector<KeyedCard> makeHeader() {
    // Order matters here: exposureDate comes first as a full date and time, then as a time alone,
    // so the second card is merged into what the first one left.
    const std::vector<Card> distinct = {
        {"imageType", QStringLiteral("Light Frame"), {}},
        {"exposureDuration", 300.0, {}},
        {"individualExposureDuration", 5.0, QStringLiteral("m")},
        {"exposureDate", QStringLiteral("2021-03-04T05:06:07.5"), {}},
        {"exposureDate", QStringLiteral("22:15:30"), {}},
        {"midExposureDateTime", 59277.5, {}},
        {"temperature", -10.2, {}},
        {"temperatureSetpoint", 263.15, QStringLiteral("K")},
        {"pixelSize.width", 3.76, {}},
        {"pixelSize.height", 3.76, {}},
        {"binning.width", 1.0, {}},
        {"binning.height", 1.0, {}},
        {"pixelScaleSize.", 1.5 / 3600, {}},
        {"focalLength", 0.53, QStringLiteral("m")},
        {"apertureDiameter", 106.0, {}},
        {"apertureArea", 8825.0, {}},
        {"gain", 100.0, {}},
        {"pedestal", 512.0, {}},
        {"black", 0.0, {}},
        {"white", 65535.0, {}},
        {"saturation", 65000.0, {}},
        {"cameraName", QStringLiteral("ZWO ASI2600MM Pro"), {}},
        {"filterName", QStringLiteral("Ha 3nm"), {}},
        {"telescopeName", QStringLiteral("FSQ-106EDX4"), {}},
        {"objectName", QStringLiteral("NGC 7000"), {}},
        {"observerName", QStringLiteral("A. Observer"), {}},
        {"observatoryName", QStringLiteral("Backyard"), {}},
        {"observationSoftware", QStringLiteral("Capture 2.1"), {}},
        {"rightAscension", QStringLiteral("20 58 47"), {}},
        {"declination", QStringLiteral("+44 19 48"), {}},
        {"latitude", 47.5, {}},
        {"longitude", -8.25, {}},
        {"altitude", 61.25, {}},
        {"azimuth", 182.5, {}},
        {"positionAngle", 92.1, {}},
        {"airmass", 1.14, {}},
        {"isoSpeed", 0.0, {}},
        {"bayerPattern", false, {}},
        {"debayerPattern", QStringLiteral("RGGB"), {}},
        {"crpix.x", 3124.5, {}},
        {"crpix.y", 2088.5, {}},
        {"crval.x", 314.7, {}},
        {"crval.y", 44.33, {}},
        {"subframe.origin.x", 0.0, {}},
        {"subframe.origin.y", 0.0, {}},
        {"subframe.size.width", 6248.0, {}},
        {"subframe.size.height", 4176.0, {}},
        {"ctype", QStringLiteral("RA---TAN"), {}},
        {"equinox", QStringLiteral("2000"), {}},
        {"coordinateReferenceFrame", QStringLiteral("ICRS"), {}},
    };
    std::vector<KeyedCard> cards;
    cards.reserve(200);
    while (cards.size() < 200) {
        for (const Card& card : distinct) {
            // Checked for each card, not only once per round, so the header stays at exactly 200
            // cards even if the list's length no longer divides 200.
            if (cards.size() < 200)
                cards.push_back({card, card.path.section(QLatin1Char('.'), 0, 0)});
        }
    }
    return cards;
}

void BM_MergeFITSHeader(benchmark::State& state) {
    const std::vector<KeyedCard> cards = makeHeader();
    for (auto _ : state) {
        // A new map per iteration makes the first card of each key start without a property. Kept
        // outside the loop, it would turn every iteration after the first into updates only. Its
        // destruction is part of the time.
        std::unordered_map<QString, std::shared_ptr<nl::VariantProperty>, KeyHash> merged;
        for (const KeyedCard& keyed : cards) {
            const Card& card = keyed.card;
            // For a new key this inserts a null pointer, which is what the merge then receives.
            // The slot is replaced only by a non-null result, so a merge that returns null leaves
            // the earlier property in place.
            auto& slot = merged[keyed.key];
            if (auto property = nl::VariantProperty::mergeProperty(slot, card.path, card.value, card.unit))
                slot = std::move(property);
        }
        benchmark::DoNotOptimize(merged);
    }
    // The reported time is for a whole header, while the item rate counts single cards, 200 per
    // iteration.
    state.SetItemsProcessed(state.iterations() * std::int64_t(cards.size()));
}
BENCHMARK(BM_MergeFITSHeader)->Unit(benchmark::kMicrosecond);

// Passes null as the earlier property, so each iteration starts afresh; the strings and the value
// are made before the loop and stay out of the time.
void BM_MergeNumberWithUnit(benchmark::State& state) {
    const QString path = QStringLiteral("focalLength");
    const QString unit = QStringLiteral("m");
    const QVariant value(0.53);
    for (auto _ : state)
        benchmark::DoNotOptimize(nl::VariantProperty::mergeProperty(nullptr, path, value, unit));
}
BENCHMARK(BM_MergeNumberWithUnit);

void BM_ParseVariantText(benchmark::State& state) {
    const QString text = QStringLiteral("1234.5678");
    for (auto _ : state)
        benchmark::DoNotOptimize(nl::Variant::variantWithString(text, nl::VariantTypeFloat64));
}
BENCHMARK(BM_ParseVariantText);

} // namespace

int main(int argc, char** argv) {
    // The formatters read their units from the user defaults: an in-memory store keeps the
    // benchmark away from the user's settings file.
    nl::UserDefaults::setStandard(nl::UserDefaults::makeInMemory());
    return nl::bench::runBenchmarks(argc, argv);
}
