// Notes need the rich-text codec, which this build does not have yet: the manager answers that no
// note exists, and every read, write and copy fails without touching the package.

#include "model/NoteManager.h"

#include "platform/DeveloperLog.h"

namespace nl {

namespace {

Error unavailable(const QString& uuid) {
    return Error::cocoa(Error::featureUnsupported,
                        QStringLiteral("The note of “%1” cannot be kept in this build.").arg(uuid));
}

} // namespace

NoteManager::NoteManager(const std::shared_ptr<LibraryDocument>& document) : m_document(document) {}

QUrl NoteManager::noteURL(const QString&) const {
    return {};
}

bool NoteManager::hasNote(const QString&) const {
    return false;
}

Expected<AttributedString> NoteManager::readNote(const QString& uuid) const {
    devlog::error(QStringLiteral("Error while reading notes '%1': notes are not available").arg(uuid));
    return fail(unavailable(uuid));
}

Expected<void> NoteManager::writeNote(const AttributedString&, const QString& uuid) const {
    devlog::error(QStringLiteral("Error while writing notes '%1': notes are not available").arg(uuid));
    return fail(unavailable(uuid));
}

Expected<void> NoteManager::duplicateNote(const QString& sourceUUID, const QString& destinationUUID) const {
    devlog::error(QStringLiteral("Error while copying notes '%1' to '%2': notes are not available")
                      .arg(sourceUUID, destinationUUID));
    return fail(unavailable(destinationUUID));
}

} // namespace nl
