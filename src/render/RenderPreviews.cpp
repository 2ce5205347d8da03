/*
 * Makes the JPEG pictures shown for a version (a preview, a thumbnail and a strip of its three
 * colour channels), and finds, reads and deletes them. RenderPictures works from a version: it
 * finds or makes the task and queues the generating call on the engine. RenderPreviews works from
 * a task: it renders the display pixels once, scales each picture from them, and notifies the
 * document on the main queue. Reading copies the version's facts inside its context and falls back
 * on a drawn template when no file can be read. An empty path or URL stands for a picture that has
 * no place on disk.
 */
#include "render/RenderPreviews.h"

#include "compute/NLCContext.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/NLCImageFileTextureProvider.h"
#include "image/MOImage.h"
#include "image/PixelBufferImages.h"
#include "model/ContextOperations.h"
#include "model/LibraryDocument.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "render/RenderEngine.h"
#include "render/RenderTask.h"

#include <algorithm>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QSaveFile>

namespace nl::render {

namespace {

constexpr const char* kCategory = "RenderPreviews";

QString prefixOf(RenderPreviews::File file) {
    switch (file) {
    case RenderPreviews::File::Preview:
        return QStringLiteral("preview_");
    case RenderPreviews::File::Thumbnail:
        return QStringLiteral("thumb_");
    case RenderPreviews::File::ChannelThumbnails:
        return QStringLiteral("cthumbs_");
    case RenderPreviews::File::LayerThumbnails:
        return QStringLiteral("lthumbs_");
    }
    return {};
}

QUrl fileURL(const RenderTask& task, RenderPreviews::File file) {
    const QString path = RenderPreviews::filePath(task.baseURL().toLocalFile(), task.uuid(), file);
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
}

Error previewError(const char* text) {
    return Error::nightloom(Error::previewError, QString::fromLatin1(text));
}

// The scaled preview or thumbnail of the display pixels.
Expected<void> generateThumbnail(const PlaneDescriptor& pixels, int maxDim, const QString& path) {
    auto scaled = RenderTools::newScaledImage(pixels, Size{double(maxDim), double(maxDim)});
    if (!scaled || scaled->isNull())
        return fail(previewError("Thumbnail creation failed"));
    if (!RenderPreviews::writeImage(*scaled, path))
        return fail(previewError("Thumbnail file creation failed"));
    return {};
}

Expected<void> generateChannelThumbnails(const PlaneDescriptor& pixels, int maxDim, const QString& path) {
    auto strip = RenderPreviews::newChannelsImage(pixels, maxDim);
    if (!strip || strip->isNull())
        return fail(previewError("Channel thumbnails creation failed"));
    if (!RenderPreviews::writeImage(*strip, path))
        return fail(previewError("Channel thumbnails file creation failed"));
    return {};
}

void logError(const QString& message) { devlog::error(devlog::Subsystem::Nightloom, kCategory, message); }

void removeFile(const QString& path) {
    if (!path.isEmpty())
        QFile::remove(path); // a missing file is not an error
}

} // namespace

// The name is the prefix, the UUID and “.jpg”. An empty folder or a UUID that is not canonical
// gives an empty path, so unchecked text does not end up in a file name.
QString RenderPreviews::filePath(const QString& folder, const QString& uuid, File file) {
    if (folder.isEmpty() || !MOMaster::isCanonicalUUID(uuid))
        return {};
    return QDir(folder).filePath(prefixOf(file) + uuid + QStringLiteral(".jpg"));
}

// The first two characters of the UUID form a subfolder, so a UUID starting with 12 gets its own
// folder below “Versions/12”.
QString RenderPreviews::renderFolder(const QString& libraryPath, const QString& uuid) {
    if (libraryPath.isEmpty() || !MOMaster::isCanonicalUUID(uuid))
        return {};
    return QDir(libraryPath).filePath(QStringLiteral("Versions/%1/%2").arg(uuid.left(2), uuid));
}

QUrl RenderPreviews::imagePreviewURL(const RenderTask& task) { return fileURL(task, File::Preview); }
QUrl RenderPreviews::imageThumbnailURL(const RenderTask& task) { return fileURL(task, File::Thumbnail); }
QUrl RenderPreviews::channelThumbnailsURL(const RenderTask& task) {
    return fileURL(task, File::ChannelThumbnails);
}

// The three pictures all have to exist; layer thumbnails do not count here, nor does
// removePreviewAndThumbnails delete them.
bool RenderPreviews::hasPreviewAndThumbnails(const RenderTask& task) {
    for (const QUrl& url : {imagePreviewURL(task), imageThumbnailURL(task), channelThumbnailsURL(task)})
        if (url.isEmpty() || !QFileInfo::exists(url.toLocalFile()))
            return false;
    return true;
}

void RenderPreviews::removePreviewAndThumbnails(const RenderTask& task) {
    for (const QUrl& url : {imagePreviewURL(task), imageThumbnailURL(task), channelThumbnailsURL(task)})
        if (!url.isEmpty())
            removeFile(url.toLocalFile());
}

// Runs the image through the auto-STF filter chain and a copy filter that delivers 8-bit BGRA,
// then copies the pixels into memory of their own, so the result does not depend on the filter's
// data.
Expected<DisplayPixels> RenderPreviews::displayPixels(const MOImage& image) {
    auto chain = NLCImageFileTextureProvider::newAutoSTFTextureFilter(image);
    if (!chain)
        return fail(previewError("Thumbnail creation failed"));
    auto copy = NLCCopyTextureFilter::initWithContext(NLCContext::sharedContext(), device::PixelFormat::BGRA8Unorm);
    if (!copy)
        return fail(previewError("Thumbnail creation failed"));
    copy->setProvider(chain);
    auto data = copy->newData();
    if (!data)
        return fail(data.error());
    // Asked for only after newData has succeeded. A zero height must be stopped here because it
    // divides the byte count below.
    const auto texture = copy->texture();
    if (!texture || texture->height() == 0 || texture->width() == 0)
        return fail(previewError("Thumbnail creation failed"));
    DisplayPixels pixels;
    pixels.width = texture->width();
    pixels.height = texture->height();
    // Taken from the data itself, so any padding at the row ends is counted: 48,000,000 bytes over
    // 3000 rows give 16,000 per row.
    pixels.rowBytes = data->size() / pixels.height;
    pixels.bytes.resize(data->size());
    std::memcpy(pixels.bytes.data(), data->constData(), data->size());
    return pixels;
}

// Lays the red, green and blue planes side by side as three grey pictures of equal size. For 6000
// by 4000 pixels and a maxDim of 100, each plane is 100 by 66 and the strip 300 by 66.
// channelThumbnail cuts the strip into thirds, so the order and the equal widths must stay.
Expected<QImage> RenderPreviews::newChannelsImage(const PlaneDescriptor& pixels, int maxDim) {
    if (!pixels.data || pixels.width == 0 || pixels.height == 0 || maxDim <= 0)
        return fail(previewError("Channel thumbnails creation failed"));
    const double w = double(pixels.width), h = double(pixels.height);
    const double d = std::max(w, h);
    const double s = std::min(double(maxDim), d);
    // The floor of 8 keeps narrow images from shrinking to almost nothing, at the cost of their
    // shape: 6000 by 100 at a maxDim of 100 would be 1 pixel high and becomes 8.
    const int pw = int(std::max(s * w / d, 8.0));
    const int ph = int(std::max(s * h / d, 8.0));
    auto full = RenderTools::newImage(pixels);
    if (!full || full->isNull())
        return fail(previewError("Channel thumbnails creation failed"));
    // The loops below need exactly pw by ph pixels, hence no aspect correction, and ARGB32 is the
    // layout that reading a row as QRgb expects.
    const QImage scaled = full->scaled(pw, ph, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                              .convertToFormat(QImage::Format_ARGB32);
    QImage strip(3 * pw, ph, QImage::Format_Grayscale8);
    if (strip.isNull() || scaled.isNull())
        return fail(previewError("Channel thumbnails creation failed"));
    for (int y = 0; y < ph; ++y) {
        const auto* in = reinterpret_cast<const QRgb*>(scaled.constScanLine(y));
        auto* out = strip.scanLine(y);
        for (int x = 0; x < pw; ++x) {
            out[x] = std::uint8_t(qRed(in[x]));
            out[pw + x] = std::uint8_t(qGreen(in[x]));
            out[2 * pw + x] = std::uint8_t(qBlue(in[x]));
        }
    }
    return strip;
}

Expected<void> RenderPreviews::writeImage(const QImage& image, const QString& path) {
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return fail(Error::nightloom(Error::previewError,
                                     QStringLiteral("Could not create the folder “%1”").arg(info.absolutePath())));
    // A temporary file in the same folder, renamed over the old file once complete.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return fail(Error::nightloom(Error::previewError, file.errorString()));
    QImageWriter writer(&file, "jpeg");
    writer.setQuality(kJPEGQuality);
    if (!writer.write(image)) {
        // Drops the temporary file, so a picture that failed halfway does not replace the one
        // already there.
        file.cancelWriting();
        return fail(Error::nightloom(Error::previewError, writer.errorString()));
    }
    if (!file.commit())
        return fail(Error::nightloom(Error::previewError, file.errorString()));
    return {};
}

// Without an engine, document or image, or with a locked document, nothing happens and nothing is
// reported. Failing to get the display pixels ends the whole run, while a failure in one step is
// logged and the next step still runs.
void RenderPreviews::generatePreviewAndThumbnails(const RenderTask& task, const std::shared_ptr<MOImage>& image) {
    auto engine = task.engine();
    auto document = engine ? engine->libraryDocument() : nullptr;
    if (!document || !image || document->isLocked())
        return;
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, kCategory, "generate preview and thumbnails");
    auto pixels = displayPixels(*image);
    if (!pixels) {
        logError(QStringLiteral("Unable to create image preview: %1").arg(pixels.error().localizedDescription()));
        return;
    }
    const PlaneDescriptor descriptor = pixels->descriptor();
    const QString uuid = task.uuid();
    // Only the address goes along with the notifications; it does not keep the task alive, so
    // receivers cannot count on the object behind it.
    const void* sender = &task;
    using Post = void (LibraryDocument::*)(const void*, const QString&);
    struct Step {
        QUrl url;
        const char* what;
        Post post;
        int maxDim;
        // Picks the three-plane strip instead of a scaled copy.
        bool channels;
    };
    const Step steps[] = {
        {imagePreviewURL(task), "Unable to create image preview", &LibraryDocument::postDidUpdatePreviewNotification,
         kPreviewSize, false},
        {imageThumbnailURL(task), "Unable to create image thumbnail",
         &LibraryDocument::postDidUpdateThumbnailNotification, kThumbnailSize, false},
        {channelThumbnailsURL(task), "Unable to create channel thumbnail",
         &LibraryDocument::postDidUpdateChannelThumbnailsNotification, kChannelSize, true},
    };
    // Weak, so that a notification still waiting on the main queue does not keep the document
    // alive.
    std::weak_ptr<LibraryDocument> weakDocument = document;
    for (const Step& step : steps) {
        if (step.url.isEmpty())
            continue;
        // Becomes true once the accessor has run, even when making the picture failed, so no
        // notification is posted only if the accessor did not run or the coordination reported an
        // error.
        bool written = false;
        auto coordinated = document->coordinateWritingItemAtURL(step.url, 0, [&](const QUrl& url) {
            const QString path = url.toLocalFile();
            const auto result = step.channels ? generateChannelThumbnails(descriptor, step.maxDim, path)
                                              : generateThumbnail(descriptor, step.maxDim, path);
            if (!result)
                logError(QStringLiteral("%1: %2").arg(QString::fromLatin1(step.what),
                                                      result.error().localizedDescription()));
            written = true; // the windows show whatever file is there
        });
        if (!coordinated) {
            logError(QStringLiteral("%1: %2").arg(QString::fromLatin1(step.what),
                                                  coordinated.error().localizedDescription()));
            continue;
        }
        if (written)
            dispatch::Queue::main()->async([weakDocument, post = step.post, sender, uuid] {
                if (auto d = weakDocument.lock())
                    ((*d).*post)(sender, uuid);
            });
    }
}

// ---- Engine-level operations ------------------------------------------------------------------

namespace RenderPictures {

namespace {

// Plain copies of what is needed from a version, so callers can work outside its context. A null
// version or one without a context leaves the fields empty, which leads to an empty path and, for
// the functions that return a picture, to the template.
struct VersionFacts {
    QString uuid;
    QString folder;
    QSize canvas;
};

VersionFacts factsOf(RenderEngine& engine, const std::shared_ptr<MOVersion>& version) {
    VersionFacts facts;
    if (!version)
        return facts;
    auto context = version->managedObjectContext();
    if (!context)
        return facts;
    // Managed properties are read inside the context's own block and copied out before it ends.
    context->performAndWait([&] {
        facts.uuid = version->uuid();
        facts.canvas = QSize(std::max(0, version->canvasWidth()), std::max(0, version->canvasHeight()));
    });
    facts.folder = RenderPreviews::renderFolder(engine.libraryPath(context), facts.uuid);
    return facts;
}

// Failures, from an empty path to a file that cannot be decoded, come back as a null image, which
// the callers replace with the template.
QImage readImage(RenderEngine& engine, const QString& path) {
    QImage image;
    auto document = engine.libraryDocument();
    if (path.isEmpty() || !document)
        return image;
    auto coordinated = document->coordinateReadingItemAtURL(QUrl::fromLocalFile(path), 0, [&](const QUrl& url) {
        if (QFileInfo::exists(url.toLocalFile())) {
            QImageReader reader(url.toLocalFile());
            image = reader.read();
        }
    });
    if (!coordinated)
        return {};
    return image;
}

} // namespace

// Queues the work through writeThrottled instead of doing it here, and the lambda holds its own
// copies of what it needs. If there is no task, for instance because the UUID is not canonical,
// the job is still queued but does nothing.
void generatePreviewAndThumbnails(RenderEngine& engine, const std::shared_ptr<MOVersion>& version,
                                  const std::shared_ptr<MOImage>& image) {
    const QString uuid = RenderEngine::uuid(version);
    auto task = engine.existingTask(uuid);
    if (!task && MOMaster::isCanonicalUUID(uuid)) {
        engine.renderOptions(version); // makes the task (and its dependencies') when missing
        task = engine.existingTask(uuid);
    }
    auto seam = engine.environment()->seams.previews;
    engine.writeThrottled([task, image, seam] {
        if (task && seam)
            seam->generatePreviewAndThumbnails(*task, image);
    });
}

QUrl imagePreviewURL(RenderEngine& engine, const std::shared_ptr<MOVersion>& version) {
    const auto facts = factsOf(engine, version);
    const QString path = RenderPreviews::filePath(facts.folder, facts.uuid, RenderPreviews::File::Preview);
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
}

// Tests only that the file exists; one that cannot be decoded still counts, and imageThumbnail
// then returns the template.
bool hasImageThumbnail(RenderEngine& engine, const std::shared_ptr<MOVersion>& version) {
    const auto facts = factsOf(engine, version);
    const QString path = RenderPreviews::filePath(facts.folder, facts.uuid, RenderPreviews::File::Thumbnail);
    return !path.isEmpty() && QFileInfo::exists(path);
}

QImage imageThumbnail(RenderEngine& engine, const std::shared_ptr<MOVersion>& version) {
    const auto facts = factsOf(engine, version);
    QImage image =
        readImage(engine, RenderPreviews::filePath(facts.folder, facts.uuid, RenderPreviews::File::Thumbnail));
    return image.isNull() ? templateImageThumbnail(facts.canvas, RenderPreviews::kThumbnailSize) : image;
}

// Cuts one plane out of the strip made by newChannelsImage: index 0 is red, 1 green, 2 blue. In a
// strip 300 wide, index 1 covers columns 100 to 199. A missing strip, or an index whose rectangle
// falls outside it, gives the template.
QImage channelThumbnail(RenderEngine& engine, const std::shared_ptr<MOVersion>& version, int index) {
    const auto facts = factsOf(engine, version);
    const QImage strip = readImage(
        engine, RenderPreviews::filePath(facts.folder, facts.uuid, RenderPreviews::File::ChannelThumbnails));
    const int plane = strip.width() / 3;
    const QRect rect(plane * index, 0, plane, strip.height());
    if (strip.isNull() || plane <= 0 || index < 0 || !strip.rect().contains(rect))
        return templateImageThumbnail(facts.canvas, RenderPreviews::kChannelSize);
    return strip.copy(rect);
}

// Deletes the four kinds of picture a version can have, layer thumbnails included. The work is
// handed to the version's context, so it may not have finished when the call returns, and it does
// nothing if the document is gone by then.
void compact(RenderEngine& engine, const std::shared_ptr<MOVersion>& version) {
    auto context = version ? version->managedObjectContext() : nullptr;
    auto document = engine.libraryDocument();
    if (!context || !document)
        return;
    const QString library = engine.libraryPath(context);
    std::weak_ptr<LibraryDocument> weakDocument = document;
    context->perform([version, library, weakDocument] {
        auto document = weakDocument.lock();
        if (!document)
            return;
        const QString uuid = version->uuid();
        const QString folder = RenderPreviews::renderFolder(library, uuid);
        using F = RenderPreviews::File;
        for (const F file : {F::Preview, F::Thumbnail, F::ChannelThumbnails, F::LayerThumbnails}) {
            const QString path = RenderPreviews::filePath(folder, uuid, file);
            // Missing files are passed over before asking for coordinated access; the accessor
            // checks again because the file may go away in between.
            if (path.isEmpty() || !QFileInfo::exists(path))
                continue;
            auto coordinated = document->coordinateWritingItemAtURL(QUrl::fromLocalFile(path), 0, [](const QUrl& url) {
                QFile target(url.toLocalFile());
                if (target.exists() && !target.remove())
                    logError(QStringLiteral("Failed to remove preview or thumbnail '%1': %2")
                                 .arg(url.toLocalFile(), target.errorString()));
            });
            if (!coordinated)
                logError(QStringLiteral("Failed to remove preview or thumbnail '%1': %2")
                             .arg(path, coordinated.error().localizedDescription()));
        }
    });
}

// Draws a grey picture with a black frame in the shape of the canvas. A canvas of 6000 by 4000
// with a maxDim of 100 gives 100 by 66; one with no size gives 8 by 8.
QImage templateImageThumbnail(QSize canvas, int maxDim) {
    // 64-bit, because the product of a side and k below could overflow an int for large canvases.
    const std::int64_t w = std::max(0, canvas.width()), h = std::max(0, canvas.height());
    const std::int64_t s = std::max(w, h);
    int pw = 8, ph = 8;
    if (s > 0) {
        const std::int64_t k = std::min<std::int64_t>(s, maxDim);
        pw = int(std::max<std::int64_t>(w * k / s, 8));
        ph = int(std::max<std::int64_t>(h * k / s, 8));
    }
    QImage image(pw, ph, QImage::Format_ARGB32);
    image.fill(QColor(85, 85, 85));
    QPainter painter(&image);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(Qt::NoBrush);
    // A pen 1 wide is centred on the outline, so the half-pixel inset puts the frame on the
    // outermost pixels.
    painter.drawRect(QRectF(0.5, 0.5, pw - 1, ph - 1));
    painter.end();
    return image;
}

} // namespace RenderPictures

} // namespace nl::render
