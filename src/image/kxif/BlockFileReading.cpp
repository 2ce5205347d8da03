#include "image/kxif/BlockFileReading.h"

#include "image/engine/NLIEngineInterval.h"
#include "platform/DeveloperLog.h"

namespace nl::blockfile {

Expected<std::unique_ptr<QFile>> openForReading(const QUrl& url, const char* format) {
    const QString path = url.toLocalFile();
    auto file = std::make_unique<QFile>(path);
    if (path.isEmpty() || !file->open(QIODevice::ReadOnly)) {
        const QString reason = path.isEmpty() ? QStringLiteral("not a local file") : file->errorString();
        devlog::error(QStringLiteral("Error while opening %1 file '%2' for reading: %3")
                          .arg(QString::fromLatin1(format), url.toString(), reason));
        return fail(Error::cocoa(
            Error::fileReadCorruptFile,
            QStringLiteral("The file “%1” could not be opened: %2.").arg(url.fileName(), reason)));
    }
    return file;
}

Expected<headerxml::XmlDocument> parseHeader(const QByteArray& header, const char* format) {
    // Some writers count padding after the document in the header's length: zero bytes (or white
    // space) that would otherwise be taken for content after the root element.
    qsizetype length = header.size();
    while (length > 0) {
        const char c = header.at(length - 1);
        if (c != '\0' && c != ' ' && c != '\t' && c != '\r' && c != '\n')
            break;
        --length;
    }
    auto document = headerxml::XmlDocument::parse(QByteArrayView(header.constData(), length));
    if (!document)
        devlog::error(QStringLiteral("Error while parsing %1 header: %2")
                          .arg(QString::fromLatin1(format), document.error().localizedDescription()));
    return document;
}

Error imageReadError(const char* format, std::uint64_t index, const QUrl& url, NLIEngineInterval& interval,
                     const QString& detail) {
    const QString name = QString::fromLatin1(format);
    devlog::error((QStringLiteral("Error while reading image %1 from ") + name + QStringLiteral(" file: %2"))
                      .arg(index)
                      .arg(detail));
    interval.failWith(QStringLiteral("error: %1").arg(detail));
    return Error::cocoa(Error::fileReadCorruptFile,
                        (QStringLiteral("The ") + name + QStringLiteral(" file “%1” is damaged: %2."))
                            .arg(url.fileName(), detail));
}

} // namespace nl::blockfile
