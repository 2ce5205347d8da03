/*
 * Turns a rendered image into three JPEG pictures of a version (preview, thumbnail, strip of
 * channel thumbnails), and finds, reads, announces and removes them. Writing runs from display
 * pixels, binned on the device when the image is large, to one reduced source from which the
 * pictures are scaled, then to coordinated file writes, each followed by a post to the library
 * document on the main queue. Failures put later writes on hold for a growing time, kept under one
 * mutex that the writers share. The functions in RenderPictures work from engine and version: they
 * copy a version's facts on its context's queue, then do the file work from those copies and fall
 * back to a grey placeholder when no picture can be read.
 */
#include "render/previews/RenderPreviews.h"

#include "compute/NLCContext.h"
#include "compute/NLCGeometryFilters.h"
#include "compute/NLCImageFileTextureProvider.h"
#include "compute/NLCLayerTextureProvider.h"
#include "compute/NLCTextureProvider.h"
#include "foundation/system/PosixError.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/PixelBufferImages.h"
#include "image/SampleValues.h"
#include "image/system/JPEGWriter.h"
#include "model/ContextOperations.h"
#include "model/LibraryOwner.h"
#include "model/LibrarySchema.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/FileCoordinator.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderTask.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <QColorSpace>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>

namespace nl::render {

namespace {

constexpr const char* kCategory = "RenderPreviews";

// The prefix alone tells the pictures of a version apart, since the rest of the name is the same
// UUID. Changing one orphans the files already written under the old name.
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

// An empty path becomes an empty QUrl, not a file URL of an empty path, so that callers can test
// isEmpty() and skip the picture.
QUrl fileURL(const RenderTask& task, RenderPreviews::File file) {
    const QString path = RenderPreviews::filePath(task.baseURL().toLocalFile(), task.uuid(), file);
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
}

// The text goes through fromLatin1, so it must stay plain Latin-1.
Error previewError(const char* text) {
    return Error::nightloom(Error::previewError, QString::fromLatin1(text));
}

// Writes a picture's file (RenderPreviews::writeImage, or a test's fault in its place).
using PictureWrite = std::function<Expected<void>(const QImage& picture, const QString& path)>;

// The failure `text` with the writer's error beneath, so that a full disk stays one.
Error fileError(const char* text, const Error& written) {
    Error error = previewError(text);
    error.setUnderlyingError(written);
    return error;
}

// The scaled preview or thumbnail of the display pixels (of the size `original`), scaled from
// `source`: the pixels themselves or their reduction.
Expected<void> generateThumbnail(const QImage& source, QSize original, const PlaneDescriptor& pixels,
                                 int maxDim, const QString& path, const PictureWrite& write) {
    // An image that already fits comes back with its own size and is then taken straight from the
    // pixels, without resampling. Anything larger is scaled from `source`, which may already be
    // smaller than `original`; the target size must therefore come from `original`, or rounding
    // would differ between the two.
    const QSize size = RenderPreviews::scaledSize(original, maxDim);
    Expected<QImage> scaled =
        size == original
            ? RenderTools::newImage(pixels)
            : Expected<QImage>(source.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    // No underlying error is attached here, so failed() finds no system error beneath it and holds
    // back this version only. A failed write below keeps the writer's error and may hold back
    // every version.
    if (!scaled || scaled->isNull())
        return fail(previewError("Thumbnail creation failed"));
    if (auto written = write(*scaled, path); !written)
        return fail(fileError("Thumbnail file creation failed", written.error()));
    return {};
}

Expected<void> generateChannelThumbnails(const QImage& source, QSize original, int maxDim,
                                         const QString& path, const PictureWrite& write) {
    // The strip's proportions come from `original` while its pixels come from `source`, as with
    // the other two pictures.
    auto strip = RenderPreviews::newChannelsImage(source, original, maxDim);
    if (!strip || strip->isNull())
        return fail(previewError("Channel thumbnails creation failed"));
    if (auto written = write(*strip, path); !written)
        return fail(fileError("Channel thumbnails file creation failed", written.error()));
    return {};
}

// Every description of the error's chain, outermost first: "Thumbnail file creation failed:
// Could not write “…”: No space left on device".
QString chainDescription(const Error& error) {
    QString text;
    // Walks from the outermost error inwards. A part is skipped only when the text so far ends
    // with it; one that occurs earlier in the text is added again.
    for (const Error* e = &error; e; e = e->underlyingError()) {
        const QString& part = e->localizedDescription();
        if (part.isEmpty() || text.endsWith(part))
            continue; // said already ("Could not write “…”: No space left on device")
        text += (text.isEmpty() ? QString() : QStringLiteral(": ")) + part;
    }
    return text;
}

void logError(const QString& message) {
    devlog::error(devlog::Subsystem::Nightloom, kCategory, message);
}

} // namespace

// An empty result means that there is no such file, and callers skip it. The UUID is checked
// because it becomes part of a file name. The path is only composed here; whether the file exists
// is for the caller to ask.
QString RenderPreviews::filePath(const QString& folder, const QString& uuid, File file) {
    if (folder.isEmpty() || !MOMaster::isCanonicalUUID(uuid))
        return {};
    return QDir(folder).filePath(prefixOf(file) + uuid + QStringLiteral(".jpg"));
}

namespace {

// Whether heldFilePath made its folder: until then there is nothing of it to remove.
std::atomic<bool> heldFolderMade = false;

} // namespace

QString RenderPreviews::heldFilePath(const QString& renderFolder, const QString& uuid, File file) {
    // Made on first use, removed with everything in it when the process ends.
    static const QTemporaryDir root(QDir::temp().filePath(QStringLiteral("nightloom-pictures-XXXXXX")));
    // Set after the static folder above has been constructed. removePreviewAndThumbnails reads
    // this flag first, because calling this function merely to look for held files would itself
    // create the folder.
    heldFolderMade = true;
    if (!root.isValid() || renderFolder.isEmpty())
        return {};
    // The whole render folder is hashed, so the same version UUID in two libraries gets two held
    // files. cleanPath comes first so that two spellings of one folder, such as "a//b" and "a/b",
    // give the same key.
    const QByteArray key =
        QCryptographicHash::hash(QFile::encodeName(QDir::cleanPath(renderFolder)), QCryptographicHash::Sha1)
            .toHex();
    // Only the root folder is made by this function, not the key's folder beneath it.
    return filePath(QDir(root.path()).filePath(QString::fromLatin1(key)), uuid, file);
}

// Versions are spread over subfolders by the first two characters of the UUID: one beginning with
// 3f2a lies in Versions/3f/3f2a… below the library. Empty for an empty library path or a UUID that
// is not canonical.
QString RenderPreviews::renderFolder(const QString& libraryPath, const QString& uuid) {
    if (libraryPath.isEmpty() || !MOMaster::isCanonicalUUID(uuid))
        return {};
    return QDir(libraryPath).filePath(QStringLiteral("Versions/%1/%2").arg(uuid.left(2), uuid));
}

QUrl RenderPreviews::imagePreviewURL(const RenderTask& task) {
    return fileURL(task, File::Preview);
}
QUrl RenderPreviews::imageThumbnailURL(const RenderTask& task) {
    return fileURL(task, File::Thumbnail);
}
QUrl RenderPreviews::channelThumbnailsURL(const RenderTask& task) {
    return fileURL(task, File::ChannelThumbnails);
}

namespace {

// The order is relied upon: removePreviewAndThumbnails uses the index into this array for its
// flags and for the matching post. Layer thumbnails are not among them; compact() names that file
// itself.
constexpr RenderPreviews::File kPictures[] = {RenderPreviews::File::Preview, RenderPreviews::File::Thumbnail,
                                              RenderPreviews::File::ChannelThumbnails};

// A task without an engine or a document counts as not locked.
bool isLibraryLocked(const RenderTask& task) {
    const auto engine = task.engine();
    const auto document = engine ? engine->libraryDocument() : nullptr;
    return document && document->isLocked();
}

} // namespace

// All three pictures must be in the same place. With the preview in the package and the other two
// only held, the answer is false and the version counts as lacking its pictures. The held place is
// looked at only while the library is locked.
bool RenderPreviews::hasPreviewAndThumbnails(const RenderTask& task) {
    const QString folder = task.baseURL().toLocalFile();
    const auto all = [&](const auto& pathOf) {
        return std::ranges::all_of(kPictures, [&](File file) {
            const QString path = pathOf(file);
            return !path.isEmpty() && QFileInfo::exists(path);
        });
    };
    return all([&](File file) { return filePath(folder, task.uuid(), file); }) ||
           (isLibraryLocked(task) && all([&](File file) { return heldFilePath(folder, task.uuid(), file); }));
}

void RenderPreviews::removePreviewAndThumbnails(const RenderTask& task) {
    const QString folder = task.baseURL().toLocalFile();
    const QString uuid = task.uuid();
    // One flag for each entry of kPictures, so that only pictures that really went away are
    // announced.
    std::array<bool, std::size(kPictures)> removed{};
    for (std::size_t i = 0; i < std::size(kPictures); ++i)
        if (const QString path = filePath(folder, uuid, kPictures[i]); !path.isEmpty())
            removed[i] = QFile::remove(path); // a missing file is not an error
    // Held files are removed whether or not the library is locked now, since they may date from a
    // time when it was. The flag is kept when either the package's file or the held one was
    // removed.
    if (heldFolderMade)
        for (std::size_t i = 0; i < std::size(kPictures); ++i)
            if (const QString held = heldFilePath(folder, uuid, kPictures[i]);
                !held.isEmpty() && QFileInfo::exists(held))
                removed[i] = QFile::remove(held) || removed[i];
    // The windows drop the pictures they hold of the version: a view that shows it asks again,
    // finds none and has the version rendered, rather than showing the old render until something
    // else renders it.
    const auto engine = task.engine();
    const auto document = engine ? engine->libraryDocument() : nullptr;
    // Nothing removed means nothing changed for the views, so no post is made.
    if (!document || std::ranges::none_of(removed, [](bool r) { return r; }))
        return;
    using Post = void (LibraryOwner::*)(const void*, const QString&);
    // Same order as kPictures. The assertion below checks the lengths only, so an entry moved in
    // one array must be moved in the other by hand.
    static constexpr Post posts[] = {&LibraryOwner::previewDidUpdate, &LibraryOwner::thumbnailDidUpdate,
                                     &LibraryOwner::channelThumbnailsDidUpdate};
    static_assert(std::size(posts) == std::size(kPictures));
    // Weak, so that a post still waiting on the main queue does not keep a closed library alive.
    std::weak_ptr<LibraryOwner> weakDocument = document;
    // Only the address travels to the main queue. The block does not keep the task alive, so the
    // pointer can tell who sent the post but must not be turned back into a task.
    const void* sender = &task;
    dispatch::Queue::main()->async([weakDocument, removed, sender, uuid] {
        if (auto d = weakDocument.lock())
            for (std::size_t i = 0; i < removed.size(); ++i)
                if (removed[i])
                    ((*d).*posts[i])(sender, uuid);
    });
}

namespace {

// Whether every sample of every layer is a whole number within [0, 255] (the display chain shows
// such images as they are); stops at the first sample that is not.
bool eightBitSamples(const MOImage& image) {
    // Atomic because the row callback both reads and sets it, and rows may be visited on several
    // threads.
    std::atomic<bool> eightBit{true};
    for (const auto& layer : image.layers())
        for (const auto& channel : layer->channels()) {
            // Channels without a buffer are passed over, as are all remaining ones once a
            // fractional sample has been found. An image with no samples at all therefore counts
            // as 8-bit.
            const auto buffer = channel->pixelBuffer();
            if (!buffer || !eightBit)
                continue;
            buffer->rowsInRect(buffer->frame(), true,
                               [&](std::int64_t, std::int64_t, const float* row, std::uint64_t n) {
                                   // The callback cannot end the walk over the rows, so the rows
                                   // still to come return at once instead.
                                   if (!eightBit.load(std::memory_order_relaxed))
                                       return;
                                   for (std::uint64_t i = 0; i < n; ++i) {
                                       const float v = row[i];
                                       // 0, 17 and 255 pass; 12.5, 256 and -1 settle the answer as
                                       // false. Samples that are not valid have no say.
                                       if (isValidSample(v) && !(v >= 0 && v <= 255 && v == std::floor(v))) {
                                           eightBit = false;
                                           return;
                                       }
                                   }
                               });
        }
    return eightBit;
}

// The image binned by b on the device, layer by layer (means of the valid samples of each b × b
// block), with the image's and each layer's settings; an image of whole 8-bit levels keeps whole
// levels. Null when a layer cannot be reduced.
std::shared_ptr<MOImage> binnedImage(const MOImage& image, std::uint64_t b,
                                     const std::shared_ptr<NLCContext>& context) {
    // Must be asked of the source image: the means of a binned image are fractional even when
    // every sample they came from was whole.
    const bool eightBit = eightBitSamples(image);
    auto reduced = MOImage::init();
    // Whole division drops a partial block at the edge: a canvas 6001 wide binned by 3 becomes
    // 2000. The pixel aspect ratio is kept as it is, because both axes shrink by the same factor.
    reduced->setCanvasWidth(image.canvasWidth() / b);
    reduced->setCanvasHeight(image.canvasHeight() / b);
    reduced->setImageType(image.imageType());
    reduced->setSaturation(image.saturation());
    reduced->setPixelAspectRatio(image.pixelAspectRatio());
    reduced->setProperties(image.properties());
    const double f = double(b);
    for (const auto& source : image.layers()) {
        // Each layer gets a filter of its own. One layer that fails gives up the whole reduction,
        // as an image lacking a layer would look different; displayPixels then goes on with the
        // image at full size.
        auto binning = NLCBinningTextureFilter::initWithContext(context, Size{f, f}, false);
        if (!binning)
            return nullptr;
        binning->setProvider(std::make_shared<NLCLayerTextureProvider>(context, *source));
        const auto texture = binning->texture();
        auto layer = texture ? NLCLayerTextureProvider::newLayerWithTexture(texture) : nullptr;
        if (!layer)
            return nullptr;
        layer->setUuid(source->uuid());
        layer->setName(source->name());
        layer->setVisible(source->visible());
        layer->setLocked(source->locked());
        layer->setActive(source->active());
        layer->setBlendMode(source->blendMode());
        layer->setOpacity(source->opacity());
        const Rect frame = source->frame();
        // The size is taken from the texture that was really made, not computed from the old
        // frame. The origin is rounded down, also below zero: with b = 2 an origin of (5, -3)
        // becomes (2, -2).
        layer->setFrame(Rect::make(std::floor(frame.origin.x / f), std::floor(frame.origin.y / f),
                                   double(texture->width()), double(texture->height())));
        const auto sourceChannels = source->channels();
        const auto channels = layer->channels();
        // The new layer may have more channels than the source; the extra ones take the visibility
        // of the source's last channel. The test for an empty source keeps size() - 1 from
        // wrapping around.
        for (std::size_t j = 0; j < channels.size() && !sourceChannels.empty(); ++j) {
            channels[j]->setVisible(sourceChannels[std::min(j, sourceChannels.size() - 1)]->isVisible());
            // Brings the means back to whole levels: 10, 11, 11 and 11 average to 10.75 and become
            // 11. Without this the reduced image would no longer pass as one of whole 8-bit
            // levels.
            if (auto buffer = channels[j]->pixelBuffer(); buffer && eightBit)
                buffer->mutableRowsInRect(buffer->frame(), true,
                                          [](std::int64_t, std::int64_t, float* row, std::uint64_t n) {
                                              for (std::uint64_t i = 0; i < n; ++i)
                                                  if (isValidSample(row[i]))
                                                      row[i] = std::round(row[i]);
                                          });
        }
        layer->setLayerType(channels.size() == 1 ? 1 : 2);
        reduced->appendLayer(layer);
    }
    return reduced;
}

} // namespace

// The longest side decides. Were kPreviewSize 1000, a side of 3999 would give 3 and one of 1999
// would give 1. As the quotient is rounded down, the binned canvas is never smaller than the
// preview on its longest side; ordinary scaling does the rest.
std::uint64_t RenderPreviews::previewBinning(std::uint64_t width, std::uint64_t height) {
    const std::uint64_t b = std::max(width, height) / std::uint64_t(kPreviewSize);
    return b >= 2 ? b : 1;
}

// The width and height of the result are those of the image after binning when `forPictures` is
// set, so callers must not take them for the canvas size. A null context stands for the shared
// one.
Expected<DisplayPixels> RenderPreviews::displayPixels(const MOImage& image, bool forPictures,
                                                      std::shared_ptr<NLCContext> context,
                                                      const NLCDisplaySettings& display) {
    if (!context)
        context = NLCContext::sharedContext();
    const std::uint64_t b = forPictures ? previewBinning(image.canvasWidth(), image.canvasHeight()) : 1;
    if (b > 1) {
        // The second call passes false for `forPictures`, so the image is binned once at most and
        // the recursion ends there.
        if (auto reduced = binnedImage(image, b, context))
            return displayPixels(*reduced, false, context, display);
        // The whole image then.
    }
    auto chain = NLCImageFileTextureProvider::newAutoSTFTextureFilter(image, display, context);
    if (!chain)
        return fail(previewError("Thumbnail creation failed"));
    // Puts the chain's output into four bytes a pixel, which is what newScalingSource counts on
    // when it steps through a row.
    auto copy = NLCCopyTextureFilter::initWithContext(context, device::PixelFormat::BGRA8Unorm);
    if (!copy)
        return fail(previewError("Thumbnail creation failed"));
    copy->setProvider(chain);
    auto data = copy->newData();
    if (!data)
        return fail(data.error());
    const auto texture = copy->texture();
    if (!texture || texture->height() == 0 || texture->width() == 0)
        return fail(previewError("Thumbnail creation failed"));
    DisplayPixels pixels;
    pixels.width = texture->width();
    pixels.height = texture->height();
    // The row length is worked out from the size of the data, so any padding at the row ends is
    // included. The test above for a height of zero also guards this division.
    pixels.rowBytes = data->size() / pixels.height;
    auto storage = std::make_shared<NLCData>(std::move(*data));
    // Taken after the data has moved into its shared storage. The pointer is good only as long as
    // `storage` is held, so whoever keeps the bytes must keep the DisplayPixels or its storage
    // too.
    pixels.bytes = reinterpret_cast<std::uint8_t*>(storage->data());
    pixels.storage = std::move(storage);
    return pixels;
}

Expected<QImage> RenderPreviews::newChannelsImage(const PlaneDescriptor& pixels, int maxDim) {
    if (!pixels.data || pixels.width == 0 || pixels.height == 0 || maxDim <= 0)
        return fail(previewError("Channel thumbnails creation failed"));
    // The overload below works on a QImage; here the pixels are their own original, so both sizes
    // agree.
    auto full = RenderTools::newImage(pixels);
    if (!full || full->isNull())
        return fail(previewError("Channel thumbnails creation failed"));
    return newChannelsImage(*full, full->size(), maxDim);
}

// The result is three grey planes side by side: red, green, blue. channelThumbnail cuts it up
// again by dividing the width by three, so the two must change together.
Expected<QImage> RenderPreviews::newChannelsImage(const QImage& source, QSize original, int maxDim) {
    if (source.isNull() || original.isEmpty() || maxDim <= 0)
        return fail(previewError("Channel thumbnails creation failed"));
    const double w = double(original.width()), h = double(original.height());
    const double d = std::max(w, h);
    // Never more than the original's own longest side, so small images are not enlarged, apart
    // from the minimum of 8 pixels below.
    const double s = std::min(double(maxDim), d);
    // For 6000 × 4000 and a maxDim of 150, pw is 150 and ph is 100, and the strip measures 450 ×
    // 100. A 4000 × 20 image would get a height of 0.75, which the minimum raises to 8 at the cost
    // of its proportions.
    const int pw = int(std::max(s * w / d, 8.0));
    const int ph = int(std::max(s * h / d, 8.0));
    // The conversion is needed because the loop reads each row as QRgb values, and the scaled
    // image need not be in that format.
    const QImage scaled = source.scaled(pw, ph, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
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

// Fits the size into a square of maxDim without enlarging: 6000 × 4000 into 1024 has a scale of
// about 0.1707 and gives 1024 × 683.
QSize RenderPreviews::scaledSize(QSize original, int maxDim) {
    const double width = original.width(), height = original.height();
    const double scale = std::min(maxDim / width, maxDim / height);
    // Written as a negation so that a scale that is no number also returns the original. A size of
    // 0 × 0 gives an infinite scale and comes back unchanged as well.
    if (!(scale < 1))
        return original;
    // A very narrow image keeps at least one pixel: 5000 × 1 at a tenth would otherwise round to a
    // height of 0.
    return {int(std::max(1.0, std::round(width * scale))), int(std::max(1.0, std::round(height * scale)))};
}

// Averages blocks of k × k pixels in parallel, so that the smooth scaling afterwards starts from a
// much smaller image and the three pictures share that work. `largest` must be the largest picture
// wanted, since k is chosen to leave at least that many pixels on the longest side.
Expected<QImage> RenderPreviews::newScalingSource(const PlaneDescriptor& pixels, int largest) {
    // For a longest side of 5203 and a `largest` of 1000, k is 5. Below 2 there is nothing to
    // gain, and the plain image is returned, as it also is when the rows are too short for four
    // bytes a pixel.
    const std::uint64_t k = largest > 0 ? std::max(pixels.width, pixels.height) / std::uint64_t(largest) : 0;
    if (k < 2 || !pixels.data || pixels.rowBytes < 4 * pixels.width)
        return RenderTools::newImage(pixels);
    // Rounded up, so that the pixels left over at the edge get a block of their own: 5203 columns
    // by 5 make 1041 blocks, the last one 3 columns wide.
    const std::uint64_t w = (pixels.width + k - 1) / k, h = (pixels.height + k - 1) / k;
    QImage reduced(int(w), int(h), QImage::Format_ARGB32);
    if (reduced.isNull())
        return fail(Error::nightloom(Error::previewError,
                                     QStringLiteral("There is not enough memory for the image.")));
    // Channels are averaged by byte position and written back in the same position, so their order
    // in the input is carried over unchanged.
    const auto* in = static_cast<const std::uint8_t*>(pixels.data);
    // Row addresses taken once: the workers write disjoint rows and never touch the image itself.
    std::uint8_t* const bits = reduced.bits();
    const qsizetype stride = reduced.bytesPerLine();
    dispatch::concurrentPerform(std::size_t(h), [&](std::size_t j) {
        // Each call handles one output row, made from up to k input rows; the last one may have
        // fewer.
        const std::uint64_t y0 = j * k, y1 = std::min(pixels.height, y0 + k);
        // Private to this output row, so no locking is needed. A 32-bit sum has room for k × k
        // samples of 255 plus the rounding term for k up to 4096.
        std::vector<std::uint32_t> sums(4 * w, 0);
        for (std::uint64_t y = y0; y < y1; ++y) {
            const std::uint8_t* row = in + y * pixels.rowBytes;
            for (std::uint64_t x = 0; x < pixels.width; ++x) {
                std::uint32_t* sum = &sums[4 * (x / k)];
                const std::uint8_t* p = row + 4 * x;
                sum[0] += p[0], sum[1] += p[1], sum[2] += p[2], sum[3] += p[3];
            }
        }
        std::uint8_t* out = bits + qsizetype(j) * stride;
        for (std::uint64_t i = 0; i < w; ++i) {
            const std::uint64_t x0 = i * k, x1 = std::min(pixels.width, x0 + k);
            // Counts the pixels really present, as dividing an edge block by k × k would darken
            // it. Adding half the count rounds to nearest: a sum of 7 over 4 pixels gives (7 + 2)
            // / 4 = 2.
            const std::uint32_t count = std::uint32_t((x1 - x0) * (y1 - y0));
            for (int c = 0; c < 4; ++c)
                out[4 * i + std::uint64_t(c)] =
                    std::uint8_t((sums[4 * i + std::uint64_t(c)] + count / 2) / count);
        }
    });
    // An image made from scratch has no colour space, so it is tagged here, as newAutoSTFImage
    // tags its own.
    reduced.setColorSpace(QColorSpace(QColorSpace::SRgb));
    return reduced;
}

Expected<QByteArray> RenderPreviews::encodeImage(const QImage& image) {
    return jpeg_writer::encode(image, kJPEGQuality);
}

// Shares kJPEGQuality with encodeImage, so a picture encoded in memory and one written to a file
// have the same quality.
Expected<void> RenderPreviews::writeImage(const QImage& image, const QString& path) {
    return jpeg_writer::write(image, path, kJPEGQuality);
}

namespace {

// Compute contexts with queues of their own for the writers, so that writes running side by side
// do not line their passes up behind each other on the shared context's one queue. A context
// goes back to the pool when its write ends, so there are as many as writes ever ran at once.
class WriterContexts {
public:
    // The caller owns the context until it calls give(); BorrowedContext pairs the two.
    std::shared_ptr<NLCContext> take() {
        {
            // The lock covers the list only. Creating a context happens after it is released, so a
            // writer that needs a new one does not hold up those that find one idle.
            std::lock_guard lock(m_mutex);
            if (!m_idle.empty()) {
                auto context = std::move(m_idle.back());
                m_idle.pop_back();
                return context;
            }
        }
        return NLCContext::sharedContext()->newContextWithOwnQueue();
    }
    void give(std::shared_ptr<NLCContext> context) {
        std::lock_guard lock(m_mutex);
        m_idle.push_back(std::move(context));
    }

private:
    std::mutex m_mutex;
    std::vector<std::shared_ptr<NLCContext>> m_idle;
};

WriterContexts& writerContexts() {
    static WriterContexts pool;
    return pool;
}

// Takes a context from the pool for the length of a scope and returns it on every way out, early
// returns and exceptions included. It cannot be copied, since two copies would return the same
// context and two writers could then share it.
class BorrowedContext {
public:
    BorrowedContext() : m_context(writerContexts().take()) {}
    ~BorrowedContext() { writerContexts().give(std::move(m_context)); }
    BorrowedContext(const BorrowedContext&) = delete;
    BorrowedContext& operator=(const BorrowedContext&) = delete;
    const std::shared_ptr<NLCContext>& get() const { return m_context; }

private:
    std::shared_ptr<NLCContext> m_context;
};

} // namespace

// ---- Holding writes back after failures -------------------------------------------------------

struct RenderPreviews::Failures {
    // A zero `delay` marks a hold that has not begun yet, the state in which failed() creates one.
    // An expired hold is kept, not erased, so that the next failure can double its delay.
    struct Hold {
        RenderClock::TimePoint until;
        RenderClock::Duration delay{};
    };
    // Guards every member below. Writes run side by side and all of them read and change these.
    std::mutex mutex;
    std::optional<Hold> everyWrite;   // after a failure of the file system
    std::map<QString, Hold> versions; // after a failure of one version's pictures
    // Keys are "system:" with the error code, or the UUID, a colon and the description.
    // succeeded() removes them by these beginnings, so the forms must agree.
    QSet<QString> logged;             // the causes logged since writes last succeeded
    // Returns a system error number to fail the write with, or 0 to let it go ahead.
    std::function<int()> fault;
};

RenderPreviews::RenderPreviews() : m_failures(std::make_unique<Failures>()) {}

// Defined here, where Failures is a complete type, as the unique_ptr needs that to delete it.
RenderPreviews::~RenderPreviews() = default;

void RenderPreviews::setWriteFaultForTesting(std::function<int()> fault) {
    std::lock_guard lock(m_failures->mutex);
    m_failures->fault = std::move(fault);
}

// A hold on every write is checked before the version's own. At the exact moment `until` writing
// is allowed again, matching the `now >= hold.until` by which failed() decides to lengthen a hold.
bool RenderPreviews::mayWrite(const QString& uuid, RenderClock::TimePoint now) {
    std::lock_guard lock(m_failures->mutex);
    if (m_failures->everyWrite && now < m_failures->everyWrite->until)
        return false;
    const auto found = m_failures->versions.find(uuid);
    return found == m_failures->versions.end() || now >= found->second.until;
}

namespace {

// The system error beneath a failure: the file system failed, not the picture.
const Error* systemError(const Error& error) {
    // Searches the whole chain, because the writer's error lies beneath the "file creation failed"
    // that wraps it.
    for (const Error* e = &error; e; e = e->underlyingError())
        if (e->domain() == posixErrorDomain)
            return e;
    return nullptr;
}

} // namespace

void RenderPreviews::failed(const QString& uuid, const char* what, const Error& error,
                            RenderClock::TimePoint now) {
    // Decides how far the hold reaches: a system error, such as a full disk, would hit every
    // version alike and holds back all writes; any other failure holds back this version only.
    const Error* system = systemError(error);
    QString cause; // set when the cause is to be logged
    RenderClock::Duration delay{};
    {
        std::lock_guard lock(m_failures->mutex);
        if (system && !m_failures->everyWrite)
            m_failures->everyWrite.emplace();
        // Either way a new hold starts with a zero delay, which the test below takes as the first
        // failure.
        auto& hold = system ? *m_failures->everyWrite : m_failures->versions[uuid];
        // Writes that were under way when the hold began fail too: they do not lengthen it.
        if (hold.delay == RenderClock::Duration{} || now >= hold.until) {
            // With a first delay d, a failure at time t holds until t + d. Another at t + d/2
            // changes nothing; one after t + d holds for 2d, the next for 4d, and so on up to
            // kLongestRetryDelay.
            hold.delay = hold.delay == RenderClock::Duration{}
                             ? RenderClock::Duration(kFirstRetryDelay)
                             : std::min<RenderClock::Duration>(2 * hold.delay, kLongestRetryDelay);
            hold.until = now + hold.delay;
        }
        delay = hold.delay;
        // A system error is keyed by its code alone, so the same full disk met by a hundred
        // versions is logged once. Other failures are keyed by version and text.
        const QString key = system ? QStringLiteral("system:%1").arg(system->code())
                                   : uuid + u':' + error.localizedDescription();
        if (!m_failures->logged.contains(key)) {
            m_failures->logged.insert(key);
            cause = chainDescription(error);
        }
    }
    // Logging waits until the mutex is released, so a slow log does not stop other writers. An
    // empty cause means that this one has been logged already.
    if (cause.isEmpty())
        return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
    logError(system ? QStringLiteral("%1: %2 (the pictures are tried again in %3 s; said once until a write "
                                     "succeeds)")
                          .arg(QString::fromLatin1(what), cause)
                          .arg(seconds)
                    : QStringLiteral("%1: %2").arg(QString::fromLatin1(what), cause));
}

// One good write shows that the file system works again, so the hold on every write goes, along
// with the record of system errors logged; a later failure starts over with the shortest delay and
// is logged afresh. Holds on other versions stay, as their pictures have not been proven.
void RenderPreviews::succeeded(const QString& uuid) {
    std::lock_guard lock(m_failures->mutex);
    m_failures->everyWrite.reset();
    m_failures->versions.erase(uuid);
    const QString own = uuid + u':';
    m_failures->logged.removeIf(
        [&](const QString& key) { return key.startsWith(QStringLiteral("system:")) || key.startsWith(own); });
}

void RenderPreviews::generatePreviewAndThumbnails(const RenderTask& task,
                                                  const std::shared_ptr<MOImage>& image) {
    auto engine = task.engine();
    auto document = engine ? engine->libraryDocument() : nullptr;
    if (!document || !image)
        return;
    // A locked library's package is not written: its versions' pictures are kept beside it, in
    // this process's own folder (heldFilePath), so that its views still show them.
    const bool locked = document->isLocked();
    const auto& clock = engine->environment()->clock;
    const QString uuid = task.uuid();
    // Asked before any rendering, so a version on hold costs next to nothing.
    if (!mayWrite(uuid, clock->now()))
        return; // tried again once the hold is over
    devlog::Signpost signpost(devlog::Subsystem::Nightloom, kCategory, "generate preview and thumbnails",
                              task.name());
    // The inner scope returns the borrowed context as soon as the pixels are read back. Held
    // through the JPEG writing below, it would sit idle while other writers had to create more.
    auto pixels = [&] {
        const BorrowedContext context;
        return displayPixels(*image, true, context.get(), engine->preferences().display);
    }();
    if (!pixels) {
        failed(uuid, "Unable to create image preview", pixels.error(), clock->now());
        return;
    }
    // Describes memory that `pixels` owns, so `pixels` must live until the last picture has been
    // written.
    const PlaneDescriptor descriptor = pixels->descriptor();
    // The size of the display pixels, which may already be binned, not that of the image's canvas.
    const QSize original(int(pixels->width), int(pixels->height));
    // kPreviewSize is passed as the largest size wanted; a step with a larger maxDim would have to
    // raise it here as well.
    auto source = newScalingSource(descriptor, kPreviewSize);
    if (!source) {
        failed(uuid, "Unable to create image preview", source.error(), clock->now());
        return;
    }
    const void* sender = &task;
    using Post = void (LibraryOwner::*)(const void*, const QString&);
    // One picture to make: where it goes, what to say when it fails, which post announces it, its
    // longest side, and whether it is the strip of channels.
    struct Step {
        QUrl url;
        const char* what;
        Post post;
        int maxDim;
        bool channels;
    };
    const auto urlOf = [&](File file) {
        if (!locked)
            return fileURL(task, file);
        const QString held = heldFilePath(task.baseURL().toLocalFile(), task.uuid(), file);
        return held.isEmpty() ? QUrl() : QUrl::fromLocalFile(held);
    };
    const Step steps[] = {
        {urlOf(File::Preview), "Unable to create image preview", &LibraryOwner::previewDidUpdate,
         kPreviewSize, false},
        {urlOf(File::Thumbnail), "Unable to create image thumbnail", &LibraryOwner::thumbnailDidUpdate,
         kThumbnailSize, false},
        {urlOf(File::ChannelThumbnails), "Unable to create channel thumbnail",
         &LibraryOwner::channelThumbnailsDidUpdate, kChannelSize, true},
    };
    // Copied under the lock and called outside it, so that a fault which itself calls into this
    // object cannot deadlock.
    std::function<int()> fault;
    {
        std::lock_guard lock(m_failures->mutex);
        fault = m_failures->fault;
    }
    const PictureWrite write = [&fault](const QImage& picture, const QString& path) -> Expected<void> {
        // A test's fault fails the write as the file system would.
        if (const int err = fault ? fault() : 0) {
            Error error =
                Error::nightloom(Error::previewError,
                                 QStringLiteral("Could not write “%1”: %2").arg(path, posixErrorText(err)));
            // The system error goes beneath, as it would with a real failure, so failed() treats
            // the test's fault as one of the file system.
            error.setUnderlyingError(posixError(err));
            return fail(std::move(error));
        }
        return writeImage(picture, path);
    };
    std::weak_ptr<LibraryOwner> weakDocument = document;
    for (const Step& step : steps) {
        if (step.url.isEmpty())
            continue;
        bool written = false;
        std::optional<Error> failure;
        // Writes to the URL it is handed, not to step.url, because file coordination decides which
        // location to use.
        const auto accessor = [&](const QUrl& url) {
            const QString path = url.toLocalFile();
            const auto result =
                step.channels ? generateChannelThumbnails(*source, original, step.maxDim, path, write)
                              : generateThumbnail(*source, original, descriptor, step.maxDim, path, write);
            if (!result)
                failure = result.error();
            written = true; // the windows show whatever file is there
        };
        // A held file lies outside the package, so it is coordinated by its path directly and not
        // through the document, whose library is locked.
        if (locked) {
            FileCoordinator::coordinate({{step.url.toLocalFile(), FileCoordinator::Access::Write}},
                                        [&] { accessor(step.url); });
        } else if (auto coordinated = document->coordinateWritingItemAtURL(step.url, 0, accessor);
                   !coordinated) {
            failure = coordinated.error();
        }
        // Posted after a failed picture too, as `written` says only that the accessor ran. If
        // coordination itself failed, the accessor did not run and no post is made.
        if (written)
            dispatch::Queue::main()->async([weakDocument, post = step.post, sender, uuid] {
                if (auto d = weakDocument.lock())
                    ((*d).*post)(sender, uuid);
            });
        // Returning here also skips succeeded(), which would otherwise clear the hold that was
        // just set.
        if (failure) {
            // The other pictures would fail alike: all three are tried again once the hold is over.
            failed(uuid, step.what, *failure, clock->now());
            return;
        }
    }
    succeeded(uuid);
}

// ---- Engine-level operations ------------------------------------------------------------------

namespace RenderPictures {

namespace {

// Plain copies of what the file work needs from a version, so that it can go on away from the
// context's queue without touching the model object.
struct VersionFacts {
    QString uuid;
    QString folder;
    QSize canvas;
};

// The version's UUID and canvas, read on its context's queue; the folder stays empty.
VersionFacts ownFactsOf(const std::shared_ptr<MOVersion>& version) {
    VersionFacts facts;
    // A null version, or one without a context, yields empty facts. These lead to an empty path
    // further on, and so to a placeholder or a plain "no".
    const auto context = version ? version->managedObjectContext() : nullptr;
    if (!context)
        return facts;
    context->performAndWait([&] {
        facts.uuid = version->uuid();
        // Negative sizes are raised to 0, which templateImageThumbnail turns into its smallest
        // picture.
        facts.canvas = QSize(std::max(0, version->canvasWidth()), std::max(0, version->canvasHeight()));
    });
    return facts;
}

// The render folder added to facts read by ownFactsOf.
VersionFacts withFolder(RenderEngine& engine, const std::shared_ptr<MOVersion>& version, VersionFacts facts) {
    const auto context = version ? version->managedObjectContext() : nullptr;
    // An empty UUID gives an empty folder here, since renderFolder refuses it.
    if (context)
        facts.folder = RenderPreviews::renderFolder(engine.libraryPath(context), facts.uuid);
    return facts;
}

// Waits for the context's queue, so the call can block while that queue is busy.
VersionFacts factsOf(RenderEngine& engine, const std::shared_ptr<MOVersion>& version) {
    return withFolder(engine, version, ownFactsOf(version));
}

// The picture file a view reads: the package's; while the library is locked and the package has
// none, the one made for it while it is locked (RenderPreviews::heldFilePath), when there is one.
QString shownPath(RenderEngine& engine, const VersionFacts& facts, RenderPreviews::File file) {
    // The package's path is returned even if no file is there; callers that need the file must
    // check for it.
    const QString own = RenderPreviews::filePath(facts.folder, facts.uuid, file);
    // Only a locked library looks beyond its package: an open one reads its own file, unasked.
    const auto document = engine.libraryDocument();
    if (own.isEmpty() || !document || !document->isLocked() || QFileInfo::exists(own))
        return own;
    const QString held = RenderPreviews::heldFilePath(facts.folder, facts.uuid, file);
    return !held.isEmpty() && QFileInfo::exists(held) ? held : own;
}

// A null image stands for every way of failing: no path, no document, refused coordination, a
// missing or an unreadable file. Callers need just the one test.
QImage readImage(RenderEngine& engine, const QString& path) {
    QImage image;
    auto document = engine.libraryDocument();
    if (path.isEmpty() || !document)
        return image;
    auto coordinated =
        document->coordinateReadingItemAtURL(QUrl::fromLocalFile(path), 0, [&](const QUrl& url) {
            if (QFileInfo::exists(url.toLocalFile())) {
                QImageReader reader(url.toLocalFile());
                image = reader.read();
            }
        });
    if (!coordinated)
        return {};
    return image;
}

// The reads of the views' thumbnails: a grid scrolled over thousands of versions asks for
// hundreds at once, and each may wait (for a preview being written, for the main thread): they
// take a few workers of the pool, not one each.
const dispatch::QueuePtr& thumbnailReads() {
    // Allocated once and never deleted, so the queue is still there for reads that run while
    // static objects are being destroyed.
    static const auto* queue = new dispatch::QueuePtr(dispatch::Queue::concurrent(
        QStringLiteral("RenderPictures (thumbnails)"), dispatch::defaultWidth(), dispatch::QoS::Utility));
    return *queue;
}

} // namespace

void generatePreviewAndThumbnails(RenderEngine& engine, const std::shared_ptr<MOVersion>& version,
                                  const std::shared_ptr<MOImage>& image) {
    const QString uuid = RenderEngine::uuid(version);
    auto task = engine.existingTask(uuid);
    if (!task && MOMaster::isCanonicalUUID(uuid)) {
        // Called for its effect only; the options it returns are not used. A UUID that is not
        // canonical never gets this far, and no task is made for it.
        engine.renderOptions(version); // makes the task (and its dependencies') when missing
        task = engine.existingTask(uuid);
    }
    auto seam = engine.environment()->seams.previews;
    // The closure holds the task and the image until its turn comes, so the image stays in memory
    // while writes are queued up. Without a task or a seam it does nothing.
    engine.writeThrottled([task, image, seam] {
        if (task && seam)
            seam->generatePreviewAndThumbnails(*task, image);
    });
}

QUrl imagePreviewURL(RenderEngine& engine, const std::shared_ptr<MOVersion>& version) {
    const auto facts = factsOf(engine, version);
    // The URL may name a file that does not exist yet; it is empty only when the version has no
    // valid render folder.
    const QString path = shownPath(engine, facts, RenderPreviews::File::Preview);
    return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
}

bool hasImageThumbnail(RenderEngine& engine, const std::shared_ptr<MOVersion>& version) {
    const auto facts = factsOf(engine, version);
    const QString path = shownPath(engine, facts, RenderPreviews::File::Thumbnail);
    return !path.isEmpty() && QFileInfo::exists(path);
}

QImage imageThumbnail(RenderEngine& engine, const std::shared_ptr<MOVersion>& version) {
    const auto facts = factsOf(engine, version);
    QImage image = readImage(engine, shownPath(engine, facts, RenderPreviews::File::Thumbnail));
    // The placeholder has the proportions of the canvas, so a view can lay it out much as it would
    // the real thumbnail.
    return image.isNull() ? templateImageThumbnail(facts.canvas, RenderPreviews::kThumbnailSize) : image;
}

QImage channelThumbnail(RenderEngine& engine, const std::shared_ptr<MOVersion>& version, int index) {
    const auto facts = factsOf(engine, version);
    const QImage strip = readImage(engine, shownPath(engine, facts, RenderPreviews::File::ChannelThumbnails));
    // A strip 450 wide has planes of 150, so index 1 is the rectangle from x = 150 with a width of
    // 150.
    const int plane = strip.width() / 3;
    const QRect rect(plane * index, 0, plane, strip.height());
    // A negative index, one of 3 or more, and a strip too narrow to divide all end in the
    // placeholder instead of a cut outside the picture.
    if (strip.isNull() || plane <= 0 || index < 0 || !strip.rect().contains(rect))
        return templateImageThumbnail(facts.canvas, RenderPreviews::kChannelSize);
    return strip.copy(rect);
}

void requestImageThumbnail(const std::shared_ptr<RenderEngine>& engine,
                           const std::shared_ptr<MOVersion>& version,
                           std::function<void(QImage image, bool written)> deliver) {
    if (!engine || !deliver)
        return;
    // Weak, so that requests still waiting do not keep a closing engine alive. If it is gone by
    // then, `deliver` is never called; callers must not count on an answer.
    std::weak_ptr<RenderEngine> weakEngine = engine;
    // A caller on the version's queue (a view painting on the main thread) reads the version's
    // facts now, at no cost: otherwise the read would wait for that thread, which is still busy
    // with the paint that asked, and each answer would hold it a little longer.
    std::optional<VersionFacts> known;
    if (const auto context = version ? version->managedObjectContext() : nullptr;
        context && context->isOnQueue())
        known = ownFactsOf(version);
    thumbnailReads()->async([weakEngine, version, known = std::move(known), deliver = std::move(deliver)] {
        const auto engine = weakEngine.lock();
        if (!engine)
            return;
        // Facts read by the caller lack only the folder, which is added here; otherwise the worker
        // waits for the version's queue.
        const auto facts = known ? withFolder(*engine, version, *known) : factsOf(*engine, version);
        QImage image = readImage(*engine, shownPath(*engine, facts, RenderPreviews::File::Thumbnail));
        // Tells the receiver whether it got a picture from a file or the placeholder, which is
        // delivered as well.
        const bool written = !image.isNull();
        if (!written)
            image = templateImageThumbnail(facts.canvas, RenderPreviews::kThumbnailSize);
        dispatch::Queue::main()->async(
            [deliver, image = std::move(image), written] { deliver(image, written); });
    });
}

void requestThumbnail(const std::shared_ptr<RenderEngine>& engine, const std::shared_ptr<MOVersion>& version,
                      int index, std::function<void(QImage)> deliver) {
    if (!engine || !deliver)
        return;
    // As above, an engine that has gone means no call of `deliver`. The facts are read on the
    // worker here in every case, even when the caller is on the version's queue.
    std::weak_ptr<RenderEngine> weakEngine = engine;
    thumbnailReads()->async([weakEngine, version, index, deliver = std::move(deliver)] {
        const auto engine = weakEngine.lock();
        if (!engine)
            return;
        // A negative index asks for the thumbnail of the whole image, 0 to 2 for one channel.
        QImage image =
            index < 0 ? imageThumbnail(*engine, version) : channelThumbnail(*engine, version, index);
        dispatch::Queue::main()->async([deliver, image = std::move(image)] { deliver(image); });
    });
}

void compact(RenderEngine& engine, const std::shared_ptr<MOVersion>& version) {
    auto context = version ? version->managedObjectContext() : nullptr;
    auto document = engine.libraryDocument();
    if (!context || !document)
        return;
    const QString library = engine.libraryPath(context);
    std::weak_ptr<LibraryOwner> weakDocument = document;
    // Runs later on the version's queue, where its UUID may be read; compact() returns before
    // anything is removed. The library path is taken beforehand, and the document is held weakly
    // so that waiting work does not keep it open.
    context->perform([version, library, weakDocument] {
        auto document = weakDocument.lock();
        if (!document)
            return;
        const QString uuid = version->uuid();
        const QString folder = RenderPreviews::renderFolder(library, uuid);
        using F = RenderPreviews::File;
        for (const F file : {F::Preview, F::Thumbnail, F::ChannelThumbnails, F::LayerThumbnails}) {
            const QString path = RenderPreviews::filePath(folder, uuid, file);
            // A missing file is passed over without asking for a coordinated write.
            if (path.isEmpty() || !QFileInfo::exists(path))
                continue;
            auto coordinated =
                document->coordinateWritingItemAtURL(QUrl::fromLocalFile(path), 0, [](const QUrl& url) {
                    // Checked again inside the coordinated write, since the file may have gone
                    // while waiting for access; that is not reported as a failure.
                    QFile target(url.toLocalFile());
                    if (target.exists() && !target.remove())
                        devlog::error(QStringLiteral("Failed to remove preview or thumbnail '%1': %2")
                                          .arg(url.toLocalFile(), target.errorString()));
                });
            if (!coordinated)
                devlog::error(QStringLiteral("Failed to remove preview or thumbnail '%1': %2")
                                  .arg(path, coordinated.error().localizedDescription()));
        }
    });
}

void remove(RenderEngine& engine, const std::shared_ptr<MOVersion>& version, const QString& knownUUID) {
    auto context = version ? version->managedObjectContext() : nullptr;
    auto document = engine.libraryDocument();
    if (!context || !document)
        return;
    // A caller that already knows the UUID passes it, which spares reading it from the version.
    const QString uuid = knownUUID.isEmpty() ? RenderEngine::uuid(version) : knownUUID;
    const QString library = engine.libraryPath(context);
    const QString folder = RenderPreviews::renderFolder(library, uuid);
    if (folder.isEmpty()) {
        // Only a canonical UUID names a folder inside the package.
        devlog::error(
            QStringLiteral("Failed to remove version render cache '%1': %2")
                .arg(library, QStringLiteral("The version’s UUID “%1” names no render folder.").arg(uuid)));
        return;
    }
    // Passing false has a missing folder logged as a failure.
    removeFolder(*document, folder, false);
}

void removeFolder(LibraryOwner& document, const QString& folder, bool missingIsFine) {
    const auto failed = [](const QString& path, const QString& reason) {
        devlog::error(QStringLiteral("Failed to remove version render cache '%1': %2").arg(path, reason));
    };
    // Outcomes are logged, not returned, so the caller cannot tell whether the folder went. A
    // plain file at this path counts as a missing folder and is left alone.
    auto coordinated =
        document.coordinateWritingItemAtURL(QUrl::fromLocalFile(folder), 0, [&](const QUrl& url) {
            const QString path = url.toLocalFile();
            const QFileInfo info(path);
            if (!info.exists() || !info.isDir()) {
                if (!missingIsFine)
                    failed(path, QStringLiteral("The folder “%1” doesn’t exist.").arg(info.fileName()));
            } else if (!QDir(path).removeRecursively()) {
                failed(path, QStringLiteral("The folder “%1” couldn’t be removed.").arg(info.fileName()));
            }
        });
    if (!coordinated)
        failed(folder, coordinated.error().localizedDescription());
}

Expected<QImage> newAutoSTFImage(const MOImage& image, const NLCDisplaySettings& display) {
    // `forPictures` is false, so the image keeps its full size, and the empty context means the
    // shared one.
    auto pixels = RenderPreviews::displayPixels(image, false, {}, display);
    if (!pixels)
        return fail(pixels.error());
    // The display chain's rows run top-down like the image's: no flip.
    auto picture = RenderTools::newImage(pixels->descriptor());
    if (!picture)
        return fail(picture.error());
    picture->setColorSpace(QColorSpace(QColorSpace::SRgb));
    return picture;
}

// Null when the document has no render engine, or one of another type.
std::shared_ptr<RenderEngine> engineOf(const LibraryOwner& document) {
    return std::dynamic_pointer_cast<RenderEngine>(document.renderEngine());
}

QImage templateImageThumbnail(QSize canvas, int maxDim) {
    // 64-bit values keep the products w * k and h * k below from overflowing an int.
    const std::int64_t w = std::max(0, canvas.width()), h = std::max(0, canvas.height());
    const std::int64_t s = std::max(w, h);
    int pw = 8, ph = 8;
    if (s > 0) {
        // For a 6000 × 4000 canvas and a maxDim of 300, k is 300 and the picture 300 × 200. A
        // canvas smaller than maxDim keeps its size, neither side falls below 8, and an empty
        // canvas gives 8 × 8.
        const std::int64_t k = std::min<std::int64_t>(s, maxDim);
        pw = int(std::max<std::int64_t>(w * k / s, 8));
        ph = int(std::max<std::int64_t>(h * k / s, 8));
    }
    QImage image(pw, ph, QImage::Format_ARGB32);
    image.fill(QColor(85, 85, 85));
    QPainter painter(&image);
    painter.setPen(QPen(Qt::black, 1));
    painter.setBrush(Qt::NoBrush);
    // The half-pixel offset puts the one-pixel pen on the centres of the outermost pixels, so the
    // frame lies wholly inside the picture.
    painter.drawRect(QRectF(0.5, 0.5, pw - 1, ph - 1));
    painter.end();
    // The mark that isPlaceholder looks for; it travels with the image, so no separate flag is
    // needed.
    image.setText(QStringLiteral("placeholder"), QStringLiteral("1"));
    return image;
}

// A null image counts as a placeholder too, so callers need not test for it first.
bool isPlaceholder(const QImage& image) {
    return image.isNull() || !image.text(QStringLiteral("placeholder")).isEmpty();
}

} // namespace RenderPictures

} // namespace nl::render
