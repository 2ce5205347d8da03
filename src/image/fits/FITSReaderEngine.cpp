/*
 * Turns engine calls into calls of the fits functions, which do the reading. Opening examines the
 * file and stores one metadata record; each later read takes its limits from the engine's options
 * and its keywords from that record, and goes back to the file for the pixels. Opening must come
 * first, because it sets the URL that reads use.
 */
#include "image/fits/FITSReaderEngine.h"

#include "image/MOImage.h"
#include "image/engine/NLIEngineInterval.h"
#include "image/fits/FITSImageReader.h"
#include "image/fits/FITSReaderImageMetadata.h"
#include "platform/DeveloperLog.h"

namespace nl {

namespace {

// A positive whole number of the options, or nothing.
std::optional<std::int64_t> positiveOption(const NLIOptions& options, const QString& key) {
    const QVariant value = options.value(key);
    bool ok = false;
    const qlonglong number = value.toLongLong(&ok);
    // Text that reads as a number counts too: "800" gives 800, while "abc", 0 and -5 give nothing,
    // so that limit stays off.
    if (!value.isValid() || !ok || number <= 0)
        return std::nullopt;
    return number;
}

} // namespace

Expected<void> FITSReaderEngine::openURL(const QUrl& url) {
    m_url = url;
    auto summary = fits::examineFile(url.toLocalFile());
    if (!summary)
        return fail(summary.error());
    auto record = std::make_shared<FITSReaderImageMetadata>();
    record->setCanvasWidth(summary->canvasWidth);
    record->setCanvasHeight(summary->canvasHeight);
    record->setColorSpace(summary->colorSpace);
    record->setBlack(summary->black);
    record->setWhite(summary->white);
    record->setImageType(summary->imageType);
    record->setFitsKeywords(summary->keywords);
    // Appended last, so a file that cannot be examined adds no record.
    appendImageMetadata(record);
    return {};
}

Expected<std::shared_ptr<MOImage>> FITSReaderEngine::readImageAtIndex(std::uint64_t index) {
    if (index >= numberOfImages()) {
        devlog::error(QStringLiteral("FITS image not read because the index is out of range"));
        return fail(Error::cocoa(Error::fileReadCorruptFile, QString()));
    }
    NLIEngineInterval interval("FITSReaderEngine", "readImageAtIndex", m_url);
    const NLIOptions options = this->options();
    fits::ReadLimits limits;
    limits.maxWidth = positiveOption(options, nli_option::maxWidth);
    limits.maxHeight = positiveOption(options, nli_option::maxHeight);
    // Falls back to 1, the factor that leaves both limits as given.
    limits.maxMonoFactor = positiveOption(options, nli_option::maxMonoFactor).value_or(1);
    limits.binning = positiveOption(options, nli_option::binning).value_or(1);
    // The keywords were read when the file was opened.
    const auto record = imageMetadataAtIndex(index);
    auto image = fits::readImage(m_url.toLocalFile(), limits, record ? &record->fitsKeywords() : nullptr);
    if (!image)
        return fail(image.error());
    interval.succeed();
    return image;
}

bool FITSReaderEngine::updateImage(MOImage& image, const std::optional<QList<FITSKeyword>>& keywords,
                                   const QUrl& url) {
    // An empty list is not the same as none: it still goes to fits::updateImage and gives true.
    if (!keywords)
        return false;
    fits::updateImage(image, *keywords, url.toLocalFile());
    return true;
}

} // namespace nl
