// Unpacking an archive download: a 16-bit FITS of synthetic sky (a 4096 × 4096 light of the sky
// generator, its rows written 16 times over: 4096 × 65536 pixels, 512 MiB of data) packed with
// gzip and with bzip2 by the command-line tools, then unpacked by our Unpacker (zlib, libbz2 in
// this process) and by `gzip -dc` / `bzip2 -dc` in a child process, each into a file of the same
// folder, one run each, alternating ours and theirs per format (cold or warm alike: the packed
// file was just read by the other side). Both outputs must equal the FITS file (size and SHA-1),
// else the row fails. `ratio` is ours over the tool's wall time of the same format; `peak_MiB`
// the growth of this process's resident high-water mark during our unpacking (VmHWM, reset first).
// Aims: gzip at most 1.0 × `gzip -dc`, bzip2 at most 1.05 × `bzip2 -dc`, growth at most 64 MiB.
//
// The files go to NL_BENCH_ARCHIVE_DIR (else the temporary folder): about 1.8 GB while it runs.

#include "BenchmarkMain.h"
#include "ProcessMemory.h"
#include "archive/Unpacker.h"
#include "support/sky/SkyFiles.h"
#include "support/sky/SkyGenerator.h"

#include <chrono>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <benchmark/benchmark.h>

namespace {

constexpr int benchWidth = 4096;
constexpr int benchTiles = 16;

struct ImportBenchFiles {
    std::unique_ptr<QTemporaryDir> folder;
    QString fits, gzip, bzip2;
    qint64 size = 0;
    QByteArray sha1;
    QString error;
};

QByteArray fileSha1(const QString& path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return {};
    return hash.result();
}

bool packWith(const QString& tool, const QString& input, const QString& output) {
    QProcess process;
    process.setStandardOutputFile(output);
    process.start(tool, {QStringLiteral("-c"), input});
    return process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

const ImportBenchFiles& benchFiles() {
    static const ImportBenchFiles files = [] {
        ImportBenchFiles f;
        const QByteArray base = qgetenv("NL_BENCH_ARCHIVE_DIR");
        f.folder = base.isEmpty()
                       ? std::make_unique<QTemporaryDir>()
                       : std::make_unique<QTemporaryDir>(QString::fromLocal8Bit(base) + "/archive-XXXXXX");
        f.fits = f.folder->filePath(QStringLiteral("sky.fits"));
        f.gzip = f.fits + QStringLiteral(".gz");
        f.bzip2 = f.fits + QStringLiteral(".bz2");
        {
            using namespace nl::test::sky;
            const SkyGenerator generator = typicalGenerator(benchWidth, benchWidth, 5);
            const Frame frame = generator.generate(frameSpec(FrameKind::Light, 120));
            QByteArray header;
            const auto card = [&](const QString& text) { header += text.leftJustified(80, u' ').toLatin1(); };
            card(QStringLiteral("SIMPLE  =                    T"));
            card(QStringLiteral("BITPIX  =                   16"));
            card(QStringLiteral("NAXIS   =                    2"));
            card(QStringLiteral("NAXIS1  = %1").arg(benchWidth, 20));
            card(QStringLiteral("NAXIS2  = %1").arg(benchWidth * benchTiles, 20));
            card(QStringLiteral("BZERO   =                32768"));
            card(QStringLiteral("BSCALE  =                    1"));
            card(QStringLiteral("OBJECT  = 'M 31    '"));
            card(QStringLiteral("END"));
            header = header.leftJustified(2880, ' ');
            QByteArray rows(qsizetype(frame.counts.size()) * 2, Qt::Uninitialized);
            for (std::size_t i = 0; i < frame.counts.size(); ++i)
                qToBigEndian<qint16>(qint16(int(frame.counts[i]) - 32768), rows.data() + 2 * i);
            QFile out(f.fits);
            if (!out.open(QIODevice::WriteOnly)) {
                f.error = QStringLiteral("cannot write %1").arg(f.fits);
                return f;
            }
            out.write(header);
            for (int tile = 0; tile < benchTiles; ++tile)
                out.write(rows);
            const qint64 data = rows.size() * benchTiles;
            out.write(QByteArray((2880 - data % 2880) % 2880, '\0'));
        }
        f.size = QFileInfo(f.fits).size();
        f.sha1 = fileSha1(f.fits);
        if (!packWith(QStringLiteral("gzip"), f.fits, f.gzip) ||
            !packWith(QStringLiteral("bzip2"), f.fits, f.bzip2))
            f.error = QStringLiteral("gzip or bzip2 failed");
        return f;
    }();
    return files;
}

bool sameAsOriginal(const QString& path) {
    const auto& f = benchFiles();
    return QFileInfo(path).size() == f.size && fileSha1(path) == f.sha1;
}

double oursSeconds(const QString& packed, const QString& output, double& peakGrowthMiB, QString& error) {
    nl::bench::resetPeakResident();
    const double before = nl::bench::statusMiB("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    const auto unpacked = nl::archive::Unpacker().unpack(packed, output);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    peakGrowthMiB = nl::bench::statusMiB("VmHWM:") - before;
    if (!unpacked)
        error = unpacked.error().localizedDescription();
    return seconds;
}

double toolSeconds(const QString& tool, const QString& packed, const QString& output, QString& error) {
    QProcess process;
    process.setStandardOutputFile(output);
    QElapsedTimer timer;
    timer.start();
    process.start(tool, {QStringLiteral("-dc"), packed});
    if (!process.waitForFinished(-1) || process.exitCode() != 0)
        error = tool + QStringLiteral(" -dc failed");
    return double(timer.nsecsElapsed()) / 1e9;
}

// One format: ours, then the tool, one run each.
void unpackFormat(benchmark::State& state, bool bzip2) {
    const auto& f = benchFiles();
    if (!f.error.isEmpty()) {
        state.SkipWithError(f.error.toStdString().c_str());
        return;
    }
    const QString packed = bzip2 ? f.bzip2 : f.gzip;
    const QString tool = bzip2 ? QStringLiteral("bzip2") : QStringLiteral("gzip");
    const QString ourOutput = f.folder->filePath(QStringLiteral("ours.fits"));
    const QString toolOutput = f.folder->filePath(QStringLiteral("tool.fits"));
    double ours = 0, theirs = 0, peak = 0;
    QString error;
    for (auto _ : state) {
        ours = oursSeconds(packed, ourOutput, peak, error);
        theirs = toolSeconds(tool, packed, toolOutput, error);
        state.SetIterationTime(ours);
    }
    if (error.isEmpty() && (!sameAsOriginal(ourOutput) || !sameAsOriginal(toolOutput)))
        error = QStringLiteral("an output differs from the FITS file");
    QFile::remove(ourOutput);
    QFile::remove(toolOutput);
    if (!error.isEmpty()) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    state.counters["ours_s"] = ours;
    state.counters["tool_s"] = theirs;
    state.counters["ratio"] = ours / theirs;
    state.counters["peak_MiB"] = peak;
    state.counters["packed_MiB"] = double(QFileInfo(packed).size()) / (1 << 20);
    state.counters["MiB"] = double(f.size) / (1 << 20);
    state.counters["threads"] = 1;
}

BENCHMARK_CAPTURE(unpackFormat, gzip, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(unpackFormat, bzip2, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
