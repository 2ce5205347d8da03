/*
 * Turns selected versions into files on disk. planExport first settles a path for each target;
 * runExport then reads the geometry, render options and pick of every rendered target on the
 * calling thread, and only after that starts the progress sheet with the work block. That block
 * takes the targets in order: a master file goes through copyExportFile, anything else is rendered
 * and handed to writeExportImage, which cuts, fills, resizes and labels the picture before writing
 * it. A target that fails adds a line to a shared list and the run goes on, while a cancel ends
 * the run. The sheet's last block reads those lists and reports.
 */
#include "export/ExportDriver.h"

#include "app/NLAProgressSheet.h"
#include "document/LibraryDocument.h"
#include "foundation/system/FileCopy.h"
#include "foundation/system/NativeNames.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/SampleValues.h"
#include "image/TypeIdentifiers.h"
#include "image/engine/NLIOptions.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "model/MOFile.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOVersion.h"
#include "model/PictureExposure.h"
#include "model/VersionRenderer.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"
#include "render/engine/RenderEngine.h"
#include "render/previews/RenderPreviews.h"
#include "render/stacking/StackPlan.h"
#include "renderoptions/OptionKeys.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <future>

#include <QColorSpace>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryFile>
#include <QUrl>

namespace nl::exporting {

namespace {

// Free functions have no class to take a translation context from, so it is fixed here. The text
// with a count in runExport names the same context itself, because it must also pass the number
// for %n.
QString tr(const char* text) {
    return QCoreApplication::translate("ExportDriver", text);
}

// An unknown format gives an empty string, which writeExportImage turns into an error before it
// makes a folder or touches the picture.
QString typeOf(qint64 format) {
    switch (format) {
    case ExportFormat::Fits32:
    case ExportFormat::Fits16:
        return NLITypeIdentifierFITS;
    case ExportFormat::Sbig:
        return NLITypeIdentifierSBIG;
    case ExportFormat::Tiff8:
    case ExportFormat::Tiff16:
        return type_identifiers::publicTIFF;
    case ExportFormat::Jpeg:
        return type_identifiers::publicJPEG;
    case ExportFormat::Png:
        return type_identifiers::publicPNG;
    default:
        return {};
    }
}

// Only FITS files write a plate solution (the "wcs" property).
bool writesPlateSolution(const ExportFormat& format) {
    return format.format == ExportFormat::Fits32 || format.format == ExportFormat::Fits16;
}

// The depths of the FITS formats follow the BITPIX convention of that standard: -32 is 32-bit
// floating point, 16 is 16-bit integer. Formats without a case here go out with no options from
// this function; writeExportImage may still add the display picture.
NLIOptions optionsOf(const ExportFormat& format) {
    NLIOptions options;
    switch (format.format) {
    case ExportFormat::Fits32:
        options.insert(nli_option::depth, -32);
        break;
    case ExportFormat::Fits16:
        options.insert(nli_option::depth, 16);
        break;
    case ExportFormat::Tiff8:
        options.insert(nli_option::depth, 8);
        break;
    case ExportFormat::Tiff16:
        options.insert(nli_option::depth, 16);
        break;
    case ExportFormat::Jpeg:
        options.insert(nli_option::quality, format.quality);
        break;
    default:
        break;
    }
    return options;
}

} // namespace

// Answers the wanted path or the first numbered one that is neither on disk nor planned already.
// `taken` is needed because the files of one plan do not exist yet while it is made: two versions
// both named "M31.tif" get "M31.tif" and "M31 2.tif". Nothing is created on disk here.
QString freePath(const QString& wanted, QSet<QString>& taken) {
    const QFileInfo info(wanted);
    const QString suffix = info.suffix();
    // Takes off the suffix and its dot: "M31.tif" has 7 characters, less 3 and 1 leaves "M31".
    // Only the part after the last dot counts as suffix, so the number in "a.b.tif" goes in as
    // "a.b 2.tif".
    const QString base = suffix.isEmpty() ? wanted : wanted.left(wanted.size() - suffix.size() - 1);
    QString path = wanted;
    // Numbering starts at 2 because the plain name counts as the first.
    for (int n = 2; taken.contains(path) || QFileInfo::exists(path); ++n)
        path = suffix.isEmpty() ? QStringLiteral("%1 %2").arg(base).arg(n)
                                : QStringLiteral("%1 %2.%3").arg(base).arg(n).arg(suffix);
    taken.insert(path);
    return path;
}

// The order of the versions decides the counters and which of two equal names gets a number.
// Versions of the same master are not merged: two of them selected give two targets, also when the
// master's version or file is what gets written. The names come from the selected version in every
// case.
std::vector<ExportTarget> planExport(const std::vector<std::shared_ptr<MOVersion>>& versions,
                                     const ExportSettings& settings) {
    std::vector<ExportTarget> targets;
    QSet<QString> taken;
    const QDir destination(settings.destination);
    qint32 counter = settings.fileName.counterStart;
    const NamePlan folderName(settings.folderName);
    const NamePlan fileName(settings.fileName);
    const std::uint32_t fields = folderName.fields() | fileName.fields();
    for (const auto& selected : versions) {
        ExportTarget target;
        target.version = selected;
        QString extension = settings.format.extension();
        if (settings.kind != ExportKind::Versions) {
            const auto master = selected->master();
            if (!master)
                continue;
            // A master without a master version leaves the selected version as the one to write.
            if (settings.kind == ExportKind::MasterVersions) {
                if (auto masterVersion = master->masterVersion())
                    target.version = masterVersion;
            } else {
                // The file is copied byte for byte, so it keeps the extension of its source and
                // the chosen export format plays no part.
                target.source = master->managedMasterURL().toLocalFile();
                extension = QFileInfo(target.source).suffix();
            }
        }
        const NameValues values = NameValues::of(*selected, fields);
        const QString folder = folderName.createName(values, settings.folderCustomName, counter);
        QString file = fileName.createName(values, settings.fileCustomName, counter);
        // An empty template still names the file.
        if (file.isEmpty() || file.endsWith(u'/'))
            file += QStringLiteral("Untitled");
        // Folder and file name of one target share a number, and a version skipped for want of a
        // master uses none up. With a start of 10 and the second of three versions skipped, the
        // targets get 10 and 11.
        ++counter;
        const QString name = extension.isEmpty() ? file : file + u'.' + extension;
        // Cleaning comes before the check for a free name, so that two spellings of one path, such
        // as "a//b.tif" and "a/b.tif", are recognised as the same entry in `taken`.
        target.path = freePath(
            QDir::cleanPath(destination.filePath(folder.isEmpty() ? name : folder + u'/' + name)), taken);
        targets.push_back(std::move(target));
    }
    return targets;
}

// The size in pixels of the written file for a picture of `size`. A fit without both bounds, or a
// percentage that is not positive, leaves the size as it is.
QSize exportSize(const ExportFormat& format, QSize size) {
    double width = size.width();
    double height = size.height();
    if (format.relativeSizeType == ExportFormat::FitWithin && format.fitWithinWidth > 0 &&
        format.fitWithinHeight > 0) {
        // The smaller ratio keeps the whole picture inside the box: 6000 x 4000 into 1920 x 1080
        // gives min(0.32, 0.27) = 0.27 and so 1620 x 1080. A box larger than the picture enlarges
        // it, since the scale is not capped at 1.
        const double scale = std::min(format.fitWithinWidth / width, format.fitWithinHeight / height);
        width *= scale;
        height *= scale;
    } else if (format.relativeSizeType == ExportFormat::PercentSize && format.relativeSize > 0) {
        width *= format.relativeSize / 100.0;
        height *= format.relativeSize / 100.0;
    }
    // Neither side may round down to nothing: 10000 x 10 scaled by 0.01 would be 100 x 0.1 and
    // becomes 100 x 1.
    return {std::max(1, int(std::lround(width))), std::max(1, int(std::lround(height)))};
}

// For these formats writeExportImage adds a picture stretched for display to the options. The
// others, 16-bit TIFF among them, are written without one, from the image's samples.
bool writesDisplayedPicture(const ExportFormat& format) {
    return format.format == ExportFormat::Tiff8 || format.format == ExportFormat::Jpeg ||
           format.format == ExportFormat::Png;
}

SolvedGeometry solvedGeometry(const std::shared_ptr<MOVersion>& version, VersionRenderer& renderer) {
    // A stack version has no master: its solution describes its stacked picture.
    if (!version || !version->isMatch())
        return {};
    return versionSolutionFrame(version, renderer);
}

namespace {

// The picture's size: the extent of the layers from the canvas's origin; the canvas when the
// image has no layers.
QSize pictureSize(const MOImage& image) {
    const Rect frame = image.unionFrame();
    const double width = std::trunc(frame.origin.x + frame.size.width);
    const double height = std::trunc(frame.origin.y + frame.size.height);
    // The comparisons are negated so that a NaN extent fails them too and falls back to the
    // canvas; so does one too large for an int, which the casts below could not hold. A layer at x
    // = 10 with a width of 100.7 gives 110, as the right edge counts and fractions are cut off.
    if (!(width >= 1) || !(height >= 1) || !(width <= INT_MAX) || !(height <= INT_MAX))
        return {int(image.canvasWidth()), int(image.canvasHeight())};
    return {int(width), int(height)};
}

// The buffer itself when every sample holds a value; else a copy with `fill` in the others.
std::shared_ptr<PixelBuffer> filledBuffer(const std::shared_ptr<PixelBuffer>& buffer, float fill) {
    if (!buffer)
        return buffer;
    bool complete = true;
    // Looks at every sample once before deciding, so a picture without gaps costs no copy. The
    // buffer returned then is the image's own, shared with it, and must not be written to.
    buffer->rowsInRect(buffer->frame(), false,
                       [&](std::int64_t, std::int64_t, const float* row, std::uint64_t n) {
                           bool valid = true;
                           for (std::uint64_t i = 0; i < n; ++i)
                               valid &= isValidSample(row[i]);
                           complete = complete && valid;
                       });
    if (complete)
        return buffer;
    // The gaps are filled in a copy because the source buffer still belongs to the image handed
    // in.
    auto filled = buffer->copy();
    filled->filterUsingBlock([fill](float* p) {
        if (!isValidSample(*p))
            *p = fill;
    });
    return filled;
}

// The properties that describe one pixel of the master.
const QStringList& pixelGridProperties() {
    static const QStringList names{QStringLiteral("pixelSize"), QStringLiteral("pixelScaleSize"),
                                   QStringLiteral("binning"), QStringLiteral("positionAngle")};
    return names;
}

} // namespace

namespace {

// The picture of `size` made of the image's layers, each channel's samples through `samples`
// (the channel's buffer and its layer's frame; answers the buffer to write). `asTheyAre`: the
// layers keep their frames and the channels their statistics; else each layer is the picture.
std::shared_ptr<MOImage>
pictureOf(const MOImage& image, QSize size,
          const std::function<std::shared_ptr<PixelBuffer>(const std::shared_ptr<PixelBuffer>&, const Rect&)>&
              samples,
          bool asTheyAre) {
    // Builds new image, layer and channel objects, so changes to frames, properties or visibility
    // do not reach the source image. The sample buffers may still be shared, depending on what
    // `samples` answers. The properties are taken over as they are; writeExportImage replaces the
    // whole set later.
    auto picture = MOImage::init();
    picture->setCanvasWidth(std::uint64_t(size.width()));
    picture->setCanvasHeight(std::uint64_t(size.height()));
    picture->setUuid(image.uuid());
    picture->setImageType(image.imageType());
    picture->setSaturation(image.saturation());
    picture->setPixelAspectRatio(image.pixelAspectRatio());
    picture->setProperties(image.properties());
    for (const auto& layer : image.layers()) {
        auto copy = std::make_shared<MOLayer>();
        copy->setUuid(layer->uuid());
        copy->setName(layer->name());
        copy->setLayerType(layer->layerType());
        copy->setVisible(layer->visible());
        copy->setLocked(layer->locked());
        copy->setActive(layer->active());
        copy->setBlendMode(layer->blendMode());
        copy->setOpacity(layer->opacity());
        // With `asTheyAre` off the buffers have already been cut to the picture's size, so each
        // layer must start at the origin and cover it exactly; its old frame would shift the cut.
        copy->setFrame(asTheyAre ? layer->frame() : Rect::make(0, 0, size.width(), size.height()));
        for (const auto& channel : layer->channels()) {
            auto shared = MOChannel::initWithPixelBuffer(samples(channel->pixelBuffer(), layer->frame()));
            shared->setVisible(channel->isVisible());
            // Samples that held no value do not count in the statistics: they stay the same.
            if (asTheyAre)
                shared->setStats(channel->stats());
            copy->appendChannel(shared);
        }
        picture->appendLayer(copy);
    }
    return picture;
}

// The level of the samples that hold no value: the image's minimum (black), 0 when nothing holds
// one.
float fillLevel(const MOImage& image) {
    const float fill = image.min();
    return std::isfinite(fill) ? fill : 0;
}

} // namespace

// The whole picture, with gaps filled. Frames and statistics are kept, and channels without gaps
// share their samples with the source.
std::shared_ptr<MOImage> exportedPicture(const MOImage& image) {
    const float fill = fillLevel(image);
    return pictureOf(
        image, pictureSize(image),
        [fill](const std::shared_ptr<PixelBuffer>& buffer, const Rect&) {
            return filledBuffer(buffer, fill);
        },
        true);
}

// Falls back to the whole picture when the part is null, misses the picture or covers all of it. A
// part that sticks out is trimmed: in a picture of 4000 x 3000, a part at x = 3800 with a width of
// 400 comes out 200 wide.
std::shared_ptr<MOImage> exportedPicture(const MOImage& image, const QRect& part) {
    const QRect extent(QPoint(0, 0), pictureSize(image));
    // Never more than the layers hold from the canvas's origin.
    const QRect cut = part & extent;
    if (part.isNull() || cut.isEmpty() || cut == extent)
        return exportedPicture(image);
    const float fill = fillLevel(image);
    // Canvas coordinates become buffer coordinates by subtracting the layer's origin and adding
    // the buffer's. For a layer at (100, 50), a buffer starting at (0, 0) and a cut at (300, 200),
    // the samples start at (200, 150).
    return pictureOf(
        image, cut.size(),
        [fill, cut](const std::shared_ptr<PixelBuffer>& buffer,
                    const Rect& frame) -> std::shared_ptr<PixelBuffer> {
            if (!buffer)
                return buffer;
            // The part in the buffer's own coordinates (the buffer lies at its layer's origin).
            auto samples = std::make_shared<PixelBuffer>(
                Rect::make(buffer->frame().origin.x + cut.x() - frame.origin.x,
                           buffer->frame().origin.y + cut.y() - frame.origin.y, cut.width(), cut.height()));
            // The fill is laid down first so that places the layer's buffer does not reach still
            // hold a value after the copy.
            samples->filterUsingBlock([fill](float* p) { *p = fill; });
            PixelBuffer::enumerateSourceRows(
                buffer.get(), samples.get(),
                [fill](std::int64_t, std::int64_t, const float* from, float* to, std::uint64_t n) {
                    for (std::uint64_t i = 0; i < n; ++i)
                        to[i] = isValidSample(from[i]) ? from[i] : fill;
                });
            // The frame moves to the origin only after the rows are copied: until then it has to
            // say where in the source buffer the samples lie.
            samples->setFrame(Rect::make(0, 0, cut.width(), cut.height()));
            return samples;
        },
        false);
}

// The attributes are collected on an empty scratch image, from which the properties and the image
// type are then taken. `keepsPixelGrid` is not decided here; runExport sets it from the render
// options.
ExportMetadata exportMetadata(const std::shared_ptr<MOVersion>& version, qint64 stackType) {
    ExportMetadata metadata;
    if (!version)
        return metadata;
    const auto scratch = MOImage::init();
    version->copyAttributesToImage(*scratch);
    // The solution describes the master's pixels: it reaches a file only carried to its pixels.
    scratch->removeProperty(QStringLiteral("wcs"));
    // What the picture's exposure is, as the printed page and the shared texts say it too.
    const PictureExposure exposure = pictureExposure(version, stackType);
    if (exposure.count > 0) {
        // The old value is removed first, so the merge finds nothing under that name to combine
        // with.
        const auto set = [&](const QString& name, const QVariant& value) {
            scratch->removeProperty(name);
            scratch->mergePropertyWithStandardPath(name, value);
        };
        set(QStringLiteral("totalExposureCount"), exposure.count);
        set(QStringLiteral("totalExposureDuration"), exposure.total);
        // In a sum the picture's exposure differs from that of its single frames, so both are
        // given. The version's own single duration is removed even when no new one is known, since
        // it would otherwise stay beside the new total.
        if (stackType == render::stackplan::Sum) {
            set(QStringLiteral("exposureDuration"), exposure.duration);
            scratch->removeProperty(QStringLiteral("individualExposureDuration"));
            if (exposure.each > 0)
                set(QStringLiteral("individualExposureDuration"), exposure.each);
        }
    }
    metadata.properties = scratch->properties();
    metadata.imageType = scratch->imageType();
    return metadata;
}

// Tells whether one written pixel still matches one of the master's in size and direction. An
// option that is on but has no effect is accepted: binning of 1 x 1, a ratio or factor of 1, a
// turn of 0, 360 or 720 degrees. Binning is truncated before the test, so 1.9 counts as 1. Align,
// mirror and flip rule it out as soon as they are on.
bool keepsPixelGrid(const QVariantMap& options) {
    namespace key = renderoptions::key;
    if (key::binningEnable.read(options) &&
        (std::trunc(key::binningX.read(options)) != 1 || std::trunc(key::binningY.read(options)) != 1))
        return false;
    if (key::pixelAspectRatioEnable.read(options) && key::pixelAspectRatioValue.read(options) != 1)
        return false;
    if (key::resizeEnable.read(options) && key::resizeValue.read(options) != 1)
        return false;
    if (key::rotateEnable.read(options) && std::fmod(key::rotateAngle.read(options), 360.0) != 0)
        return false;
    return !key::alignEnable.read(options) && !key::mirrorEnable.read(options) &&
           !key::flipEnable.read(options);
}

// Works in a fixed order: check type and folder, cut, work out the size, carry the solution,
// resize, merge the metadata, write. `leftOut` may be null; it is emptied at the start, and a text
// in it does not mean failure, since the file may well be written without its solution.
Expected<void> writeExportImage(const MOImage& image, const ExportFormat& format, const QString& path,
                                const ExportPicture& picture, QString* leftOut) {
    if (leftOut)
        leftOut->clear();
    const QString type = typeOf(format.format);
    if (type.isEmpty())
        return std::unexpected(
            Error::cocoa(Error::fileWriteUnknown, tr("The export format has no file type.")));
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return std::unexpected(
            Error::cocoa(Error::fileWriteNoPermission,
                         tr("The folder “%1” could not be made.").arg(QFileInfo(path).absolutePath())));
    // Every format writes the same picture, of the rendered layers' own size; the plate solution
    // is carried to it.
    // A crop or a binned picture is written as itself, wherever the render placed it on the canvas,
    // and so is a picture that lies on its pick's (an aligned member, a stack made on the pick).
    const QSize canvas(int(image.canvasWidth()), int(image.canvasHeight()));
    // Limited to the picture's extent so that the solution below is computed for the pixels that
    // exportedPicture really cuts. An empty crop means the whole picture, both there and for
    // `part`.
    const QRect crop =
        exportedPicturePart(picture.geometry, canvas, picture.pick) & QRect(QPoint(0, 0), pictureSize(image));
    const auto shown = exportedPicture(image, crop);
    const QSize source(int(shown->canvasWidth()), int(shown->canvasHeight()));
    // The export size applies to what is left after the cut: a crop of 3000 x 2000 at 50 percent
    // is written as 1500 x 1000.
    const QSize size = exportSize(format, source);
    const bool fits = writesPlateSolution(format);
    const QRect part = crop.isEmpty() ? QRect(QPoint(0, 0), source) : crop;
    QString why;
    const auto wcs = fits ? exportedWCS(picture.geometry, canvas, part, size, &why) : nullptr;
    // A solution the version has and the file goes without is said, never dropped in silence.
    if (fits && !wcs && !picture.geometry.wcs.isEmpty() && leftOut)
        *leftOut = why.isEmpty() ? tr("The plate solution cannot be carried to the written picture.") : why;
    const QString wcsProperty = QStringLiteral("wcs");
    std::shared_ptr<MOImage> written = shown;
    // The factors are taken per axis from the rounded sizes, as rounding can make them differ:
    // 1001 x 667 at 50 percent becomes 501 x 334, which is about 0.5005 across and 0.5007 down. An
    // empty source is left alone, as it would be divided by.
    if (size != source && !source.isEmpty()) {
        const auto resized = ImageDocument::initWithImage(
            *shown, std::uint64_t(size.width()), std::uint64_t(size.height()),
            format.interpolation == 0 ? 0 : 1, 0, 0, 0, 0, 0, float(double(size.width()) / source.width()),
            float(double(size.height()) / source.height()));
        if (!resized || !resized->image())
            return std::unexpected(
                Error::cocoa(Error::fileWriteUnknown, tr("The image could not be resized.")));
        written = resized->image();
    }
    // The version's metadata over the image's own. Pixel sizes, scales and turns describe the
    // master's pixels: they are left out where the written pixels are others.
    MOImage::PropertyMap properties = image.properties();
    // Inserting replaces equal names, so the version's value wins and properties known only to the
    // image stay.
    for (auto it = picture.metadata.properties.cbegin(); it != picture.metadata.properties.cend(); ++it)
        properties.insert(it.key(), it.value());
    // Either reason is enough: the render changed the pixels, or the resize above did. A cut alone
    // does not, as each pixel stays what it was.
    if (!picture.metadata.keepsPixelGrid || size != source)
        for (const QString& name : pixelGridProperties())
            properties.remove(name);
    // A solution of other pixels would be a wrong one.
    properties.remove(wcsProperty);
    // `written` is either the picture built by exportedPicture or its resized successor, so the
    // caller's image keeps its own properties and type.
    written->setProperties(properties);
    written->setImageType(picture.metadata.imageType.isEmpty() ? image.imageType()
                                                               : picture.metadata.imageType);
    if (wcs)
        written->setProperty(
            VariantProperty::propertyWithName(wcsProperty, Variant::variantWithString(wcs->stringValue())));
    NLIOptions options = optionsOf(format);
    if (writesDisplayedPicture(format)) {
        // Made from `written`, after cut and resize, so that it matches the file's final size.
        // This `shown` hides the outer one inside the block.
        auto shown = render::RenderPictures::newAutoSTFImage(*written, picture.display);
        if (!shown)
            return std::unexpected(shown.error());
        QImage shownPicture = *shown;
        if (written->layerType() == 1) {
            // A gray file: the picture's RGB profile does not describe it.
            shownPicture = shownPicture.convertToFormat(QImage::Format_Grayscale8);
            shownPicture.setColorSpace(QColorSpace());
        }
        options.insert(nli_option::previewImage, shownPicture);
    }
    return ImageDocument::initWithImage(written)->writeToURL(QUrl::fromLocalFile(path), type, options);
}

// Copies to a temporary name in the target's folder and renames at the end, so a half-copied file
// never appears under the final name. Being in the same folder keeps both names on one file
// system, which the rename needs.
Expected<void> copyExportFile(const QString& source, const QString& path) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return std::unexpected(
            Error::cocoa(Error::fileWriteNoPermission,
                         tr("The folder “%1” could not be made.").arg(QFileInfo(path).absolutePath())));
    // A unique name beside the target, taken and left empty for the copy.
    QString temporary;
    {
        // The inner scope closes the file before its name is used again. Automatic removal is off
        // because the name is used on after this object has gone.
        QTemporaryFile file(QFileInfo(path).dir().filePath(QStringLiteral(".export.XXXXXX")));
        file.setAutoRemove(false);
        if (!file.open())
            return std::unexpected(
                Error::cocoa(Error::fileWriteUnknown,
                             tr("No file can be made in “%1”.").arg(QFileInfo(path).absolutePath())));
        temporary = file.fileName();
    }
    QFile::remove(temporary);
    if (auto copied = foundation::copyRegularFile(source, temporary); !copied)
        return copied;
    // QFile::rename refuses a target that exists, while std::rename replaces it in one step on
    // POSIX systems. After a failure the finished copy is removed, so it does not stay behind
    // under its temporary name.
    if (std::rename(nativeName(temporary).constData(), nativeName(path).constData()) != 0) {
        QFile::remove(temporary);
        return std::unexpected(
            Error::cocoa(Error::fileWriteUnknown, tr("“%1” could not be written.").arg(path)));
    }
    return {};
}

namespace {

// The version's rendered image, waited for on the calling (non-main) thread. The wait ends early
// when `progress` is cancelled, so Stop works even while a renderer never answers; a renderer
// that drops its handler unanswered, or answers twice, ends the wait with an error instead of
// taking the worker down.
Expected<std::shared_ptr<MOImage>> renderedImage(const std::shared_ptr<VersionRenderer>& engine,
                                                 const std::shared_ptr<MOVersion>& version,
                                                 const std::shared_ptr<Progress>& progress) {
    using Answer = Expected<std::shared_ptr<MOImage>>;
    // Shared with the handler, because after a cancel this function returns while the renderer may
    // still answer; a promise on the stack would be gone by then.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = std::make_shared<std::atomic_flag>();
    auto future = promise->get_future();
    // The flag lets only the first answer through; setting a promise a second time throws, and
    // would do so on the renderer's thread.
    auto deliver = [promise, answered](Answer image) {
        if (!answered->test_and_set())
            promise->set_value(std::move(image));
    };
    if (auto render = std::dynamic_pointer_cast<render::RenderEngine>(engine))
        render->renderForUse(version, std::move(deliver));
    else
        // Other renderers are asked on the main thread, as everywhere else.
        dispatch::Queue::main()->async(
            [engine, version, deliver = std::move(deliver)] { engine->image(version, deliver); });
    // Lets go of this function's own hold on the promise, so that the handler's is the only one
    // left. If the renderer drops the handler, the promise dies with it and the future becomes
    // ready with an error; held on to here, it would leave the loop below waiting until a cancel.
    promise.reset();
    // The render runs on the worker pool: this worker lets the pool start another meanwhile.
    dispatch::BlockingScope blocking;
    // Waits in steps of 50 ms, so a cancel is noticed within about that time. Without a progress
    // object only an answer or a dropped handler ends the wait.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (progress && progress->isCancelled())
            return std::unexpected(Error::cancelled());
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::unexpected(Error::nightloom(Error::internalError, tr("The image was not rendered.")));
    }
}

} // namespace

// Answers null when no target is left after planning, and no sheet is begun then. Otherwise it
// returns while the work goes on, so the blocks hold what they need by value or shared pointer and
// take no reference to the arguments.
std::shared_ptr<app::NLAProgressSheet> runExport(const std::shared_ptr<document::LibraryDocument>& document,
                                                 QWidget* window, const ExportSettings& settings,
                                                 const std::vector<std::shared_ptr<MOVersion>>& versions) {
    auto targets = std::make_shared<std::vector<ExportTarget>>(planExport(versions, settings));
    if (targets->empty())
        return nullptr;
    // The work block fills both lists and the final block reads them once the work has ended.
    auto failures = std::make_shared<QStringList>();
    auto withoutSolution = std::make_shared<QStringList>(); // written, but without their solution
    auto engine = document->renderEngine();
    const bool copies = settings.kind == ExportKind::ManagedMasters;
    // Only FITS files carry a solution, and copied masters are not rendered, so the solution is
    // looked up for no other export.
    if (engine && !copies && writesPlateSolution(settings.format))
        for (ExportTarget& target : *targets)
            target.geometry = solvedGeometry(target.version, *engine);
    if (engine && !copies)
        for (ExportTarget& target : *targets) {
            const QVariantMap options = engine->renderOptions(target.version);
            target.keepsPixelGrid = keepsPixelGrid(options);
            target.stackType = renderoptions::key::stackType.read(options);
            target.pick = pickOfPicture(target.version, *engine);
            // A crop or a binned picture is written as itself: where it lies on the canvas is
            // retraced for every format, solved or not.
            if (mayPlacePictureOnPart(options) && target.geometry.canvas.isEmpty()) {
                // Only the placement is wanted here. The solution is emptied so that
                // writeExportImage does not report one as left out where solvedGeometry gave none.
                target.geometry = versionSolutionFrame(target.version, *engine);
                target.geometry.wcs.clear();
            }
        }
    // Taken once and captured by value, so every file of this run is displayed with the same
    // settings, even if the preferences change meanwhile. Another kind of renderer leaves the
    // defaults.
    NLCDisplaySettings display;
    if (const auto render = std::dynamic_pointer_cast<render::RenderEngine>(engine))
        display = render->preferences().display;
    auto sheet = app::NLAProgressSheet::make(window);
    // The work block gets a weak pointer so that it does not itself keep the sheet alive. If the
    // sheet is gone when the work starts, the export runs without progress.
    std::weak_ptr<app::NLAProgressSheet> weakSheet = sheet;
    const ExportFormat format = settings.format;
    sheet->begin(
        tr("Exporting"),
        QCoreApplication::translate("ExportDriver", "Exporting %n image(s)…", nullptr, int(targets->size())),
        qint64(targets->size()), [] { return true; },
        [targets, failures, withoutSolution, engine, weakSheet, format, copies, display]() -> Expected<bool> {
            const auto sheet = weakSheet.lock();
            const auto progress = sheet ? sheet->progress() : nullptr;
            std::int64_t done = 0;
            for (const ExportTarget& target : *targets) {
                if (progress && progress->isCancelled())
                    return std::unexpected(Error::cancelled());
                Expected<void> written;
                // `image` is declared in the condition of the second branch and stays in scope in
                // the last one, which is reached only when it holds a picture.
                if (copies) {
                    written = copyExportFile(target.source, target.path);
                } else if (auto image = renderedImage(engine, target.version, progress); !image || !*image) {
                    // A cancel during the render ends the whole run; any other error counts
                    // against this target only.
                    if (!image && image.error().code() == Error::userCancelled)
                        return std::unexpected(image.error());
                    written = std::unexpected(image ? Error::nightloom(Error::internalError, tr("No image."))
                                                    : image.error());
                } else {
                    ExportMetadata metadata = exportMetadata(target.version, target.stackType);
                    metadata.keepsPixelGrid = target.keepsPixelGrid;
                    QString leftOut;
                    written = writeExportImage(**image, format, target.path,
                                               {target.geometry, display, std::move(metadata), target.pick},
                                               &leftOut);
                    // Only files that were written are listed here, so a target appears in one of
                    // the two lists at most.
                    if (written && !leftOut.isEmpty())
                        withoutSolution->append(
                            QStringLiteral("%1: %2").arg(QFileInfo(target.path).fileName(), leftOut));
                }
                if (!written)
                    failures->append(QStringLiteral("%1: %2").arg(QFileInfo(target.path).fileName(),
                                                                  written.error().localizedDescription()));
                // Failed targets count as done too, so the bar reaches its total.
                if (progress)
                    progress->setCompletedUnitCount(++done);
            }
            // Failures of single files do not make the run fail; the final block finds them in the
            // lists.
            return true;
        },
        [failures, withoutSolution, window = QPointer<QWidget>(window), reveal = settings.revealWhenDone,
         destination = settings.destination, count = targets->size()](Expected<void> outcome) {
            // After a cancel nothing is opened or reported, not even failures gathered before it.
            if (!outcome && outcome.error().code() == Error::userCancelled)
                return;
            // The folder is opened when at least one target succeeded: with 5 targets, 4 failures
            // still open it and 5 do not.
            if (reveal && std::size_t(failures->size()) < count)
                QDesktopServices::openUrl(QUrl::fromLocalFile(destination));
            if (failures->isEmpty() && withoutSolution->isEmpty())
                return;
            // Failures come first. The heading for files without a solution is added only after
            // failures, since otherwise the box's main text already says it.
            QStringList lines = *failures;
            if (!withoutSolution->isEmpty()) {
                if (!lines.isEmpty())
                    lines << QString() << tr("Written without their plate solution:");
                lines << *withoutSolution;
            }
            // open() returns at once, so the box lives on the heap and deletes itself when closed.
            // If the window was destroyed during the export, the QPointer is null and the box has
            // no parent.
            auto* box = new QMessageBox(QMessageBox::Warning,
                                        failures->isEmpty()
                                            ? tr("Some images were exported without their plate solution.")
                                            : tr("Some images could not be exported."),
                                        lines.join(u'\n'), QMessageBox::Ok, window);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->setWindowModality(Qt::WindowModal);
            box->open();
        });
    return sheet;
}

} // namespace nl::exporting
