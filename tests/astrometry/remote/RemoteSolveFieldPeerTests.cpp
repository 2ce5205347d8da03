// End to end: the remote client against a loopback emulation of the service that solves with
// astrometry.net's solve-field and the Tycho-2 index, on a sample image from Debian's ftools-fv
// package (fetched by apt-get download into a cache outside the checkout, never installed).

#include "astrometry/remote/NLWRemoteAstrometryService.h"
#include "platform/DeveloperLog.h"
#include "support/EventLoop.h"
#include "support/PythonPeer.h"
#include "support/SampleImages.h"
#include "support/TestPaths.h"

#include <cmath>
#include <mutex>
#include <numbers>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

using namespace nl;
using namespace std::chrono_literals;

namespace {

TEST(RemoteSolveFieldPeer, SolvesTheSampleImageThroughTheAPI) {
    if (QStandardPaths::findExecutable(QStringLiteral("solve-field")).isEmpty() ||
        QDir(QStringLiteral("/usr/share/astrometry"))
            .entryList({QStringLiteral("index-tycho2-08*")})
            .isEmpty())
        GTEST_SKIP() << "astrometry.net with the Tycho-2 index is not installed";
    const auto python = test::pythonWithModules({QStringLiteral("email"), QStringLiteral("http.server")});
    if (!python)
        GTEST_SKIP() << "python3 is not there";
    const QString image = test::ngc1316SampleImage();
    if (image.isEmpty())
        GTEST_SKIP() << "the sample image could not be fetched";
    QFile file(image);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();

    QProcess server;
    server.start(*python, {NL_TEST_PATH(NL_TEST_SOURCE_DIR, "/astrometry/remote/solve_field_api.py"),
                           QStringLiteral("80")});
    ASSERT_TRUE(server.waitForReadyRead(10000));
    const int port = server.readLine().trimmed().toInt();
    ASSERT_GT(port, 0);

    devlog::ScopedCapture capture;
    const QString apiKey = QStringLiteral("loopback-api-key");
    NLWRemoteAstrometryService service({QUrl(QStringLiteral("http://127.0.0.1:%1/api/").arg(port)), 500ms});
    std::mutex mutex;
    QString session;
    std::shared_ptr<const WCS> wcs;
    std::optional<Error> error;
    bool finished = false;
    service.login(apiKey, [&](Expected<QString> key) {
        std::lock_guard lock(mutex);
        if (!key) {
            error = key.error();
            finished = true;
            return;
        }
        session = *key;
        service.solve(*key, data,
                      {{"imageWidth", 440},
                       {"imageHeight", 300},
                       {"scale", 7.0},
                       {"filename", "ngc1316o.fit"},
                       {"maxPollCount", 100}},
                      [&](Expected<std::shared_ptr<const WCS>> result) {
                          std::lock_guard lock(mutex);
                          if (result)
                              wcs = std::move(*result);
                          else
                              error = result.error();
                          finished = true;
                      });
    });
    const bool done = test::spinUntil(
        [&] {
            std::lock_guard lock(mutex);
            return finished;
        },
        60s);
    server.kill();
    server.waitForFinished(5000);
    ASSERT_TRUE(done);
    ASSERT_FALSE(error) << error->debugDescription().toStdString();
    ASSERT_NE(wcs, nullptr);

    const auto centre = wcs->pixelToWorld({219.5, 149.5});
    ASSERT_TRUE(centre);
    const double dec = -37.2012 * std::numbers::pi / 180;
    const double dRA = (centre->x - 50.6862) * std::cos(dec) * 3600;
    const double dDec = (centre->y - -37.2012) * 3600;
    EXPECT_LT(std::hypot(dRA, dDec), 2.0) << centre->x << " " << centre->y;

    for (const QString& line : capture.messages()) {
        EXPECT_FALSE(line.contains(apiKey)) << line.toStdString();
        EXPECT_FALSE(line.contains(session)) << line.toStdString();
    }
}

} // namespace
