/*
 * Checks what the caller asks for and passes the image, the path and the sample depth to
 * fits::writeImage, which does the writing. openURL() must succeed first, because writeImage()
 * takes its target from the URL stored there.
 */
#include "image/fits/FITSWriterEngine.h"

#include "image/MOImage.h"
#include "image/engine/NLIEngineInterval.h"
#include "image/fits/FITSImageWriter.h"
#include "platform/DeveloperLog.h"

namespace nl {

Expected<void> FITSWriterEngine::openURL(const QUrl& url) {
    if (!url.isLocalFile()) {
        devlog::error(QStringLiteral("FITS writer not opened because the URL is no local file"));
        return fail(Error::cocoa(
            Error::fileWriteUnknown,
            QStringLiteral("\u201C%1\u201D is not a file on this computer.").arg(url.toString())));
    }
    // Stored only after the check, so a refused URL leaves an earlier target in place.
    m_url = url;
    return {};
}

Expected<void> FITSWriterEngine::writeImage(const std::shared_ptr<MOImage>& image,
                                            const std::shared_ptr<NLIImageMetadata>&) {
    NLIEngineInterval interval("FITSWriterEngine", "writeImage", m_url);
    if (!image || m_url.isEmpty()) {
        devlog::error(QStringLiteral("FITS image not written because there is no image or no target"));
        return fail(
            Error::cocoa(Error::fileWriteUnknown, QStringLiteral("There is no image or no file to write.")));
    }
    bool ok = false;
    const QVariant depthOption = options().value(nli_option::depth);
    // An absent option means 16 and leaves `ok` false, which is why the test below also asks for a
    // valid option. Any whole number passes here; judging its value is left to fits::writeImage.
    const int depth = depthOption.isValid() ? depthOption.toInt(&ok) : 16;
    if (depthOption.isValid() && !ok) {
        devlog::error(QStringLiteral("FITS image not written because the depth option is not a number"));
        return fail(
            Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The sample depth is not a number.")));
    }
    auto written = fits::writeImage(*image, m_url.toLocalFile(), depth);
    if (!written)
        return fail(written.error());
    interval.succeed();
    return {};
}

} // namespace nl
