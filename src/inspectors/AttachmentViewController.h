#pragma once

// The attachments pane (the inspector column's bottom pane of tag 14): the files attached to the
// selected folder and to the selected versions, with add, remove, Quick Look, open, Open With and
// reveal.
//
// - Rows: the folder's attachments; when there is no folder, or every selected version is among
//   the folder's versions, also each selected version's and its album's. Sorted by file name,
//   ignoring case and accents. A file whose bookmark no longer resolves stays listed, unnamed and
//   disabled. Columns: picture and name, the icon of a folder it is attached to, a badge for a
//   linked file.
// - Following the document: the folder follows every folder selection, even while hidden; rows
//   and buttons are refreshed on folder, version and lock changes while the pane is visible, and
//   the buttons when the selected row changes. Without folder and versions the placeholder shows
//   and every command is off.
// - Editing (add, remove) needs an unlocked library and an editable folder or all selected
//   versions editable. Adding goes through the attachment panel (AttachmentSheet.h); the Alt key
//   prefers the folder. Linking and removing a linked file are undo steps ("Attach File",
//   "Remove Attachment"); embedding is not, and removing an embedded file is asked first and
//   cannot be undone.
//
// Objects are kept as UUIDs and fetched again. Main thread only.

#include "app/Panes.h"
#include "app/QuickLook.h"
#include "widgets/OpenWith.h"

#include <memory>
#include <vector>

#include <QImage>
#include <QSet>
#include <QString>
#include <QUrl>

class QMenu;
class QStackedLayout;
class QToolButton;

namespace nl {
class MOAttachmentFile;
class NoSelection;
class TableView;
} // namespace nl

namespace nl::inspectors {

class AttachmentTableModel;

class AttachmentViewController : public app::DocumentPane, public app::PreviewItemSource {
    Q_OBJECT
public:
    explicit AttachmentViewController(const app::PaneContext& context, QObject* parent = nullptr);
    ~AttachmentViewController() override;

    // One row: what the table shows of an attachment file.
    struct Row {
        QString uuid;
        QUrl url; // empty when the bookmark does not resolve
        QString name;
        bool managed = false;
        QImage picture;
        QImage folderImage; // of one of the folders it is attached to; null for versions only
    };

    TableView* tableView() const { return m_table; }
    NoSelection* noSelection() const { return m_noSelection; }
    QToolButton* addButton() const { return m_add; }
    QToolButton* removeButton() const { return m_remove; }
    QToolButton* quickLookButton() const { return m_quickLook; }
    const std::vector<Row>& attachmentFiles() const { return m_rows; }
    std::shared_ptr<MOFolder> folder() const;
    VersionSet selectedVersions() const;
    // The selected row, else -1.
    int selectedRow() const;
    bool canEditAttachments() const;

    // app::PreviewItemSource: the selected row's file.
    QUrl previewItemURL() const override;

    // The rows, then the buttons.
    Q_INVOKABLE void reloadData();
    void reloadData(bool reloadRows);

    Q_INVOKABLE void addAttachment(QVariant sender);
    Q_INVOKABLE void removeAttachment(QVariant sender);
    Q_INVOKABLE void openAttachment(QVariant sender);
    // The Open With submenu's command: the selected file with the application.
    void openAttachmentWith(const openwith::DesktopApplication& application);
    Q_INVOKABLE void quickLookAttachment(QVariant sender);
    Q_INVOKABLE void showAttachmentInFinder(QVariant sender);
    // "openAttachmentWith" is enabled by filling the item's submenu (the item is a QAction).
    bool validateAction(const QByteArray& name, QObject* item) override;
    // The table's context menu: Open, Open With, Quick Look, Show in Folder, each validated.
    QMenu* makeContextMenu(QWidget* parent);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::vector<Row> sortedAttachmentFiles() const;
    std::shared_ptr<MOAttachmentFile> attachmentOfRow(int row) const;
    bool isShown() const;
    void selectionChanged();
    // Reloads once the undo manager has put the model back, and tells the panes of the change.
    void refreshAfterUndo();
    void postAttachmentsChanged();

    TableView* m_table = nullptr;
    AttachmentTableModel* m_model = nullptr;
    NoSelection* m_noSelection = nullptr;
    QStackedLayout* m_stack = nullptr;
    QToolButton* m_add = nullptr;
    QToolButton* m_remove = nullptr;
    QToolButton* m_quickLook = nullptr;
    QString m_folderUUID;
    std::vector<Row> m_rows;
};

} // namespace nl::inspectors
