// Render-options files.
//
// Encoding and decoding 10,000 option dictionaries (about 120 keys each: the switches and
// settings of every step and per-layer computed results of three layers, arrays among them) as
// binary property lists, against Python's plistlib doing the same with the same dictionaries
// (our encoding is handed to it; it decodes every one, encodes it again and the key counts are
// compared). Both run on one thread; plistlib has no other.
// Writing the options files of 10,000 tasks (coordinated, folder made, temporary file renamed
// over the old one), against writing the same bytes by a bare temporary file and rename.
// The binary and XML sizes of one dictionary are reported.
//
//   bench_render_options [--benchmark_filter=...]

#include "BenchmarkMain.h"
#include "PythonPeer.h"

#include "platform/PropertyList.h"
#include "render/options/RenderOptionKeys.h"
#include "render/options/RenderOptions.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QSaveFile>
#include <QTemporaryDir>

#include <cstdlib>

namespace {

namespace pl = nl::property_list;
// Sizes the timed loops, the peer's input and its expected key total alike, so the rows stay
// comparable when it changes.
constexpr int dictionaries = 10000;

// Builds dictionary n from the defaults plus fixed keys; only values depend on n, never which keys
// are inserted. The decode checks rely on that, multiplying the first dictionary's key count by
// the number of dictionaries.
QVariantMap optionsNumber(int n) {
    QVariantMap options = nl::renderoptions::defaultOptions();
    options.insert("Calibrate.enable", n % 2 == 0);
    // Four zero-padded digits complete the last group to twelve: n = 42 ends in 0305E82C0042.
    options.insert("Calibrate.biasUUID", QStringLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C%1").arg(n % 10000, 4, 10, QLatin1Char('0')));
    options.insert("Calibrate.darkUUID", QStringLiteral("7C9E6679-7425-40DE-944B-E07FC1F90AE7"));
    options.insert("Calibrate.flatUUID", QStringLiteral("16FD2706-8BAF-433B-82EB-8C7FADA847DA"));
    options.insert("Calibrate.pedestal", 100.0 + n);
    options.insert("Calibrate.exposureDuration", 300.0);
    options.insert("Debayer.pattern", qint64(n % 5));
    options.insert("Rotate.angle", -30.0 + n * 0.001);
    options.insert("Crop.size", QStringLiteral("{6000, 4000}"));
    options.insert("ColorBalance.factors", QVariantList{1.0, 0.9 + n * 1e-6, 1.1});
    options.insert("Align.fitType", qint64(3));
    options.insert("Pick.pickUUID", QStringLiteral("9A0C0305-E82C-4F89-11D3-3F2504E04F89"));
    options.insert("Stack.type", qint64(2));
    options.insert("Stack.threshold", 3.0);
    for (int layer = 0; layer < 3; ++layer) {
        const QString l = QStringLiteral("L%1").arg(layer);
        // Four prefixes times five fields give 20 arrays a layer, 60 over the three layers.
        for (const char* prefix : {"Calibrate.flat.", "BackgroundNeutralization.", "Normalize.", "Pick."}) {
            // For n = 2 and layer 1 the array is {2.0, 0.5, 0.333…}; the + 1 in the divisor keeps
            // n = 0 from dividing by zero.
            for (const char* field : {"mins.", "maxs.", "means.", "medians.", "mads."})
                options.insert(QLatin1String(prefix) + QLatin1String(field) + l,
                               QVariantList{n * 0.5 + layer, n * 0.25, 1.0 / (n + 1)});
        }
        options.insert("Align.solutionX." + l, QVariantList{1.0, 1e-5 * n, -2e-6, 0.3});
        options.insert("Align.solutionY." + l, QVariantList{-0.2, 3e-6, 1.0, 1e-5 * n});
        QVariantList centroids;
        // Each pair is wrapped in a QVariant because streaming a bare QVariantList into another
        // appends its elements, which would leave 16 loose numbers in place of eight nested pairs.
        for (int i = 0; i < 8; ++i)
            centroids << QVariant(QVariantList{100.5 + i + n, 200.25 + i});
        options.insert("Pick.centroids." + l, centroids);
        options.insert("Preprocessor.optimalWidth." + l, qint64(6000));
        options.insert("Preprocessor.optimalHeight." + l, qint64(4000));
        options.insert("Layer.name." + l, QStringLiteral("Layer %1").arg(layer));
        options.insert("Layer.opacity." + l, 1.0);
    }
    return options;
}

// Built on the first call and kept until the program ends, so callers may hold the reference. Rows
// call it before their timed loop to keep the building out of the measurement.
const std::vector<QVariantMap>& allOptions() {
    static const std::vector<QVariantMap> all = [] {
        std::vector<QVariantMap> v;
        v.reserve(dictionaries);
        for (int n = 0; n < dictionaries; ++n)
            v.push_back(optionsNumber(n));
        return v;
    }();
    return all;
}

// Element i is the encoding of allOptions()[i]. The decode row, the Python peer and the bare-file
// baseline all take their bytes from here, so they work on identical input.
const std::vector<QByteArray>& allEncoded() {
    static const std::vector<QByteArray> all = [] {
        std::vector<QByteArray> v;
        for (const QVariantMap& options : allOptions())
            v.push_back(pl::writeBinary(options));
        return v;
    }();
    return all;
}

void BM_Encode10000(benchmark::State& state) {
    const auto& options = allOptions();
    for (auto _ : state) {
        qsizetype bytes = 0;
        for (const QVariantMap& o : options)
            bytes += pl::writeBinary(o).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["keys"] = double(options.front().size());
    // Called after the loop, since the first call encodes all dictionaries again and would
    // otherwise be timed. The three counters describe dictionary 0 only.
    state.counters["binary_bytes"] = double(allEncoded().front().size());
    state.counters["xml_bytes"] = double(pl::writeXML(options.front()).size());
}

void BM_Decode10000(benchmark::State& state) {
    const auto& encoded = allEncoded();
    for (auto _ : state) {
        qsizetype keys = 0;
        for (const QByteArray& bytes : encoded)
            keys += pl::readBinary(bytes)->toMap().size();
        // Counts top-level keys, not values. A tree that is not a dictionary turns into an empty
        // map and adds 0, so the total falls short and the run stops without reporting a time.
        if (keys != qsizetype(encoded.size()) * allOptions().front().size())
            std::abort(); // every dictionary comes back whole
        benchmark::DoNotOptimize(keys);
    }
}

// Input is a run of records, each a 4-byte big-endian length and then that many bytes. Reading and
// splitting end before t0, so only plistlib's own work is timed. The output is one line: decode
// seconds, encode seconds, total top-level keys.
const char* peerScript = R"(
import plistlib, struct, sys, time
data = sys.stdin.buffer.read()
blobs, pos = [], 0
while pos < len(data):
    (n,) = struct.unpack_from('>I', data, pos)
    blobs.append(data[pos + 4:pos + 4 + n]); pos += 4 + n
t0 = time.perf_counter()
trees = [plistlib.loads(b, fmt=plistlib.FMT_BINARY) for b in blobs]
t1 = time.perf_counter()
out = [plistlib.dumps(t, fmt=plistlib.FMT_BINARY) for t in trees]
t2 = time.perf_counter()
print(t1 - t0, t2 - t1, sum(len(t) for t in trees))
)";

struct PeerTimes {
    double decode, encode;
    qint64 keys;
};

// Runs the script once and keeps the outcome, even an empty one, so both peer rows report the same
// run.
std::optional<PeerTimes> peerTimes() {
    static const std::optional<PeerTimes> times = [] {
        QByteArray input;
        for (const QByteArray& bytes : allEncoded()) {
            const quint32 n = quint32(bytes.size());
            // Most significant byte first, as the script's '>I' expects: a length of 300 goes out
            // as 00 00 01 2C.
            const char length[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
            input.append(length, 4);
            input.append(bytes);
        }
        return nl::bench::runPython(
            {"-c", peerScript},
            [](const QByteArray& output) -> std::optional<PeerTimes> {
                // Trimmed first because print ends the line with a newline; anything but three
                // fields counts as no result.
                const QList<QByteArray> parts = output.trimmed().split(' ');
                if (parts.size() != 3)
                    return std::nullopt;
                return PeerTimes{parts[0].toDouble(), parts[1].toDouble(), parts[2].toLongLong()};
            },
            input);
    }();
    return times;
}

void BM_Peer_PlistlibDecode10000(benchmark::State& state) {
    const auto times = peerTimes();
    // Checked before reporting, so a peer that lost keys gets an error, not a time. Without a
    // result the check is passed over and the row gets the reason below.
    if (times && times->keys != qint64(dictionaries) * allOptions().front().size()) {
        state.SkipWithError("plistlib read other key counts than we wrote");
        return;
    }
    nl::bench::reportPeerSeconds(state, times ? std::optional(times->decode) : std::nullopt, "no python3 with plistlib");
}

void BM_Peer_PlistlibEncode10000(benchmark::State& state) {
    const auto times = peerTimes();
    nl::bench::reportPeerSeconds(state, times ? std::optional(times->encode) : std::nullopt, "no python3 with plistlib");
}

// 10,000 version folders under one temporary package.
QString versionPath(const QString& root, int n, const char* ext) {
    // Hexadecimal, padded to eight digits: n = 255 gives 000000FF-0000-…. All n below 10,000 start
    // with 00, so the folders share one parent, Versions/00.
    const QString uuid = QStringLiteral("%1-0000-0000-0000-000000000000").arg(n, 8, 16, QLatin1Char('0')).toUpper();
    return QStringLiteral("%1/Versions/%2/%3/%3.%4").arg(root, uuid.left(2), uuid, QLatin1String(ext));
}

// The folder starts empty and outlives the loop: the first iteration meets no existing files, the
// second replaces those of the first.
void BM_WriteOptionsFiles10000(benchmark::State& state) {
    QTemporaryDir dir;
    const auto& options = allOptions();
    for (auto _ : state) {
        for (int n = 0; n < dictionaries; ++n) {
            if (!nl::renderoptions::writeOptionsFile(nullptr, options[std::size_t(n)], versionPath(dir.path(), n, "plist"),
                                                     versionPath(dir.path(), n, "kxih")))
                std::abort();
        }
    }
}

// Takes bytes encoded beforehand, so encoding is not part of its time.
void BM_Baseline_TemporaryFileAndRename10000(benchmark::State& state) {
    QTemporaryDir dir;
    const auto& encoded = allEncoded();
    // QSaveFile does not create parent folders, so they must exist before the first open; making
    // them here also keeps them untimed.
    for (int n = 0; n < dictionaries; ++n)
        QDir().mkpath(QFileInfo(versionPath(dir.path(), n, "plist")).path());
    for (auto _ : state) {
        for (int n = 0; n < dictionaries; ++n) {
            QSaveFile file(versionPath(dir.path(), n, "plist"));
            const QByteArray& bytes = encoded[std::size_t(n)];
            // The order matters: commit, which renames the temporary file over the target, is
            // reached only after a full write.
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
                std::abort();
        }
    }
}

BENCHMARK(BM_Encode10000)->Unit(benchmark::kMillisecond);
// Manual time, because the script measures itself; one iteration is enough, as further ones would
// only repeat the kept result.
BENCHMARK(BM_Peer_PlistlibEncode10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_PlistlibDecode10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// Two iterations, so the mean covers one pass creating the files and one replacing them.
BENCHMARK(BM_WriteOptionsFiles10000)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Baseline_TemporaryFileAndRename10000)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
