#pragma once

// The versions the browser shows, in browser order, as a flat list model for the grid, strip and
// list views. Each row answers its version's UUID (outline::UuidRole), name, thumbnail and
// whether its render's progress indicator shows. A UUID → row table (made when first asked after
// rows changed, from the UUIDs the model keeps by row: a row's UUID is read once while it is
// shown, again only when its version is handed in as changed) finds a version's row, so a new
// thumbnail or a progress change of one version is one dataChanged of its row, never a rebuild; only setVersions resets the model. applyVersions goes
// from the shown list to another by removed, moved and inserted rows, so views keep their
// selection, scroll position and the rows that stay.
//
// Main thread.

#include <functional>
#include <memory>
#include <vector>

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QSet>

namespace nl {
class MOVersion;
}

namespace nl::browser {

class VersionListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        ProgressRole = Qt::UserRole + 1, // bool: the progress indicator shows
    };
    // The thumbnail of a version (null: none drawn).
    using ThumbnailProvider = std::function<QImage(const std::shared_ptr<MOVersion>& version)>;

    explicit VersionListModel(QObject* parent = nullptr);

    void setThumbnailProvider(ThumbnailProvider provider) { m_thumbnail = std::move(provider); }

    // Replaces every row (one model reset).
    void setVersions(std::vector<std::shared_ptr<MOVersion>> versions);
    // The same list as setVersions gives, reached by row removals (contiguous runs, last first), a
    // layout change when the rows that stay change their order, and row insertions (contiguous
    // runs, first first). The changed rows that stay get one dataChanged. No signal when nothing
    // differs.
    void applyVersions(std::vector<std::shared_ptr<MOVersion>> versions,
                       const std::vector<std::shared_ptr<MOVersion>>& changed = {});
    const std::vector<std::shared_ptr<MOVersion>>& versions() const { return m_versions; }
    std::shared_ptr<MOVersion> version(int row) const;
    // The row of the version with this UUID; -1 when not shown.
    int rowOfUuid(const QString& uuid) const;
    bool contains(const QString& uuid) const { return rowOfUuid(uuid) >= 0; }

    // The version's row changed (its thumbnail, name or badges): one dataChanged.
    void versionChanged(const QString& uuid);
    void setProgressShown(const QString& uuid, bool shown);
    bool isProgressShown(const QString& uuid) const { return m_progress.contains(uuid); }
    // The versions whose progress indicator shows, by UUID.
    const QSet<QString>& progressShown() const { return m_progress; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

private:
    // The UUID → row table, made on the first look-up after a change of rows.
    void buildRows() const;
    // The row's UUID, read once while the row's version stays shown.
    const QString& uuidAt(int row) const;

    std::vector<std::shared_ptr<MOVersion>> m_versions;
    mutable std::vector<QString> m_uuids; // by row; null until read
    mutable QHash<QString, int> m_rows;
    mutable bool m_rowsBuilt = false;
    QSet<QString> m_progress;
    ThumbnailProvider m_thumbnail;
};

} // namespace nl::browser
