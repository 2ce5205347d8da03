#pragma once

// The picture files of a version's render folder: a preview (at most 2048 pixels on its longer
// side), a thumbnail (256) and a channel strip (the red, green and blue planes side by side, left
// to right, each at most 64 pixels and at least 8 on each side), JPEG at quality 50, named
// "preview_<uuid>.jpg", "thumb_<uuid>.jpg" and "cthumbs_<uuid>.jpg" ("lthumbs_<uuid>.jpg" is only
// ever deleted).
//
// RenderPreviews is the engine's preview seam: it writes the three files of a rendered image
// through the automatic display chain (rows top-down, as the image's; an image at least twice the
// preview's size is binned to it first, see displayPixels), each under the
// document's coordinated write, into a temporary file of the version's folder that is then
// renamed over the old file, so a reader never sees half a file and a shorter new file leaves no
// tail of the old one. After each file it posts the matching Did notification through the
// document on the main queue. A locked library's package gets no files: its versions' pictures
// go to a folder of the process's own instead (heldFilePath), without the document's coordination,
// and the readers below take them while the library is locked and its package has none, so that
// its views show what its canvas renders. Each write runs its
// display chain on a compute context with a queue of its own (taken from a pool), so that writes
// running side by side do not wait for each other's passes.
//
// RenderPictures are the engine-level operations on those files for the import, the browser and
// compaction: a throttled write request, readers that draw a placeholder when a file is missing,
// compaction, the removal of a whole render folder, the path of the preview, and the displayable
// picture of an image for sharing and the movie writer. Callers reach them with the library's
// engine (engineOf(document) gives it; RenderEngine::remove forwards here):
//   - an import worker, once a new version has rendered: generatePreviewAndThumbnails(engine,
//     version, image) (may block the worker while write-width writes are out);
//   - the browser, inspectors and panes: requestThumbnail (read on a queue, delivered on the
//     main queue), hasImageThumbnail and imagePreviewURL; imageThumbnail and channelThumbnail
//     read on the caller's thread, for callers that are not the main thread;
//   - library compaction: compact(engine, version) (returns at once);
//   - the deletion of an empty stack: remove(engine, version), through RenderEngine::remove.
// Failed deletions write "Failed to remove preview or thumbnail '<path>': <reason>" and
// "Failed to remove version render cache '<path>': <reason>" to the default developer log.
//
// The channel strip carries an embedded gray ICC profile with gamma 2.2; the preview and the
// thumbnail carry sRGB.
//
// A failed write is not tried again at once. A failure of the file system (the disk full, no
// permission, a read-only or failing disk: an error with a system error number beneath) holds
// back every picture write of the engine; any other failure (an image that cannot be drawn) holds
// back that version's. The first hold lasts 5 s and each further failure doubles it, up to 60 s;
// a write that succeeds ends them. Each cause is logged once until a write succeeds again, not per
// file and attempt; a write held back does nothing and logs nothing. Views that render a version
// to get its pictures wait as long before they ask again (the browser's thumbnails do).
//
// Paths come only from canonical UUID text: any other UUID names no file, so nothing a library
// holds can point a write or a deletion outside its package. No operation reports errors to its
// caller; failures go to the developer log.

#include "compute/NLCSTFTextureFilter.h"
#include "image/PixelBuffer.h"
#include "platform/Error.h"
#include "render/engine/RenderClock.h"
#include "render/engine/RenderSeams.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QUrl>

namespace nl {
class LibraryOwner;
class NLCContext;
class MOImage;
class MOVersion;
} // namespace nl

namespace nl::render {

class RenderEngine;

// 8-bit BGRA display pixels read back from the display chain, top row first. The bytes live
// as long as the storage does.
struct DisplayPixels {
    std::shared_ptr<void> storage;
    std::uint8_t* bytes = nullptr;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t rowBytes = 0;
    PlaneDescriptor descriptor() const { return {bytes, height, width, rowBytes}; }
};

class RenderPreviews final : public PreviewSeam {
public:
    static constexpr int kPreviewSize = 2048;
    static constexpr int kThumbnailSize = 256;
    static constexpr int kChannelSize = 64;
    static constexpr int kJPEGQuality = 50;

    enum class File { Preview, Thumbnail, ChannelThumbnails, LayerThumbnails };

    // "<folder>/<prefix>_<uuid>.jpg"; an empty path unless the UUID is canonical.
    static QString filePath(const QString& folder, const QString& uuid, File file);
    // "<library>/Versions/<first two>/<uuid>"; empty unless the UUID is canonical.
    static QString renderFolder(const QString& libraryPath, const QString& uuid);
    // Where the file of a version of a locked library is kept instead: in a folder of this process's
    // own in the temporary location, one per render folder, removed when the process ends; empty
    // when that folder cannot be made or the UUID is not canonical.
    static QString heldFilePath(const QString& renderFolder, const QString& uuid, File file);

    static QUrl imagePreviewURL(const RenderTask& task);
    static QUrl imageThumbnailURL(const RenderTask& task);
    static QUrl channelThumbnailsURL(const RenderTask& task);

    static constexpr std::chrono::seconds kFirstRetryDelay{5};
    static constexpr std::chrono::seconds kLongestRetryDelay{60};

    RenderPreviews();
    ~RenderPreviews() override;

    // PreviewSeam.
    void generatePreviewAndThumbnails(const RenderTask& task, const std::shared_ptr<MOImage>& image) override;
    bool hasPreviewAndThumbnails(const RenderTask& task) override;
    void removePreviewAndThumbnails(const RenderTask& task) override;

    // The image's automatic display chain copied to BGRA8 and read back once. For the pictures
    // (`forPictures`), an image at least twice the preview's size on its longer side is binned
    // first by previewBinning() (each layer on the device, means of the valid samples; whole
    // 8-bit levels stay whole, so such images are still shown as they are): the preview can show
    // no more, and the chain then reads a fraction of the samples.
    // The passes run on `context` (the shared one when null); `display` chooses the stretch.
    [[nodiscard]] static Expected<DisplayPixels> displayPixels(const MOImage& image, bool forPictures = false,
                                                               std::shared_ptr<NLCContext> context = {},
                                                               const NLCDisplaySettings& display = {});
    // ⌊max(w, h) ÷ 2048⌋ when that is at least 2, else 1.
    static std::uint64_t previewBinning(std::uint64_t width, std::uint64_t height);
    // The channel strip of BGRA8 pixels (Format_Grayscale8, 3 w' × h').
    [[nodiscard]] static Expected<QImage> newChannelsImage(const PlaneDescriptor& pixels, int maxDim);
    // The same, with the planes scaled from `source`, a reduction of pixels of the size `original`.
    [[nodiscard]] static Expected<QImage> newChannelsImage(const QImage& source, QSize original, int maxDim);
    // The size newScaledImage gives pixels of the size `original` for a square of maxDim.
    static QSize scaledSize(QSize original, int maxDim);
    // The pixels as an ARGB32 sRGB image to scale the pictures from: reduced by whole-pixel box
    // averages (by ⌊max(w, h) ÷ largest⌋, each output pixel the mean of its block, partial blocks
    // at the right and bottom edges included) when that factor is at least 2, so the smooth
    // scaling to each picture reads a few megapixels instead of the whole frame.
    [[nodiscard]] static Expected<QImage> newScalingSource(const PlaneDescriptor& pixels, int largest);
    // The picture as a JPEG at quality 50 written over `path` (image/system/JPEGWriter.h: a
    // Grayscale8 picture carries the gray gamma-2.2 profile, others their own colour space).
    [[nodiscard]] static Expected<void> writeImage(const QImage& image, const QString& path);
    // The JPEG bytes of writeImage.
    [[nodiscard]] static Expected<QByteArray> encodeImage(const QImage& image);

    // Tests: called before each file is written; a system error number it answers fails that
    // write as the file system would (ENOSPC: the disk is full), 0 lets it go on.
    void setWriteFaultForTesting(std::function<int()> fault);

private:
    struct Failures;
    // Whether the version's pictures may be written now (no hold on them or on every write).
    bool mayWrite(const QString& uuid, RenderClock::TimePoint now);
    // Holds back the writes the failure concerns and logs its cause unless it was logged already.
    void failed(const QString& uuid, const char* what, const Error& error, RenderClock::TimePoint now);
    void succeeded(const QString& uuid);
    const std::unique_ptr<Failures> m_failures;
};

namespace RenderPictures {

// The library's render engine, or null when the document has none (or a stand-in).
std::shared_ptr<RenderEngine> engineOf(const LibraryOwner& document);

// Writes the three files of the version from the rendered image on the engine's write queue
// (through the engine's preview seam), then waits for a write-width slot. Makes the task when
// missing.
void generatePreviewAndThumbnails(RenderEngine& engine, const std::shared_ptr<MOVersion>& version,
                                  const std::shared_ptr<MOImage>& image);
// The preview file's URL whether or not it exists; empty for a version without canonical UUID.
QUrl imagePreviewURL(RenderEngine& engine, const std::shared_ptr<MOVersion>& version);
bool hasImageThumbnail(RenderEngine& engine, const std::shared_ptr<MOVersion>& version);
// The thumbnail, or the placeholder of the canvas size with largest side 256; never null.
QImage imageThumbnail(RenderEngine& engine, const std::shared_ptr<MOVersion>& version);
// Plane `index` (0 red, 1 green, 2 blue) of the channel strip, or the placeholder with largest
// side 64; never null.
QImage channelThumbnail(RenderEngine& engine, const std::shared_ptr<MOVersion>& version, int index);
// For views, which read no files on the main thread: imageThumbnail (index < 0) or
// channelThumbnail (index 0 to 2) read on a utility queue and handed to `deliver` on the main
// queue; returns at once and never reads on the calling thread. A version whose thumbnail is not
// written yet gets its placeholder, and the view asks again when DidUpdateThumbnailNotification
// (or DidUpdateChannelThumbnailsNotification) names it. Nothing is read for an engine that is
// already gone.
void requestThumbnail(const std::shared_ptr<RenderEngine>& engine, const std::shared_ptr<MOVersion>& version,
                      int index, std::function<void(QImage)> deliver);
// requestThumbnail of the image thumbnail that also tells whether the file was written (false:
// the placeholder came), so that a view can have the version rendered.
void requestImageThumbnail(const std::shared_ptr<RenderEngine>& engine,
                           const std::shared_ptr<MOVersion>& version,
                           std::function<void(QImage image, bool written)> deliver);
// Deletes the preview, thumbnail, channel and layer thumbnails later on the version's context.
void compact(RenderEngine& engine, const std::shared_ptr<MOVersion>& version);
// Deletes the version's whole render folder under the document's coordinated write; a missing
// folder is logged like any failure. The version's task stays open. `knownUUID`, when given, is
// the version's (for an object that no longer answers its own).
void remove(RenderEngine& engine, const std::shared_ptr<MOVersion>& version, const QString& knownUUID = {});
// Deletes a render folder under the document's coordinated write; a failure is logged, and a
// missing folder too unless `missingIsFine`.
void removeFolder(LibraryOwner& document, const QString& folder, bool missingIsFine);
// The image through its automatic display chain as an ARGB32 picture in sRGB, of the display
// chain's size, top row first (as the image's rows). For sharing and the movie writer; any thread.
[[nodiscard]] Expected<QImage> newAutoSTFImage(const MOImage& image, const NLCDisplaySettings& display = {});
// max(w·k/s, 8) × max(h·k/s, 8) with s = max(w, h), k = min(s, maxDim): dark gray, black frame.
QImage templateImageThumbnail(QSize canvas, int maxDim);
// Whether the picture is such a placeholder (or null): a view waiting for real pictures asks.
bool isPlaceholder(const QImage& image);

} // namespace RenderPictures

} // namespace nl::render
