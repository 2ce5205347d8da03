/*
 * Reads FITS files in two ways: examineFile() gathers canvas size, colour space, black and white
 * levels and header cards without reading pixels, and readImage() builds an MOImage. Both open the
 * file through openFile() and pick the image with findImageHDU(). readImage() checks the declared
 * axes, the data present and the sample count before it allocates planes, then converts each
 * plane, binned or through readPlane(), and finally applies keywords and defaults.
 */
#include "image/fits/FITSImageReader.h"

#include "foundation/system/NativeNames.h"
#include "image/MOChannel.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "image/fits/FITSInput.h"
#include "image/fits/FITSKeywordTable.h"
#include "platform/DeveloperLog.h"

#include <QFileInfo>

namespace nl::fits {

namespace {

// Picks the most specific text there is: the given one, else the library's text for a nonzero
// status, else an empty string.
Error readError(int status, const QString& otherwise = QString()) {
    return Error::cocoa(Error::fileReadCorruptFile, !otherwise.isEmpty() ? otherwise
                                                    : status != 0        ? statusText(status)
                                                                         : QString());
}

QString frameTypeOfPath(const QString& path) {
    // A path that yields no known frame type counts as "Light", so the result is never missing.
    return fits_keyword_table::normalizeImageTypeString(path).value_or(QStringLiteral("Light"));
}

// Opens the file; the reason it was refused, if it was, in `refusal`.
FITSFile openFile(const QString& path, int& status, QString& refusal) {
    // A refusal before the library is reached fills `refusal` and makes the status nonzero. When
    // the library itself fails to open the file, `refusal` stays empty and readError() falls back
    // on the status text.
    FITSFile file = FITSFile::openReadOnly(path, status, &refusal);
    if (!file)
        devlog::error(QStringLiteral("Error while opening FITS file (%1)").arg(status));
    return file;
}

} // namespace

// A file without an image HDU is not an error here: the canvas fields keep their defaults and the
// keywords are still returned.
Expected<ImageSummary> examineFile(const QString& path) {
    ImageSummary summary;
    {
        // The inner scope closes the handle before the keywords are read from the same path.
        int status = 0;
        QString refusal;
        FITSFile file = openFile(path, status, refusal);
        if (!file)
            return fail(readError(status, refusal));
        const std::optional<ImageHDU> hdu = findImageHDU(file, path, status, &refusal);
        if (status != 0)
            return fail(readError(status, refusal));
        // An image with an axis of length zero holds no pixels: it declares an empty canvas, and
        // reading it fails with the reader's own error.
        if (hdu && hdu->width > 0 && hdu->height > 0 && hdu->planes > 0) {
            summary.canvasWidth = std::uint64_t(std::max<std::int64_t>(hdu->width, 0));
            summary.canvasHeight = std::uint64_t(std::max<std::int64_t>(hdu->height, 0));
            // The numbers are those of NLIColorSpaceRGB and NLIColorSpaceGray. Only three axes
            // with exactly three planes count as RGB; a cube of four planes gives 1.
            summary.colorSpace = hdu->naxis == 3 && hdu->planes == 3 ? 2 : 1;
        }
    }

    auto keywords = FITSKeyword::fitsKeywordsWithContentsOfURL(path);
    if (!keywords)
        return fail(keywords.error());
    for (const FITSKeyword& keyword : *keywords) {
        const bool isBlack = keyword.name() == QLatin1String("CBLACK");
        if (!isBlack && keyword.name() != QLatin1String("CWHITE"))
            continue;
        // With repeated cards the last one that has a numeric value wins; a card without one
        // leaves the earlier level in place.
        if (const std::optional<double> value = keyword.doubleValue())
            (isBlack ? summary.black : summary.white) = float(*value);
    }
    // The list is moved out, so this has to follow the loop that reads it.
    summary.keywords = std::move(*keywords);
    summary.imageType = frameTypeOfPath(path);
    return summary;
}

// A caller that already has the header cards passes them in `knownKeywords`, which spares reading
// them again; null means they are read from the path.
Expected<std::shared_ptr<MOImage>> readImage(const QString& path, const ReadLimits& limits,
                                             const QList<FITSKeyword>* knownKeywords) {
    Expected<QList<FITSKeyword>> keywords = knownKeywords ? Expected<QList<FITSKeyword>>(*knownKeywords)
                                                          : FITSKeyword::fitsKeywordsWithContentsOfURL(path);
    if (!keywords)
        return fail(keywords.error());
    // The presence of either card sets the flag, whatever its value. Only readPlane() receives it.
    bool isCFA = false;
    for (const FITSKeyword& keyword : *keywords)
        isCFA |= keyword.name() == QLatin1String("BAYERPAT") || keyword.name() == QLatin1String("DEBAYER");

    int status = 0;
    QString refusal;
    FITSFile file = openFile(path, status, refusal);
    if (!file)
        return fail(readError(status, refusal));
    const std::optional<ImageHDU> hdu = findImageHDU(file, path, status, &refusal);
    // The status is tested before `hdu`, so that a library failure is not reported as a file
    // without an image.
    if (status != 0)
        return fail(readError(status, refusal));
    if (!hdu) {
        devlog::error(QStringLiteral("No image of two or three axes in FITS file '%1'").arg(path));
        return fail(readError(0));
    }
    if (hdu->width <= 0 || hdu->height <= 0 || hdu->planes <= 0) {
        devlog::error(QStringLiteral("Empty image axes in FITS file '%1'").arg(path));
        return fail(readError(0, QStringLiteral("The FITS image has an axis of length zero.")));
    }
    // Checked against the bytes the library reads: for a compressed file, the inflated ones.
    if (!hasDataInFile(file, *hdu, std::int64_t(file.byteCount()))) {
        devlog::error(QStringLiteral("FITS file '%1' holds less data than its header declares").arg(path));
        return fail(readError(0, QStringLiteral("The FITS file is truncated: it holds less data than its "
                                                "header declares.")));
    }

    // Every sample the file would make, planes included, before anything is allocated.
    std::uint64_t samples = 0;
    // The casts rely on the axes being positive, as checked above. The products are tested for
    // overflow because a wrapped one could pass the limit: 2^32 by 2^32 wraps to 0.
    if (__builtin_mul_overflow(std::uint64_t(hdu->width), std::uint64_t(hdu->height), &samples) ||
        __builtin_mul_overflow(samples, std::uint64_t(hdu->planes), &samples) || samples > kMaximumSamples) {
        devlog::error(QStringLiteral("FITS file '%1' declares more samples than can be read").arg(path));
        return fail(Error::cocoa(Error::fileReadTooLarge,
                                 QStringLiteral("The FITS image is too large: %1 x %2 pixels in %3 planes, "
                                                "more than %4 samples.")
                                     .arg(hdu->width)
                                     .arg(hdu->height)
                                     .arg(hdu->planes)
                                     .arg(kMaximumSamples)));
    }
    // The size limits take precedence over binning: a factor above 1 skips the binned path
    // altogether.
    const std::int64_t factor = reductionFactor(hdu->width, hdu->height, hdu->planes, limits);
    MOImage::BufferList buffers;
    buffers.reserve(std::size_t(hdu->planes));
    // Binned while converting when asked and the data allows it; else every plane whole.
    // A gray plane binned from whole numbers comes with its census, for the caller that asked.
    std::shared_ptr<const BinnedSampleCensus> census;
    if (factor == 1 && limits.binning > 1) {
        for (std::int64_t plane = 1; plane <= hdu->planes; ++plane) {
            // Planes count from 1. The census is requested only for a single plane.
            auto buffer =
                readBinnedPlane(file, *hdu, plane, limits.binning, hdu->planes == 1 ? &census : nullptr);
            if (!buffer) {
                // All planes are binned or none: a plane that cannot be binned discards those
                // already made, since binned and whole planes differ in size.
                buffers.clear();
                break;
            }
            buffers.push_back(std::move(buffer));
        }
    }
    // Starts after the planes already held. Three binned planes make it start at 4 and do nothing;
    // an empty list makes it start at 1 and read them all.
    for (std::int64_t plane = std::int64_t(buffers.size()) + 1; plane <= hdu->planes; ++plane) {
        auto buffer = readPlane(file, *hdu, plane, factor, isCFA, status);
        // The status comes first because it carries the library's reason; a null buffer with
        // status 0 is reported as lack of memory.
        if (status != 0) {
            devlog::error(QStringLiteral("Error while reading plane %1 of FITS file '%2' (%3)")
                              .arg(plane)
                              .arg(path)
                              .arg(status));
            return fail(readError(status));
        }
        if (!buffer) {
            devlog::error(
                QStringLiteral("No pixel buffer for plane %1 of FITS file '%2'").arg(plane).arg(path));
            return fail(readError(0, QStringLiteral("The FITS image could not be held in memory.")));
        }
        buffers.push_back(std::move(buffer));
    }
    // Lets go of the handle and the file's bytes behind it before the image is built. A failure to
    // close is ignored, as the planes are already read.
    file.discard();

    // The plane count alone decides: one is gray, three are RGB, and any other number, such as 2
    // or 4, becomes a multi-gray image.
    std::shared_ptr<MOImage> image = buffers.size() == 1   ? MOImage::initGrayImage(buffers.front())
                                     : buffers.size() == 3 ? MOImage::initRGBImage(buffers)
                                                           : MOImage::initMultiGrayImage(buffers);
    // The census goes with the image only if it describes the very buffer in use. Should binning
    // have been given up after filling it, the buffer it refers to is not the one read whole.
    if (census && buffers.size() == 1 && census->buffer.lock() == buffers.front())
        image->activeLayer()->channels().front()->setUserInfoObject(
            QVariant::fromValue(census), QLatin1String(BinnedSampleCensus::kUserInfoKey));
    // The keywords go first: a merge keeps the first value given, so these only fill in what
    // the file does not say (CBLACK, CWHITE).
    updateImage(*image, *keywords, path);
    image->mergePropertyWithStandardPath(QStringLiteral("black"), 0.0);
    image->mergePropertyWithStandardPath(QStringLiteral("white"), 65535.0);
    // completeBaseName() drops only the last suffix, so "m31.fits.gz" passes "m31.fits" to
    // displayName().
    image->mergePropertyWithStandardPath(QStringLiteral("name"),
                                         displayName(QFileInfo(path).completeBaseName()));
    return image;
}

// Needs no open file: the frame type comes from the path and the rest from the given cards.
void updateImage(MOImage& image, const QList<FITSKeyword>& keywords, const QString& path) {
    image.setImageType(frameTypeOfPath(path));
    fits_keyword_table::applyFITSKeywords(image, keywords);
}

} // namespace nl::fits
