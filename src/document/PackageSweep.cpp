/*
 * Deletes package items that no stored record accounts for. The UUIDs of the store's concrete
 * entities are gathered first, then the scan in DocumentActions lists the unreferenced paths,
 * which are filtered by link and age and removed one by one. A store that cannot be read ends the
 * sweep before the package is touched, while an item that cannot be removed is logged and skipped.
 */
#include "document/PackageSweep.h"

#include "document/DocumentActions.h"
#include "foundation/system/NativeNames.h"
#include "platform/DeveloperLog.h"

#include <filesystem>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nl::document {

namespace {

// Every UUID any record of the store carries, whatever its entity.
Expected<QSet<QString>> everyStoredUUID(const std::shared_ptr<graph::Store>& store) {
    QSet<QString> uuids;
    for (const auto& entity : store->model()->entities()) {
        const int index = entity->attributeIndex(QStringLiteral("uuid"));
        // The index is negative for an entity without a "uuid" attribute and must not reach the
        // size_t casts below, where it would become a huge number.
        if (entity->isAbstract() || index < 0)
            continue;
        std::vector<std::shared_ptr<const graph::RowSnapshot>> rows;
        // One entity that cannot be read fails the whole collection, because a partial set would
        // make items still in use look unreferenced.
        if (auto ids = store->fetchIDs(entity.get(), false, true, nullptr, &rows); !ids)
            return fail(ids.error());
        for (const auto& row : rows)
            if (row && std::size_t(index) < row->attributes.size())
                if (QString uuid = row->attributes[std::size_t(index)].toString(); !uuid.isEmpty())
                    uuids.insert(std::move(uuid));
    }
    return uuids;
}

} // namespace

Expected<SweepResult> sweepUnreferencedItems(const QString& packagePath,
                                             const std::shared_ptr<graph::Store>& store,
                                             const QDateTime& notAfter) {
    auto stored = everyStoredUUID(store);
    if (!stored)
        return fail(stored.error());
    // Any record's UUID keeps an item, whichever folder it lies in.
    const actions::ReferencedUUIDs referenced{*stored, *stored, *stored};
    SweepResult result;
    const QDir package(packagePath);
    QSet<QString> parents;
    for (const QString& path : actions::unreferencedItems(packagePath, referenced)) {
        const QFileInfo item(path);
        // Something written since the library was opened belongs to work under way.
        if (item.isSymLink() || item.lastModified() > notAfter)
            continue;
        // With an error code, remove_all reports a failure instead of throwing, so the loop can go
        // on to the next item.
        std::error_code error;
        std::filesystem::remove_all(nativePath(path), error);
        if (error) {
            devlog::error(QStringLiteral("Error while removing the unreferenced item '%1': %2")
                              .arg(path, QString::fromStdString(error.message())));
            continue;
        }
        result.removed << package.relativeFilePath(path);
        // Items can share a parent, and its rmdir has to wait until the loop has removed them all.
        parents.insert(item.path());
    }
    // The two-letter folders that held only swept items.
    for (const QString& parent : parents)
        QDir().rmdir(parent);
    if (!result.removed.isEmpty())
        devlog::debug(devlog::Subsystem::Nightloom, "PackageSweep",
                      QStringLiteral("Removed %1 items of the library '%2' that no record named")
                          .arg(result.removed.size())
                          .arg(packagePath));
    return result;
}

} // namespace nl::document
