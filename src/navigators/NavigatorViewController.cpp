#include "navigators/NavigatorViewController.h"

#include "app/Preferences.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "navigators/SizeKeepingDelegate.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"
#include "widgets/OutlineState.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace nl::navigators {

using document::Notification;
using document::NotificationCenter;
namespace n = document::notifications;

namespace {
const QString selectionKey = QStringLiteral("selection");
const QString selectionParentKey = QStringLiteral("selectionParent");
} // namespace

// ---- OutlineView ----

OutlineView::OutlineView(QWidget* parent) : QTreeView(parent) {
    setHeaderHidden(true);
    // Rows with a symbol grow with the icon size; the group rows above them (no symbol) do not,
    // so each row takes its own height.
    setUniformRowHeights(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    setFrameShape(QFrame::NoFrame);
    setIconSize(QSize(iconExtent(-1), iconExtent(-1)));
    // Every layout after a rebuild asks every shown row for its size.
    setItemDelegate(new SizeKeepingDelegate<QStyledItemDelegate>(this));
}

void OutlineView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTreeView::mousePressEvent(event);
}

int OutlineView::iconExtent(int rowSizeStyle) {
    switch (rowSizeStyle) {
    case 1:
        return 16;
    case 3:
        return 24;
    default:
        return 20;
    }
}

void OutlineView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange)
        m_rowIcons.clear();
    QTreeView::changeEvent(event);
}

QIcon OutlineView::rowIcon(const QImage& symbol) const {
    if (symbol.isNull())
        return {};
    const qint64 key = symbol.cacheKey();
    if (const auto found = m_rowIcons.constFind(key); found != m_rowIcons.constEnd())
        return *found;
    // Images made anew for each row (a symbol with a lock over it) never come again: a bound
    // keeps them from piling up.
    if (m_rowIcons.size() >= 256)
        m_rowIcons.clear();
    QIcon icon(QPixmap::fromImage(symbol));
    QImage selected = symbol.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&selected);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(selected.rect(), palette().color(QPalette::Active, QPalette::HighlightedText));
    painter.end();
    icon.addPixmap(QPixmap::fromImage(selected), QIcon::Selected);
    m_rowIcons.insert(key, icon);
    return icon;
}

void OutlineView::setRowSizeStyle(int style) {
    m_rowSizeStyle = style;
    const int extent = iconExtent(style);
    setIconSize(QSize(extent, extent));
}

// ---- NavigatorViewController ----

NavigatorViewController::NavigatorViewController(const app::PaneContext& context, QObject* parent)
    : DocumentPane(context, new QWidget, parent), m_document(context.document) {
    m_outline = new OutlineView(view());
    m_outline->setObjectName(QStringLiteral("outlineView"));
    m_model = new NavigatorModel(this);
    m_model->setParent(this);
    m_outline->setModel(m_model);
    auto* layout = new QVBoxLayout(view());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_outline);
    view()->installEventFilter(this);

    document::subscribe<document::events::DidChangeDocumentLock>(
        this, libraryDocument(), [this](const auto&) { didChangeDocumentLock(); });
    if (const app::Preferences* preferences = context.preferences)
        m_preferencesFollowed =
            connect(preferences, &app::Preferences::changed, this, [this](const QStringList& keys) {
                if (app::Preferences::contains(keys, app::Preference::SidebarIconSize))
                    applyRowSize();
            });
}

NavigatorViewController::~NavigatorViewController() {
    NotificationCenter::defaultCenter().removeObserver(this);
}

std::shared_ptr<graph::Context> NavigatorViewController::context() const {
    const auto document = libraryDocument();
    return document ? document->managedObjectContext() : nullptr;
}

std::shared_ptr<UndoManager> NavigatorViewController::undoManager() {
    const auto ctx = context();
    return ctx ? ctx->undoManager() : nullptr;
}

bool NavigatorViewController::isDocumentUnlocked() const {
    const auto document = libraryDocument();
    return document && !document->isLocked();
}

TreeNode* NavigatorViewController::findNodeWithUUID(const QString& uuid) const {
    TreeNode* root = rootNode();
    return root && !uuid.isEmpty() ? root->findNodeWithUUID(uuid) : nullptr;
}

void NavigatorViewController::selectNode(TreeNode* node, SelectionChange change) {
    std::vector<TreeNode*> ancestors;
    for (TreeNode* p = node->parent(); p && p->parent(); p = p->parent())
        ancestors.push_back(p);
    m_outline->setReloading(true);
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
        m_outline->setExpanded(m_model->indexOf(*it), true);
    m_outline->setReloading(change == SelectionChange::Quiet);
    const QModelIndex index = m_model->indexOf(node);
    m_outline->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                            QItemSelectionModel::Rows);
    m_outline->setReloading(false);
    m_outline->scrollTo(index);
}

bool NavigatorViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view() && event->type() == QEvent::Show && !m_initialized)
        viewWillAppear();
    return ViewController::eventFilter(watched, event);
}

void NavigatorViewController::viewWillAppear() {
    if (m_initialized)
        return;
    reloadData();
    m_initialized = true;
}

void NavigatorViewController::setRootNode(std::unique_ptr<TreeNode> root) {
    m_model->setRoot(std::move(root));
}

void NavigatorViewController::reloadData() {
    // The state of the tree as shown before the rebuild (nothing before the first one).
    const QVariantMap state = rootNode() ? outline::storeOutlineViewState(*m_outline) : QVariantMap();
    m_outline->setReloading(true);
    reloadNodes();
    if (!m_filterPredicate && m_prefilterState) {
        // The filter was just removed: back to the rows from before filtering, except that a row
        // chosen while filtering stays chosen.
        QVariantMap restored = *m_prefilterState;
        if (state.contains(selectionKey)) {
            restored.insert(selectionKey, state.value(selectionKey));
            // Its parent in the filtered list says nothing of its place in the tree.
            restored.remove(selectionParentKey);
        }
        outline::restoreOutlineViewState(*m_outline, restored);
        m_prefilterState.reset();
    } else {
        outline::restoreOutlineViewState(*m_outline, state);
    }
    m_outline->setReloading(false);
}

void NavigatorViewController::setFilterPredicate(graph::PredicatePtr predicate) {
    if (!m_filterPredicate && !m_prefilterState)
        m_prefilterState = rootNode() ? outline::storeOutlineViewState(*m_outline) : QVariantMap();
    m_filterPredicate = std::move(predicate);
    reloadData();
}

Qt::ItemFlags NavigatorViewController::flagsForNode(const TreeNode& node, int) const {
    if (node.isGroup())
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

void NavigatorViewController::removeObservers() {
    ViewController::removeObservers();
    NotificationCenter::defaultCenter().removeObserver(this);
    disconnect(m_preferencesFollowed);
    m_model->setRoot(nullptr);
}

void NavigatorViewController::userDefaultsDidChange() {
    QMetaObject::invokeMethod(
        this, [this] { applyRowSize(); }, Qt::QueuedConnection);
}

void NavigatorViewController::applyRowSize() {
    const int style =
        int(app::preferenceValue(preferences(), app::Preference::SidebarIconSize).toLongLong());
    if (style != m_outline->rowSizeStyle())
        m_outline->setRowSizeStyle(style);
}

void NavigatorViewController::didChangeDocumentLock() {
    reloadData();
}

} // namespace nl::navigators
