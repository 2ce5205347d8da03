#pragma once

// What the benchmarks through the whole render engine share (render_steps, render_road): where
// their frames are, the size of a FITS frame, peak memory, and the options and previews seams
// that keep options in memory and make no previews (the peers make none either), and the engine
// settings with them.

#include "image/MOImage.h"
#include "platform/Error.h"
#include "render/RenderEngine.h"
#include "render/RenderSeams.h"
#include "render/RenderTask.h"

#include <chrono>
#include <cstdlib>
#include <fitsio.h>
#include <map>
#include <mutex>
#include <sys/resource.h>

#include <QFile>
#include <QString>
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

} // namespace nl::bench
