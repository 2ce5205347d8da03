// Installing one catalog slice from a loopback server (transfer, unpack, SHA-1, rename) beside
// `unzip -p archive | sha1sum` on the same archive, in the same run. The slice is synthetic
// catalog-like records, NL_BENCH_SLICE_MB mebibytes (1024 unless set), deflated by libzip at
// level 1. Peak memory is the process's high-water mark (VmHWM) after our runs.

#include "BenchmarkMain.h"
#include "ProcessMemory.h"
#include "catalogs/download/CatalogArchive.h"
#include "catalogs/download/CatalogDownloadService.h"
#include "foundation/network/URLSession.h"
#include "support/LoopbackHTTPServer.h"

#include <cstdio>
#include <random>
#include <zip.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

using namespace nl;

namespace {

struct Fixture {
    QTemporaryDir folder;
    QString archive;
    QString digest;
    std::unique_ptr<test::LoopbackHTTPServer> server;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture f;
        const qint64 mebibytes = qEnvironmentVariableIsSet("NL_BENCH_SLICE_MB")
                                     ? qEnvironmentVariableIntValue("NL_BENCH_SLICE_MB")
                                     : 1024;
        const QString plain = f.folder.filePath("slice.kcat");
        QFile out(plain);
        out.open(QIODevice::WriteOnly);
        std::mt19937_64 random(42);
        QByteArray piece(1 << 20, Qt::Uninitialized);
        QCryptographicHash hash(QCryptographicHash::Sha1);
        for (qint64 m = 0; m < mebibytes; ++m) {
            // 16-byte records: a position in a zone, a magnitude, flags: compresses like a catalog.
            auto* records = reinterpret_cast<std::uint32_t*>(piece.data());
            for (int i = 0; i < (1 << 20) / 4; i += 4) {
                const std::uint64_t r = random();
                records[i] = std::uint32_t(r);
                records[i + 1] = std::uint32_t(r >> 40);
                records[i + 2] = 1600 + std::uint32_t(r % 100);
                records[i + 3] = std::uint32_t(m & 0xff);
            }
            out.write(piece);
            hash.addData(piece);
        }
        out.close();
        f.digest = QString::fromLatin1(hash.result().toHex());
        f.archive = f.folder.filePath("slice.kcat.zip");
        int error = 0;
        zip_t* zip = zip_open(QFile::encodeName(f.archive).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        zip_source_t* source = zip_source_file(zip, QFile::encodeName(plain).constData(), 0, -1);
        const zip_int64_t index = zip_file_add(zip, "gdr2_1600-1700.kcat", source, ZIP_FL_OVERWRITE);
        zip_set_file_compression(zip, index, ZIP_CM_DEFLATE, 1);
        zip_close(zip);
        QFile::remove(plain);
        f.server = std::make_unique<test::LoopbackHTTPServer>(
            [archive = f.archive](const test::LoopbackHTTPServer::Request&) {
                test::LoopbackHTTPServer::Reply reply;
                reply.filePath = archive;
                return reply;
            },
            std::chrono::hours(2));
        return f;
    }();
    return f;
}

// Ours: the service's transfer, unpacking, check and rename, from loopback.
void BM_InstallFromLoopback(benchmark::State& state) {
    Fixture& f = fixture();
    QTemporaryDir local;
    CatalogDownloadService::Configuration configuration;
    configuration.baseURL = f.server->url("/Catalogs");
    configuration.localDirectory = local.path();
    auto service = CatalogDownloadService::make(configuration);
    for (auto _ : state) {
        dispatch::Semaphore done(0);
        Expected<void> installed;
        auto task =
            service->downloadCatalogResource("gdr2_1600-1700.kcat", f.digest, [&](Expected<void> result) {
                installed = std::move(result);
                done.signal();
            });
        task->resume();
        done.wait();
        if (!installed)
            state.SkipWithError(installed.error().localizedDescription().toUtf8().constData());
        QFile::remove(QDir(local.path()).filePath("gdr2_1600-1700.kcat"));
    }
    state.counters["peak_MiB"] = bench::statusMiB("VmHWM:");
    state.SetBytesProcessed(state.iterations() * QFileInfo(f.archive).size());
}

// Ours without the transfer: unpack, hash and rename of the archive on disk.
void BM_UnpackArchive(benchmark::State& state) {
    Fixture& f = fixture();
    QTemporaryDir local;
    for (auto _ : state) {
        auto staged = CatalogArchive::unpack(f.archive, QDir(local.path()).filePath("slice.kcat"));
        if (!staged || staged->sha1() != f.digest || !staged->commit())
            state.SkipWithError("unpack failed");
        QFile::remove(QDir(local.path()).filePath("slice.kcat"));
    }
    state.counters["peak_MiB"] = bench::statusMiB("VmHWM:");
    state.SetBytesProcessed(state.iterations() * QFileInfo(f.archive).size());
}

// The reference: unzip -p archive | sha1sum.
void BM_UnzipPipeSha1sum(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        QProcess unzip, sha1sum;
        unzip.setStandardOutputProcess(&sha1sum);
        unzip.start("unzip", {"-p", f.archive});
        sha1sum.start("sha1sum", {});
        unzip.waitForFinished(-1);
        sha1sum.waitForFinished(-1);
        if (!sha1sum.readAllStandardOutput().startsWith(f.digest.toLatin1()))
            state.SkipWithError("digest differs");
    }
    state.SetBytesProcessed(state.iterations() * QFileInfo(f.archive).size());
}

BENCHMARK(BM_InstallFromLoopback)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UnpackArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UnzipPipeSha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return bench::runBenchmarks(argc, argv);
}
