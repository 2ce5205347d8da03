#pragma once

// The proxy model through which the grid, list and strip let the browser decide about drags and
// drops of versions: it shows a VersionListModel unchanged and answers Qt's drag hooks through
// the browser (canDragVersions, writeVersions, validateDrop, acceptDrop in BrowserController.h),
// with the payload of VersionDragPayload.h. Drops land on an item: its version is the target.
//
// Main thread.

#include <memory>

#include <QIdentityProxyModel>
#include <QPointer>

namespace nl {
class MOVersion;
}

namespace nl::browser {

class BrowserController;
class VersionListModel;

class VersionDragModel : public QIdentityProxyModel {
    Q_OBJECT
public:
    VersionDragModel(BrowserController* browser, VersionListModel* source, QObject* parent = nullptr);

    std::shared_ptr<MOVersion> version(const QModelIndex& index) const;

    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QStringList mimeTypes() const override;
    // Null (no drag) when the browser refuses the versions.
    QMimeData* mimeData(const QModelIndexList& indexes) const override;
    Qt::DropActions supportedDragActions() const override;
    Qt::DropActions supportedDropActions() const override;
    // Drops on an item only: the item's version is the target.
    bool canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                         const QModelIndex& parent) const override;
    bool dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                      const QModelIndex& parent) override;

private:
    QPointer<BrowserController> m_browser;
    VersionListModel* m_source = nullptr;
};

} // namespace nl::browser
