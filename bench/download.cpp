// A library download (DownloadService: network thread, body streamed into a file of the
// download folder, handed to the completion, removed after it) beside a bare
// QNetworkAccessManager GET that writes each readyRead to a file (with Qt's unbounded read
// buffer, argument 0, or the 4 MiB buffer the service uses), both from one loopback server in
// the same run. The body is NL_BENCH_DOWNLOAD_MB mebibytes (1024 unless set) of
// random bytes served from a file. BM_Alternating runs the two in turn and reports our
// throughput over the bare one's (`ratio`). `peak_MiB` is the process's resident high-water
// mark (VmHWM), reset at the start of each row, so each row reports its own. Run with
// TMPDIR=/dev/shm to measure the transfer rather than the disk's write-back.

#include "BenchmarkMain.h"
#include "ProcessMemory.h"
#include "RandomFiles.h"
#include "document/DownloadService.h"
#include "platform/Dispatch.h"
#include "support/LoopbackHTTPServer.h"

#include <chrono>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

using namespace nl;
using nl::document::DownloadService;

namespace {

struct Fixture {
    QTemporaryDir folder;
    QString body;
    qint64 size = 0;
    std::unique_ptr<test::LoopbackHTTPServer> server;
};

Fixture& fixture() {
    static Fixture f = [] {
        Fixture f;
        const qint64 mebibytes = qEnvironmentVariableIsSet("NL_BENCH_DOWNLOAD_MB")
                                     ? qEnvironmentVariableIntValue("NL_BENCH_DOWNLOAD_MB")
                                     : 1024;
        f.body = f.folder.filePath("body.fits");
        bench::writeRandomFile(f.body, mebibytes << 20, 7);
        f.size = QFileInfo(f.body).size();
        f.server = std::make_unique<test::LoopbackHTTPServer>(
            [body = f.body](const test::LoopbackHTTPServer::Request&) {
                test::LoopbackHTTPServer::Reply reply;
                reply.filePath = body;
                return reply;
            },
            std::chrono::hours(2));
        return f;
    }();
    return f;
}

// Ours: one download, waited for; answers the size the completion saw, -1 on failure.
qint64 downloadWithService(DownloadService& service, const QUrl& url) {
    dispatch::Semaphore done(0);
    qint64 size = -1;
    service.download({url}, QStringLiteral("benchmark"), [&](Expected<URLSession::Response> response) {
        if (response && response->statusCode == 200)
            size = QFileInfo(response->filePath).size();
        done.signal();
    });
    done.wait();
    return size;
}

// The reference: a bare manager on this thread, each readyRead written to the file.
qint64 downloadBare(QNetworkAccessManager& manager, const QUrl& url, const QString& path, qint64 readBuffer) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return -1;
    QEventLoop loop;
    QNetworkReply* reply = manager.get(QNetworkRequest(url));
    reply->setReadBufferSize(readBuffer);
    QObject::connect(reply, &QNetworkReply::readyRead, [&] { file.write(reply->readAll()); });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    file.write(reply->readAll());
    const bool ok = reply->error() == QNetworkReply::NoError;
    reply->deleteLater();
    file.close();
    const qint64 size = ok ? QFileInfo(path).size() : -1;
    QFile::remove(path);
    return size;
}

void BM_DownloadService(benchmark::State& state) {
    Fixture& f = fixture();
    QTemporaryDir local;
    DownloadService::Options options;
    options.directory = local.path();
    auto service = std::make_shared<DownloadService>(std::weak_ptr<ActivityService>(), options);
    bench::resetPeakResident();
    for (auto _ : state)
        if (downloadWithService(*service, f.server->url("/body.fits")) != f.size)
            state.SkipWithError("download failed");
    state.counters["peak_MiB"] = bench::statusMiB("VmHWM:");
    state.SetBytesProcessed(state.iterations() * f.size);
}

void BM_BareNetworkAccessManager(benchmark::State& state) {
    Fixture& f = fixture();
    QTemporaryDir local;
    QNetworkAccessManager manager;
    bench::resetPeakResident();
    for (auto _ : state)
        if (downloadBare(manager, f.server->url("/body.fits"), local.filePath("body.fits"), state.range(0)) !=
            f.size)
            state.SkipWithError("download failed");
    state.counters["peak_MiB"] = bench::statusMiB("VmHWM:");
    state.SetBytesProcessed(state.iterations() * f.size);
}

// The two in turn (the bare one with the 4 MiB buffer), so that both see the same load;
// ratio = our throughput / the bare one's.
void BM_Alternating(benchmark::State& state) {
    Fixture& f = fixture();
    QTemporaryDir local;
    DownloadService::Options options;
    options.directory = local.path();
    auto service = std::make_shared<DownloadService>(std::weak_ptr<ActivityService>(), options);
    QNetworkAccessManager manager;
    double ours = 0, bare = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        if (downloadWithService(*service, f.server->url("/body.fits")) != f.size)
            state.SkipWithError("download failed");
        ours += double(timer.nsecsElapsed());
        timer.restart();
        if (downloadBare(manager, f.server->url("/body.fits"), local.filePath("body.fits"), 4 << 20) !=
            f.size)
            state.SkipWithError("download failed");
        bare += double(timer.nsecsElapsed());
    }
    const double mib = double(f.size) * double(state.iterations()) / double(1 << 20);
    state.counters["ours_MiB_s"] = mib / (ours / 1e9);
    state.counters["bare_MiB_s"] = mib / (bare / 1e9);
    state.counters["ratio"] = bare / ours;
}

// Qt's unbounded buffer last: the memory it takes stays with the process and would raise the
// starting point of every later row's high-water mark.
BENCHMARK(BM_DownloadService)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareNetworkAccessManager)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_Alternating)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareNetworkAccessManager)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    return bench::runBenchmarks(argc, argv);
}
