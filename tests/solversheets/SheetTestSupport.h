#pragma once

// A library with versions to solve (DocumentFixture over a real package, with a local solver over
// an empty catalog list and, when a test asks, a remote client of a loopback emulation of the
// service), images made on the spot, and doubles of the shell and analytics that record what the
// sheets report.

#include "../document/DocumentTestSupport.h"
#include "astrometry/NLWPlateSolverService.h"
#include "astrometry/remote/NLWRemoteAstrometryService.h"
#include "document/LibraryActivityService.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "model/MOVersion.h"
#include "model/ShellServices.h"
#include "platform/UserDefaults.h"
#include "solversheets/SheetEnvironment.h"
#include "support/LoopbackHTTPServer.h"
#include "support/RecordingAnalytics.h"

#include <cmath>
#include <map>
#include <mutex>
#include <random>

namespace nl::solversheets::test {

using namespace std::chrono_literals;
using document::test::drain;
using document::test::runUntil;

class RecordingShell final : public ShellServices {
public:
    void playSystemSound(const QString&) override {}
    void postUserNotification(const QString& category, const QString& title, const QString& body) override {
        std::lock_guard lock(m_mutex);
        m_notifications << category + u'|' + title + u'|' + body;
    }
    QStringList notifications() const {
        std::lock_guard lock(m_mutex);
        return m_notifications;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_notifications;
};

// A gray image of `stars` round stars on a flat, slightly noisy sky (none: only the sky).
inline std::shared_ptr<MOImage> starImage(int stars, std::uint64_t size = 256, std::uint32_t seed = 3) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> place(12, double(size) - 12);
    std::normal_distribution<float> noise(0, 3);
    std::vector<float> samples(size * size);
    for (float& sample : samples)
        sample = 200 + noise(random);
    for (int i = 0; i < stars; ++i) {
        const double cx = place(random), cy = place(random);
        for (int y = int(cy) - 8; y <= int(cy) + 8; ++y)
            for (int x = int(cx) - 8; x <= int(cx) + 8; ++x) {
                const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                samples[std::size_t(y) * size + std::size_t(x)] +=
                    float(8000 * std::exp(-r2 / (2 * 1.6 * 1.6)));
            }
    }
    auto buffer = PixelBuffer::initWithData(std::as_bytes(std::span(samples)), size, size);
    EXPECT_TRUE(buffer);
    return buffer ? MOImage::initGrayImage(*buffer) : nullptr;
}

// An image without layers: a solve of it has no plane, tries every variation and finds nothing.
inline std::shared_ptr<MOImage> emptyImage() {
    return MOImage::init();
}

class SheetFixture : public document::test::DocumentFixture {
protected:
    void SetUp() override {
        DocumentFixture::SetUp();
        NLWPlateSolverService::reset();
    }
    void TearDown() override {
        DocumentFixture::TearDown();
        NLWPlateSolverService::reset();
    }

    // The library; `remote` gives it a client of the loopback service.
    // The library; `remote` gives it a client of the loopback service, `catalogs` its local solver's
    // star catalogs (none unless given).
    void open(std::shared_ptr<NLWRemoteAstrometryService> remote = nullptr,
              CatalogContainer::ContainerList catalogs = {}) {
        auto o = options();
        o.plateSolverService = NLWPlateSolverService::make(std::move(catalogs));
        o.remotePlateSolverService = std::move(remote);
        document = makeDocument(QStringLiteral("Solve.nllibrary"), o);
        ASSERT_TRUE(document);
        context = document->managedObjectContext();
    }

    std::shared_ptr<MOVersion> version(const QString& name, double ra = -999, double dec = -999) {
        auto made = nl::test::LibraryBuilder(context).version();
        made->setName(name);
        made->setRightAscension(ra);
        made->setDeclination(dec);
        made->setCanvasSize(QSizeF(256, 256));
        return made;
    }

    SheetEnvironment environment() {
        SheetEnvironment e;
        e.document = document;
        e.defaults = defaults;
        e.services.shell = shell;
        e.services.analytics = analytics;
        e.services.console = console;
        e.imagePairs = [this](std::vector<std::shared_ptr<MOVersion>> versions, const QString& title,
                              app::VersionImagePairBlock block) {
            imageTitle = title;
            std::vector<app::VersionImagePair> pairs;
            for (const auto& v : versions)
                pairs.emplace_back(v, images.count(v->uuid()) ? images[v->uuid()] : emptyImage());
            block(pairs);
        };
        return e;
    }

    // The running and finished activity items' titles and subtitles.
    std::size_t runningItems() const { return activities()->snapshot().activeCount; }
    std::shared_ptr<document::LibraryActivityService> activities() const {
        return std::dynamic_pointer_cast<document::LibraryActivityService>(document->activityService());
    }
    QStringList consoleTexts() const {
        QStringList texts;
        for (const auto& line : console->lines())
            texts << line.s;
        return texts;
    }

    std::shared_ptr<document::LibraryDocument> document;
    graph::ContextPtr context;
    std::shared_ptr<UserDefaults> defaults = UserDefaults::makeInMemory();
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    std::shared_ptr<nl::test::RecordingAnalytics> analytics =
        std::make_shared<nl::test::RecordingAnalytics>();
    std::map<QString, std::shared_ptr<MOImage>> images;
    QString imageTitle;
};

} // namespace nl::solversheets::test
