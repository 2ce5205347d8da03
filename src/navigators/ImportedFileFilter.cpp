/*
 * Disables files in a file list that the library already holds. The constructor maps paths to
 * source folders; flags() and shouldEnablePath() both end in shouldEnableFile(), which looks up
 * the file's parent there and then its full path among that folder's master files. Once read, a
 * folder's set of paths is not refreshed.
 */
#include "ImportedFileFilter.h"

#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOSourceFolder.h"
#include "platform/graph/Context.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>

namespace nl::navigators {

ImportedFileFilterProxy::ImportedFileFilterProxy(const std::shared_ptr<graph::Context>& context,
                                                 QObject* parent)
    : QSortFilterProxyModel(parent), m_context(context) {
    // Without a context the map stays empty and no file is disabled.
    if (m_context)
        m_sourceFoldersByPath = MOSourceFolder::sourceFoldersDictionary(m_context);
}

Qt::ItemFlags ImportedFileFilterProxy::flags(const QModelIndex& index) const {
    Qt::ItemFlags result = QSortFilterProxyModel::flags(index);
    const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
    // Over any source model but a QFileSystemModel the inherited flags stand.
    if (!index.isValid() || !files)
        return result;
    // A row of the file list exists and knows whether it is a folder: the disk is not asked again
    // on every paint.
    const QModelIndex source = mapToSource(index);
    if (!files->isDir(source) && !shouldEnableFile(QFileInfo(files->filePath(source))))
        result &= ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    return result;
}

bool ImportedFileFilterProxy::shouldEnablePath(const QString& path) const {
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        return false;
    return info.isDir() || shouldEnableFile(info);
}

bool ImportedFileFilterProxy::shouldEnableFile(const QFileInfo& info) const {
    // Cleaned so that different spellings meet: "/a/x/../b/1.jpg" is looked up under "/a/b".
    const auto found = m_sourceFoldersByPath.find(QDir::cleanPath(info.absolutePath()));
    if (found == m_sourceFoldersByPath.end())
        return true;
    const MOSourceFolder* folder = found->second.get();
    auto fetched = m_masterPathsByFolder.find(folder);
    if (fetched == m_masterPathsByFolder.end()) {
        QSet<QString> paths;
        // Masters are model objects, so they are read inside the context's performAndWait when
        // there is one.
        auto read = [&] {
            for (const auto& master : found->second->masters()) {
                const auto file = master ? master->file() : nullptr;
                if (!file)
                    continue;
                const QUrl url = file->resolveURL();
                if (url.isLocalFile())
                    paths.insert(QDir::cleanPath(url.toLocalFile()));
            }
        };
        if (m_context)
            m_context->performAndWait(read);
        else
            read();
        // Stored even when empty, so a folder without local master files is not read again.
        fetched = m_masterPathsByFolder.emplace(folder, std::move(paths)).first;
    }
    return !fetched->second.contains(QDir::cleanPath(info.absoluteFilePath()));
}

} // namespace nl::navigators
