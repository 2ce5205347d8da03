#pragma once

// The import panel's filter: every image the library has already imported from the folder that
// holds it is shown disabled, so that it is not chosen twice. Set it on a non-native QFileDialog
// (`QFileDialog::setProxyModel`) when the panel opens and drop it when the panel closes: the
// source folders are taken once when the filter is made, and each folder's masters are read the
// first time the panel shows a file of that folder. Main thread only (the main context's).

#include <map>
#include <memory>

#include <QFileInfo>
#include <QSet>
#include <QSortFilterProxyModel>

namespace nl {
class MOSourceFolder;
namespace graph {
class Context;
}
} // namespace nl

namespace nl::navigators {

class ImportedFileFilterProxy : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit ImportedFileFilterProxy(const std::shared_ptr<graph::Context>& context,
                                     QObject* parent = nullptr);

    // A folder is always enabled; a file is neither enabled nor selectable when its immediate
    // parent folder is a source folder of the library and one of that folder's masters has its
    // file at the same path, or when its kind cannot be determined.
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    // Whether the file or folder at the absolute path may be chosen (the rule of flags()).
    bool shouldEnablePath(const QString& path) const;

private:
    // A file known to exist and to be no folder.
    bool shouldEnableFile(const QFileInfo& info) const;
    std::shared_ptr<graph::Context> m_context;
    std::map<QString, std::shared_ptr<MOSourceFolder>> m_sourceFoldersByPath;
    // The resolved paths of each source folder's master files, read the first time a file of
    // that folder is asked about; only grows while the filter lives. Kept per folder so that the
    // answer for a file never depends on which folders the panel showed before.
    mutable std::map<const MOSourceFolder*, QSet<QString>> m_masterPathsByFolder;
};

} // namespace nl::navigators
