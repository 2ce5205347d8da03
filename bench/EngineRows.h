#pragma once

// What the benchmarks through the whole render engine share (render_steps, render_road, and in
// part render_chain, render_engine, render_previews): where their frames are, the size of a FITS
// frame, peak memory, the options and previews seams that keep options in memory and make no
// previews (the peers make none either), the engine settings with them, and a library of one
// frame and many versions.

#include "../tests/model/support/TestLibraryDocument.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "model/ContextOperations.h"
#include "platform/Error.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderSeams.h"
#include "render/engine/RenderTask.h"

#include <chrono>
#include <cstdlib>
#include <fitsio.h>
#include <map>
#include <mutex>
#include <sys/resource.h>
#include <vector>

#include <QFile>
#include <QSize>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QVariantMap>

namespace nl::bench {

// The folder of the frames: the environment variable when set, else the fallback.
inline QString frameFolder(const char* variable, const QString& fallback = QString()) {
    const char* path = std::getenv(variable);
    return path ? QString::fromLocal8Bit(path) : fallback;
}

// Peak resident memory in MiB of this process (RUSAGE_SELF) or of its waited-for children
// (RUSAGE_CHILDREN).
inline double peakRSSMiB(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// Width and height of a FITS image, from its header.
inline bool fitsImageSize(const QString& path, long& width, long& height) {
    fitsfile* file = nullptr;
    int status = 0;
    const QByteArray native = QFile::encodeName(path);
    if (ffopen(&file, native.constData(), READONLY, &status))
        return false;
    long axes[2] = {0, 0};
    ffgisz(file, 2, axes, &status);
    ffclos(file, &status);
    width = axes[0];
    height = axes[1];
    return status == 0 && width > 0 && height > 0;
}

// Options from memory, by version UUID: what each task starts with; nothing is written.
class MemoryOptions final : public render::RenderOptionsSeam {
public:
    QVariantMap readOptions(const render::RenderTask& task) override {
        std::lock_guard lock(mutex);
        const auto it = stored.find(task.uuid());
        return it == stored.end() ? QVariantMap() : it->second;
    }
    Expected<bool> writeOptions(const render::RenderTask&) override { return true; }
    void copyLayerOptionsToImage(const render::RenderTask&, MOImage&) override {}

    std::mutex mutex;
    std::map<QString, QVariantMap> stored;
};

class NoPreviews final : public render::PreviewSeam {
public:
    void generatePreviewAndThumbnails(const render::RenderTask&, const std::shared_ptr<MOImage>&) override {}
    bool hasPreviewAndThumbnails(const render::RenderTask&) override { return true; }
    void removePreviewAndThumbnails(const render::RenderTask&) override {}
};

// The settings of an engine for these rows: the stack cache in the given folder, the options from
// memory, no previews, and waits long enough for a whole frame set.
inline render::RenderEngineSettings engineSettings(const QString& stackCacheFolder,
                                                   std::shared_ptr<MemoryOptions> options) {
    render::RenderEngineSettings settings;
    settings.stackCacheFolder = stackCacheFolder;
    settings.seams.options = std::move(options);
    settings.seams.previews = std::make_shared<NoPreviews>();
    settings.preprocessTimeout = std::chrono::minutes(10);
    settings.dependencyTimeout = std::chrono::minutes(10);
    return settings;
}

// A library in a temporary folder with one FITS frame, "frame.fits" (`frame` its bytes), its
// version "Frame" (on a master of the file when `withMaster`, else on none) and `versionCount`
// versions on no master, "V0", "V1" …, all saved. The frame is read once, so that every side
// reads a warm file into a warm storage pool.
struct FrameLibrary {
    QTemporaryDir dir;
    std::shared_ptr<test::TestLibraryDocument> document;
    QString fits;
    std::shared_ptr<MOVersion> frameVersion;
    std::vector<std::shared_ptr<MOVersion>> versions;

    // `canvas`, when given, is the frame version's canvas, as an import sets it: the engine places
    // the frame on it and renders nothing on an empty one.
    FrameLibrary(const QByteArray& frame, int versionCount, bool withMaster, QSize canvas = {}) {
        document = test::TestLibraryDocument::make(dir.path());
        fits = dir.filePath(QStringLiteral("frame.fits"));
        QFile file(fits);
        if (file.open(QIODevice::WriteOnly))
            file.write(frame);
        file.close();
        auto context = document->context();
        context->performAndWait([&] {
            std::shared_ptr<MOMaster> master;
            if (withMaster) {
                master = contextops::newObject<MOMaster>(context);
                master->setMasterType(1);
                master->setLayerType(1);
                master->setLayerCount(1);
                master->setFile(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(fits), context));
            }
            frameVersion = contextops::newObject<MOVersion>(context);
            if (master)
                frameVersion->setMaster(master);
            frameVersion->setVersionNumber(1);
            frameVersion->setName(QStringLiteral("Frame"));
            if (canvas.isValid())
                frameVersion->setCanvasSize(canvas);
            for (int i = 0; i < versionCount; ++i) {
                auto version = contextops::newObject<MOVersion>(context);
                version->setVersionNumber(1);
                version->setName(QStringLiteral("V%1").arg(i));
                versions.push_back(version);
            }
            (void)context->save();
        });
        (void)ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(fits), NLITypeIdentifierFITS);
    }
};

} // namespace nl::bench
