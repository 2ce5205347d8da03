#pragma once

// The common base of the sidebar's navigators: a view controller that owns a tree of library
// objects (TreeNode.h) shown in an OutlineView through a NavigatorModel.
//
// - reloadData() rebuilds the tree whole through the subclass's reloadNodes() and keeps the
//   expanded rows and the selected row by object UUID (outline::storeOutlineViewState and
//   restoreOutlineViewState); filtering keeps the state from before the first of a sequence of
//   filters and brings it back when the filter is removed (the row selected while filtering wins).
// - Rebuilds on DidChangeDocumentLockNotification of its own document; follows the user default
//   "SidebarIconSize" (-1 the default size, 1 small, 2 medium, 3 large), written to the outline
//   only when it changes.
// - The first appearance of the view builds the tree (viewWillAppear).
//
// Main thread only; the user-defaults observer may be called on any thread and hops to the main
// thread.

#include "app/Panes.h"
#include "model/MOObject.h"
#include "navigators/NavigatorModel.h"
#include "platform/graph/Predicate.h"

#include <memory>

#include <QHash>
#include <QIcon>
#include <QTreeView>

class QMimeData;

namespace nl {
}

namespace nl::document {
class LibraryDocument;
struct Notification;
} // namespace nl::document

namespace nl::app {}

namespace nl::navigators {

// The outline of every navigator; it tells whether a reload of its rows is under way.
class OutlineView : public QTreeView {
    Q_OBJECT
public:
    explicit OutlineView(QWidget* parent = nullptr);
    bool reloading() const { return m_reloading; }
    void setReloading(bool reloading) { m_reloading = reloading; }
    // A row's name is being edited in place.
    bool isEditing() const { return state() == EditingState; }
    // -1 the default, 1 small, 2 medium, 3 large: the icon size of the rows.
    int rowSizeStyle() const { return m_rowSizeStyle; }
    void setRowSizeStyle(int style);
    static int iconExtent(int rowSizeStyle);
    // A row's symbol: as drawn, and in the selected text colour on a selected row (where the
    // accent-coloured symbol would vanish into the selection). Made once per symbol image (the
    // rows ask for theirs at every layout and paint) until the palette changes.
    QIcon rowIcon(const QImage& symbol) const;

protected:
    // A right press opens the row's context menu and leaves the selection, and with it what the
    // browser shows, as it is.
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    bool m_reloading = false;
    int m_rowSizeStyle = -1;
    mutable QHash<qint64, QIcon> m_rowIcons; // by the symbol image's cache key
};

class NavigatorViewController : public app::DocumentPane {
    Q_OBJECT
public:
    explicit NavigatorViewController(const app::PaneContext& context, QObject* parent = nullptr);
    ~NavigatorViewController() override;

    bool isInitialized() const { return m_initialized; }
    OutlineView* outlineView() const { return m_outline; }
    NavigatorModel* model() const { return m_model; }
    // The tree; null before the first build and after removeObservers.
    TreeNode* rootNode() const { return m_model->root(); }

    const graph::PredicatePtr& filterPredicate() const { return m_filterPredicate; }
    // Sets the filter (null ends filtering) and reloads. Overrides call the base first.
    virtual void setFilterPredicate(graph::PredicatePtr predicate);
    const std::optional<QVariantMap>& prefilterOutlineViewState() const { return m_prefilterState; }

    // The first call builds the tree and sets initialized; later calls do nothing. The view's
    // first show calls it.
    virtual void viewWillAppear();
    // Rebuilds the tree keeping the outline state. Overrides call the base.
    virtual void reloadData();
    // The versions of this library a drag from the browser carries (none for another library's).
    VersionSet droppedVersions(const QMimeData* data) const;
    // Tells the window what the highlighted row stands for, as choosing it does: the sidebar
    // calls it when it switches to this navigator, so the browser shows what the row says.
    virtual void publishSelection() {}
    void removeObservers() override;

    // The row-size rule again (queued; the pane follows the preferences' changes itself).
    void userDefaultsDidChange();
    void didChangeDocumentLock();

    // ---- Asked by the model ----
    TreeNode* childOfNode(const TreeNode* node, int index) const { return node->child(index); }
    virtual int numberOfChildrenOfNode(const TreeNode* node) const { return node->childCount(); }
    // True when the node has children to show (through numberOfChildrenOfNode).
    virtual bool isNodeExpandable(const TreeNode* node) const { return numberOfChildrenOfNode(node) > 0; }
    virtual int columnCount() const { return 1; }
    virtual QVariant dataForNode(const TreeNode& node, int column, int role) const = 0;
    virtual Qt::ItemFlags flagsForNode(const TreeNode& node, int column) const;
    virtual bool setDataForNode(TreeNode&, int, const QVariant&) { return false; }
    // The flags of the space below the last row (a drop there targets the root).
    virtual Qt::ItemFlags flagsForRoot() const { return Qt::NoItemFlags; }
    // Dragging rows: the types the outline accepts, the data of a drag of the nodes (null: no
    // drag), and whether data dropped onto `target` (the root for the top level) is accepted.
    virtual QStringList dragTypes() const { return {}; }
    virtual QMimeData* dragDataForNodes(const std::vector<TreeNode*>&) { return nullptr; }
    virtual bool canDropData(const QMimeData*, TreeNode*) const { return false; }
    virtual bool dropData(const QMimeData*, TreeNode*) { return false; }

    std::shared_ptr<UndoManager> undoManager() override;

protected:
    // Builds a new tree, applying filterPredicate(), and hands it to setRootNode.
    virtual void reloadNodes() = 0;
    void setRootNode(std::unique_ptr<TreeNode> root);
    std::shared_ptr<document::LibraryDocument> libraryDocument() const { return m_document.lock(); }
    std::shared_ptr<graph::Context> context() const;
    // Whether the library's navigator rows may change it (the document is not locked).
    bool isDocumentUnlocked() const;
    // The node of the object with the UUID, or null (no tree, an empty UUID, no such row).
    TreeNode* findNodeWithUUID(const QString& uuid) const;
    // How selectNode's change of the selection reaches selectionDidChange-style handlers: as the
    // user's own choice, or quietly (the outline reads as reloading while the row is chosen).
    enum class SelectionChange { Announced, Quiet };
    // Expands the node's ancestors (quietly), makes it the only selected row and scrolls to it.
    void selectNode(TreeNode* node, SelectionChange change = SelectionChange::Announced);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyRowSize();

    std::weak_ptr<document::LibraryDocument> m_document;
    OutlineView* m_outline = nullptr;
    NavigatorModel* m_model = nullptr;
    graph::PredicatePtr m_filterPredicate;
    std::optional<QVariantMap> m_prefilterState;
    QMetaObject::Connection m_preferencesFollowed; // until removeObservers()
    bool m_initialized = false;
};

} // namespace nl::navigators
