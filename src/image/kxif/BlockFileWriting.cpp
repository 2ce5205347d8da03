#include "image/kxif/BlockFileWriting.h"

#include "platform/DeveloperLog.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>

#include <QSaveFile>

namespace nl::blockfile {

namespace {

QString locationValue(const QString& token, std::uint64_t size) {
    return token + u':' + QString::number(size);
}

} // namespace

Expected<QByteArray> layoutAttachments(const headerxml::XmlDocument& document,
                                       const std::vector<std::shared_ptr<OutputBlock>>& blocks) {
    auto first = document.serialize();
    if (!first)
        return fail(first.error());
    QByteArray header = std::move(*first);
    // Each round can only add digits to positions, so the length settles quickly; the bound
    // only guards against a serialiser that changed its mind.
    for (int round = 0; round < 64; ++round) {
        std::uint64_t position = FileSignature::size + std::uint64_t(header.size());
        for (const auto& block : blocks) {
            const QString token = QStringLiteral("attachment:") + QString::number(position);
            if (const auto element = block->element())
                element->setAttribute(QStringLiteral("location"), locationValue(token, block->size()));
            block->setAttachmentToken(token);
            position += block->size();
        }
        auto serialized = document.serialize();
        if (!serialized)
            return fail(serialized.error());
        QByteArray next = std::move(*serialized);
        const bool settled = next.size() == header.size();
        header = std::move(next);
        if (settled) {
            if (std::uint64_t(header.size()) > std::numeric_limits<std::uint32_t>::max())
                return fail(Error::cocoa(
                    Error::fileWriteUnknown,
                    QStringLiteral("The file header is too large (%1 bytes).").arg(header.size())));
            return header;
        }
    }
    return fail(
        Error::cocoa(Error::fileWriteUnknown, QStringLiteral("The attachment positions did not settle.")));
}

Expected<void> writeFile(const QString& path, const char* format, const QByteArray& signature,
                         const QByteArray& header, const std::vector<std::shared_ptr<OutputBlock>>& blocks) {
    const QString name = QString::fromLatin1(format);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        const QString reason = file.errorString();
        devlog::error(QStringLiteral("Error while creating %1 file '%2': %3").arg(name, path, reason));
        return fail(Error::cocoa(
            Error::fileWriteUnknown,
            QStringLiteral("The %1 file “%2” could not be created: %3.").arg(name, path, reason)));
    }
    bool ok = file.write(signature) == signature.size() && file.write(header) == header.size();
    // The file is synced to the disk before it takes the old one's place (commit). Each stretch of
    // kWritebackStretch bytes is handed to the disk as soon as it is written (a request to start
    // writing it back, not a wait), so that the disk writes while the rest is copied and the final
    // sync finds less left (for a 180 MB file on a busy machine, 0.12-0.24 s before, mostly
    // 0.01-0.12 s after).
    constexpr qint64 kWritebackStretch = qint64{16} << 20;
    qint64 handedOver = 0;
    const auto handOver = [&] {
        if (file.pos() - handedOver < kWritebackStretch || !file.flush())
            return;
        (void)::sync_file_range(file.handle(), handedOver, file.pos() - handedOver, SYNC_FILE_RANGE_WRITE);
        handedOver = file.pos();
    };
    for (const auto& block : blocks) {
        if (!ok)
            break;
        ok = block->write(file, handOver);
    }
    // Flushing here, not in commit(), keeps the system's reason (a full disk) in errorString().
    ok = ok && file.flush();
    const int systemError = errno;
    if (!ok || !file.commit()) {
        // Qt does not always keep the system's reason for a failed write.
        QString reason = file.errorString();
        if (file.error() == QFileDevice::NoError || reason == QLatin1String("Unknown error"))
            reason =
                systemError ? qt_error_string(systemError) : QStringLiteral("the data could not be written");
        file.cancelWriting();
        devlog::error(QStringLiteral("Error while writing %1 file '%2': %3").arg(name, path, reason));
        return fail(Error::cocoa(
            Error::fileWriteUnknown,
            QStringLiteral("The %1 file “%2” could not be written: %3.").arg(name, path, reason)));
    }
    return {};
}

Expected<void> writeDocument(const QString& path, const char* format, FileSignature signature,
                             const headerxml::XmlDocument& document,
                             const std::vector<std::shared_ptr<OutputBlock>>& blocks) {
    auto header = layoutAttachments(document, blocks);
    if (!header) {
        devlog::error(QStringLiteral("%1 file not written because its header cannot be made: %2")
                          .arg(QString::fromLatin1(format), header.error().localizedDescription()));
        return fail(header.error());
    }
    signature.setHeaderLength(std::uint32_t(header->size()));
    return writeFile(path, format, signature.data(), *header, blocks);
}

} // namespace nl::blockfile
