#include "SampleLibrary.h"

#include "document/LibraryDocument.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "model/MOVersion.h"

#include <cmath>
#include <random>
#include <vector>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

namespace nl::samplelibrary {

namespace {

struct Star {
    double x, y, flux;
};

// The field: the same stars in every frame, brightest few first.
std::vector<Star> fieldStars(int width, int height) {
    std::mt19937 random(20240613);
    std::uniform_real_distribution<double> position(0.0, 1.0);
    std::vector<Star> stars;
    const int count = std::max(20, width * height / 2500);
    for (int i = 0; i < count; ++i) {
        // Many faint stars, few bright ones.
        const double flux = 0.02 * std::pow(40.0, std::pow(position(random), 3.0));
        stars.push_back({position(random) * width, position(random) * height, flux});
    }
    return stars;
}

} // namespace

Expected<QStringList> writeFrames(const QString& folder, int count, int width, int height) {
    if (count < 1 || width < 16 || height < 16 || width > 4096 || height > 4096)
        return fail(Error::cocoa(Error::fileWriteUnknown, QStringLiteral("Unsupported sample frame size.")));
    if (!QDir().mkpath(folder))
        return fail(Error::cocoa(Error::fileWriteUnknown,
                                 QStringLiteral("The folder '%1' could not be made.").arg(folder)));
    const std::vector<Star> stars = fieldStars(width, height);
    constexpr double sigma = 1.6;
    constexpr int radius = 6;
    QStringList paths;
    for (int frame = 0; frame < count; ++frame) {
        std::vector<float> pixels(std::size_t(width) * std::size_t(height));
        std::mt19937 random(1000 + frame);
        std::normal_distribution<float> noise(0.0f, 0.004f);
        for (float& sample : pixels)
            sample = 0.08f + noise(random);
        // The mount drifts a little from frame to frame.
        const double dx = 1.5 * frame;
        const double dy = -0.75 * frame;
        for (const Star& star : stars) {
            const double cx = star.x + dx;
            const double cy = star.y + dy;
            const int x0 = std::max(0, int(cx) - radius), x1 = std::min(width - 1, int(cx) + radius);
            const int y0 = std::max(0, int(cy) - radius), y1 = std::min(height - 1, int(cy) + radius);
            for (int y = y0; y <= y1; ++y)
                for (int x = x0; x <= x1; ++x) {
                    const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                    pixels[std::size_t(y) * width + x] += float(star.flux * std::exp(-r2 / (2 * sigma * sigma)));
                }
        }
        auto image = MOImage::initWithLayerType(1, std::uint64_t(width), std::uint64_t(height),
                                                [&](std::int64_t x, std::int64_t y, float* sample) {
                                                    *sample = std::clamp(pixels[std::size_t(y) * width + x], 0.0f, 1.0f);
                                                });
        const QString path = QDir(folder).filePath(QStringLiteral("Light_%1.fits").arg(frame + 1, 3, 10, QLatin1Char('0')));
        auto document = ImageDocument::initWithImage(image);
        if (auto written = document->writeToURL(QUrl::fromLocalFile(path), QStringLiteral("gov.nasa.gsfc.fits"));
            !written)
            return fail(written.error());
        paths << path;
    }
    return paths;
}

Expected<void> createSampleLibrary(const QString& path, int count) {
    if (QFileInfo::exists(path))
        return fail(Error::cocoa(Error::fileWriteUnknown,
                                 QStringLiteral("'%1' exists already.").arg(path)));
    QTemporaryDir frames;
    if (!frames.isValid())
        return fail(Error::cocoa(Error::fileWriteUnknown, QStringLiteral("No temporary folder for the frames.")));
    auto written = writeFrames(frames.path(), count, 640, 480);
    if (!written)
        return fail(written.error());

    document::LibraryDocument::Options options;
    options.trackMemoryPressure = false;
    auto made = document::LibraryDocument::newDocument(path, options);
    if (!made)
        return fail(made.error());
    const auto document = *made;
    const auto removeAll = [&] {
        document->closeAndWait();
        QDir(path).removeRecursively();
    };
    // Each frame becomes a master inside the package (the file moves there) with its versions.
    for (const QString& frame : *written) {
        auto imported = MOVersion::masterFromURL(QUrl::fromLocalFile(frame), document->managedObjectContext());
        if (!imported) {
            removeAll();
            return fail(imported.error());
        }
    }
    document->updateChangeCount(LibraryOwner::ChangeType::Done);
    if (auto saved = document->save(); !saved) {
        removeAll();
        return fail(saved.error());
    }
    document->closeAndWait();
    return {};
}

} // namespace nl::samplelibrary
