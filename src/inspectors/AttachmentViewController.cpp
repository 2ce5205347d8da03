#include "inspectors/AttachmentViewController.h"

#include "document/AlertPresenter.h"
#include "document/DocumentNotifications.h"
#include "document/FileViewer.h"
#include "document/LibraryDocument.h"
#include "inspectors/AttachmentSheet.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOAttachmentFile.h"
#include "model/MOFolder.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "platform/UndoManager.h"
#include "platform/graph/Context.h"
#include "widgets/FilePreview.h"
#include "widgets/SharedViews.h"

#include <algorithm>

#include <QAbstractTableModel>
#include <QApplication>
#include <QCollator>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QStackedLayout>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

namespace nl::inspectors {

namespace n = document::notifications;

namespace {

constexpr int kPictureSize = 32;

// The name a row sorts by: case folded, accents dropped.
QString attachmentSortKey(const QString& name) {
    const QString decomposed = name.normalized(QString::NormalizationForm_D);
    QString key;
    key.reserve(decomposed.size());
    for (const QChar c : decomposed)
        if (c.category() != QChar::Mark_NonSpacing)
            key.append(c);
    return key.toCaseFolded();
}

QImage linkBadge() {
    static const QImage badge = QIcon::fromTheme(QStringLiteral("emblem-symbolic-link"),
                                                 QApplication::style()->standardIcon(QStyle::SP_FileLinkIcon))
                                    .pixmap(16, 16)
                                    .toImage();
    return badge;
}

} // namespace

// The table's rows: the controller's, shown in three columns ("name", "folder", "nonManaged").
class AttachmentTableModel : public QAbstractTableModel {
public:
    explicit AttachmentTableModel(const std::vector<AttachmentViewController::Row>& rows, QObject* parent)
        : QAbstractTableModel(parent), m_rows(rows) {}
    void reset() {
        beginResetModel();
        endResetModel();
    }
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : int(m_rows.size());
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 3; }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= int(m_rows.size()))
            return {};
        const auto& row = m_rows[std::size_t(index.row())];
        switch (index.column()) {
        case 0:
            if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
                return row.name;
            if (role == Qt::DecorationRole && !row.picture.isNull())
                return row.picture;
            break;
        case 1:
            if (role == Qt::DecorationRole && !row.folderImage.isNull())
                return row.folderImage.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            break;
        case 2:
            if (role == Qt::DecorationRole && !row.managed)
                return linkBadge();
            if (role == Qt::ToolTipRole && !row.managed)
                return AttachmentViewController::tr("Linked");
            break;
        default:
            break;
        }
        return {};
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid() || index.row() >= int(m_rows.size()))
            return Qt::NoItemFlags;
        // An unresolved file can be selected (to remove it) but reads as disabled.
        Qt::ItemFlags flags = Qt::ItemIsSelectable;
        if (!m_rows[std::size_t(index.row())].url.isEmpty())
            flags |= Qt::ItemIsEnabled;
        return flags;
    }

private:
    const std::vector<AttachmentViewController::Row>& m_rows;
};

AttachmentViewController::AttachmentViewController(const app::PaneContext& context, QObject* parent)
    : DocumentPane(context, nullptr, parent) {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("attachmentsPane"));
    setView(view);

    m_table = new TableView(view);
    m_table->setObjectName(QStringLiteral("attachmentsTable"));
    m_model = new AttachmentTableModel(m_rows, this);
    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setShowGrid(false);
    m_table->setIconSize({kPictureSize, kPictureSize});
    m_table->horizontalHeader()->hide();
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(kPictureSize + 6);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    m_table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
    m_table->horizontalHeader()->resizeSection(1, 24);
    m_table->horizontalHeader()->resizeSection(2, 24);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    m_table->installEventFilter(this);
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        if (QMenu* menu = makeContextMenu(m_table))
            menu->popup(m_table->viewport()->mapToGlobal(at));
    });
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { selectionChanged(); });
    connect(m_table, &QAbstractItemView::doubleClicked, this, [this] { openAttachment({}); });

    m_noSelection = new NoSelection(view);
    m_noSelection->setObjectName(QStringLiteral("attachmentsNoSelection"));

    const auto button = [view](const QString& name, const QString& text, const QString& tip) {
        auto* made = new QToolButton(view);
        made->setObjectName(name);
        made->setText(text);
        made->setToolTip(tip);
        made->setAutoRaise(true);
        return made;
    };
    m_add = button(QStringLiteral("attachmentsAdd"), QStringLiteral("+"), tr("Attach File…"));
    m_remove = button(QStringLiteral("attachmentsRemove"), QStringLiteral("−"), tr("Remove Attachment"));
    m_quickLook = button(QStringLiteral("attachmentsQuickLook"), QString(), tr("Quick Look"));
    m_quickLook->setIcon(QIcon::fromTheme(QStringLiteral("document-preview"),
                                          view->style()->standardIcon(QStyle::SP_FileDialogContentsView)));
    connect(m_add, &QToolButton::clicked, this,
            [this] { addAttachment(QVariant::fromValue<QObject*>(m_add)); });
    connect(m_remove, &QToolButton::clicked, this,
            [this] { removeAttachment(QVariant::fromValue<QObject*>(m_remove)); });
    connect(m_quickLook, &QToolButton::clicked, this, [this] { quickLookAttachment({}); });

    m_stack = new QStackedLayout;
    m_stack->addWidget(m_table);
    m_stack->addWidget(m_noSelection);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(4, 0, 4, 2);
    buttons->addWidget(m_add);
    buttons->addWidget(m_remove);
    buttons->addStretch(1);
    buttons->addWidget(m_quickLook);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addLayout(m_stack, 1);
    layout->addLayout(buttons);
    m_stack->setCurrentWidget(m_noSelection);

    namespace events = document::events;
    subscribe<events::DidSelectFolder>([this](const events::DidSelectFolder& event) {
        const auto selected = document::lookUpFolder(libraryDocument(), event.uuid);
        m_folderUUID = selected ? selected->uuid() : QString();
        if (isShown())
            reloadData();
    });
    const auto reloadShown = [this] {
        if (isShown())
            reloadData();
    };
    subscribe<events::DidUpdateFolder>([reloadShown](const auto&) { reloadShown(); });
    subscribe<events::DidSelectVersions>([reloadShown](const auto&) { reloadShown(); });
    subscribe<events::DidUpdateVersions>([reloadShown](const auto&) { reloadShown(); });
    subscribe<events::DidChangeDocumentLock>([reloadShown](const auto&) { reloadShown(); });
    reloadData();
}

AttachmentViewController::~AttachmentViewController() = default;

// Placed in the column and neither it nor a container up to the window hidden.
bool AttachmentViewController::isShown() const {
    QWidget* root = view();
    return root && root->parentWidget() && root->isVisibleTo(root->window());
}

// ---- What is shown ----

std::shared_ptr<MOFolder> AttachmentViewController::folder() const {
    const auto document = libraryDocument();
    if (!document || m_folderUUID.isEmpty())
        return nullptr;
    auto found = MOFolder::folderWithUUID(m_folderUUID, document->managedObjectContext());
    return found && !objectops::wasDeleted(*found) ? found : nullptr;
}

VersionSet AttachmentViewController::selectedVersions() const {
    const auto document = libraryDocument();
    if (!document)
        return {};
    VersionSet versions;
    for (const auto& version : document->selectedVersions())
        if (version && !objectops::wasDeleted(*version))
            versions.insert(version);
    return versions;
}

bool AttachmentViewController::canEditAttachments() const {
    const auto document = libraryDocument();
    if (!document || document->isLocked())
        return false;
    if (const auto shown = folder(); shown && shown->isEditableFolder())
        return true;
    const VersionSet versions = selectedVersions();
    return !versions.empty() && MOVersion::triEditableVersions(versions) == 1;
}

std::vector<AttachmentViewController::Row> AttachmentViewController::sortedAttachmentFiles() const {
    std::vector<std::shared_ptr<MOAttachmentFile>> files;
    QSet<QString> seen;
    const auto add = [&](const std::vector<std::shared_ptr<MOAttachmentFile>>& more) {
        for (const auto& file : more)
            if (file && !seen.contains(file->uuid())) {
                seen.insert(file->uuid());
                files.push_back(file);
            }
    };
    const auto shown = folder();
    const VersionSet versions = selectedVersions();
    if (shown)
        add(shown->attachments());
    bool versionsInFolder = true;
    if (shown) {
        const auto folderVersions = shown->versions();
        for (const auto& version : versions)
            if (std::find(folderVersions.begin(), folderVersions.end(), version) == folderVersions.end()) {
                versionsInFolder = false;
                break;
            }
    }
    if (!shown || versionsInFolder)
        for (const auto& version : versions) {
            add(version->attachments());
            if (const auto album = version->album())
                add(album->attachments());
        }

    std::vector<Row> rows;
    rows.reserve(files.size());
    for (const auto& file : files) {
        Row row;
        row.uuid = file->uuid();
        row.managed = file->isManaged();
        row.url = file->resolveURL();
        if (!row.url.isEmpty()) {
            row.name = QFileInfo(row.url.toLocalFile()).fileName();
            row.picture =
                imageWithPreviewOfFileAtPath(row.url.toLocalFile(), {kPictureSize, kPictureSize}, true);
        }
        const auto owners = file->folders();
        if (!owners.empty() && owners.front())
            row.folderImage = owners.front()->image();
        rows.push_back(std::move(row));
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true);
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
        return collator.compare(attachmentSortKey(a.name), attachmentSortKey(b.name)) < 0;
    });
    return rows;
}

void AttachmentViewController::reloadData() {
    reloadData(true);
}

void AttachmentViewController::reloadData(bool reloadRows) {
    if (!folder() && selectedVersions().empty()) {
        m_stack->setCurrentWidget(m_noSelection);
        if (!m_rows.empty()) {
            m_rows.clear();
            m_model->reset();
        }
        m_add->setEnabled(false);
        m_remove->setEnabled(false);
        m_quickLook->setEnabled(false);
        return;
    }
    m_stack->setCurrentWidget(m_table);
    if (reloadRows) {
        // The selected file stays selected when it is still listed.
        const int before = selectedRow();
        const QString selected = before >= 0 ? m_rows[std::size_t(before)].uuid : QString();
        m_rows = sortedAttachmentFiles();
        m_model->reset();
        for (std::size_t i = 0; i < m_rows.size(); ++i)
            if (m_rows[i].uuid == selected)
                m_table->selectRow(int(i));
    }
    const bool editable = canEditAttachments();
    const bool hasSelection = selectedRow() >= 0;
    m_add->setEnabled(editable);
    m_remove->setEnabled(editable && hasSelection);
    m_quickLook->setEnabled(hasSelection);
}

void AttachmentViewController::selectionChanged() {
    if (!m_table->reloading())
        reloadData(false);
}

int AttachmentViewController::selectedRow() const {
    const auto rows = m_table->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return -1;
    const int row = rows.front().row();
    return row < int(m_rows.size()) ? row : -1;
}

std::shared_ptr<MOAttachmentFile> AttachmentViewController::attachmentOfRow(int row) const {
    const auto document = libraryDocument();
    if (!document || row < 0 || row >= int(m_rows.size()))
        return nullptr;
    const auto found = contextops::fetchObjectsForEntity<MOAttachmentFile>(
        document->managedObjectContext(), QStringLiteral("%K == %@"),
        {MOFile::Key::uuid.name(), m_rows[std::size_t(row)].uuid});
    return found.empty() || objectops::wasDeleted(*found.front()) ? nullptr : found.front();
}

QUrl AttachmentViewController::previewItemURL() const {
    const int row = selectedRow();
    return row >= 0 ? m_rows[std::size_t(row)].url : QUrl();
}

// ---- Adding and removing ----

void AttachmentViewController::postAttachmentsChanged() {
    if (const auto document = libraryDocument())
        document->post(document::events::WillUpdateVersions{document::versionUUIDs(selectedVersions()),
                                                            QStringList{document::propertyKeys::attachments}},
                       this);
}

void AttachmentViewController::refreshAfterUndo() {
    // The undo manager puts the model back after this call (its actions run newest first).
    dispatch::Queue::main()->async([self = QPointer<AttachmentViewController>(this)] {
        if (!self)
            return;
        self->reloadData();
        self->postAttachmentsChanged();
    });
}

void AttachmentViewController::addAttachment(QVariant sender) {
    const auto manager = undoManager();
    const auto registerAgain = [this, manager](const QVariant& step) {
        if (manager)
            manager->registerUndo(this, [self = QPointer<AttachmentViewController>(this), step] {
                if (self)
                    self->addAttachment(step);
            });
    };
    if (manager && (manager->isUndoing() || manager->isRedoing())) {
        registerAgain(sender);
        refreshAfterUndo();
        return;
    }
    const auto document = libraryDocument();
    const auto runner = service<browser::AttachmentSheetRunner>();
    if (!document || !runner || !canEditAttachments())
        return;
    const VersionSet selected = selectedVersions();
    browser::AttachmentRequest request{document, (QApplication::keyboardModifiers() & Qt::AltModifier) != 0,
                                       folder(), MOVersion::sortVersions(selected),
                                       libraryWindow() ? libraryWindow()->mainWindow() : view()};
    runner(request, [self = QPointer<AttachmentViewController>(this), registerAgain](bool embedded) {
        if (!self)
            return;
        self->reloadData();
        self->postAttachmentsChanged();
        if (embedded)
            return;
        registerAgain(QVariant());
        if (const auto manager = self->undoManager())
            manager->setActionName(tr("Attach File"));
    });
}

void AttachmentViewController::removeAttachment(QVariant sender) {
    const auto manager = undoManager();
    if (manager && (manager->isUndoing() || manager->isRedoing())) {
        manager->registerUndo(this, [self = QPointer<AttachmentViewController>(this), sender] {
            if (self)
                self->removeAttachment(sender);
        });
        refreshAfterUndo();
        return;
    }
    const auto document = libraryDocument();
    const auto file = attachmentOfRow(selectedRow());
    if (!document || !file || !canEditAttachments())
        return;
    const auto shown = folder();
    const VersionSet selected = selectedVersions();
    const std::vector<std::shared_ptr<MOVersion>> versions(selected.begin(), selected.end());

    if (!file->isManaged()) {
        if (manager) {
            manager->registerUndo(this, [self = QPointer<AttachmentViewController>(this), sender] {
                if (self)
                    self->removeAttachment(sender);
            });
            manager->setActionName(tr("Remove Attachment"));
        }
        file->removeAttachmentFromFolder(shown);
        file->removeAttachmentFromVersions(versions);
        reloadData();
        postAttachmentsChanged();
        return;
    }

    // An embedded file leaves the package for good: asked first, outside the undo history. With
    // nobody to ask, the file stays.
    if (!document->hasAlertPresenter())
        return;
    const int row = selectedRow();
    document::Alert alert;
    alert.messageText =
        tr("Are you sure you want to remove the managed attachment “%1”?").arg(m_rows[std::size_t(row)].name);
    alert.informativeText = tr("You can't undo this action.");
    alert.buttons = {tr("Remove Attachment"), tr("Cancel")};
    const QString fileUUID = file->uuid();
    const QString folderUUID = shown ? shown->uuid() : QString();
    const QSet<QString> versionUUIDs = MOVersion::uuidsFromVersions(selected);
    const auto presenter = document->alertPresenter();
    const auto remove = [self = QPointer<AttachmentViewController>(this), fileUUID, folderUUID,
                         versionUUIDs](document::AlertResponse response) {
        const auto document = self ? self->libraryDocument() : nullptr;
        if (!document || response.button != 0)
            return;
        const auto context = document->managedObjectContext();
        const auto found = contextops::fetchObjectsForEntity<MOAttachmentFile>(
            context, QStringLiteral("%K == %@"), {MOFile::Key::uuid.name(), fileUUID});
        if (found.empty() || objectops::wasDeleted(*found.front()))
            return;
        const auto attachment = found.front();
        const auto owner = folderUUID.isEmpty() ? nullptr : MOFolder::folderWithUUID(folderUUID, context);
        const VersionSet owners = MOVersion::versionsWithUUIDs(versionUUIDs, context);
        const std::vector<std::shared_ptr<MOVersion>> versions(owners.begin(), owners.end());
        contextops::disableUndoRegistrationUsingBlockAndWait(context, [&] {
            attachment->removeAttachmentFromFolder(owner);
            attachment->removeAttachmentFromVersions(versions);
        });
        self->reloadData();
    };
    presenter->present(alert, document->mainWindowController().get(), remove);
}

// ---- Opening ----

void AttachmentViewController::openAttachment(QVariant) {
    const QUrl url = previewItemURL();
    if (!url.isEmpty())
        QDesktopServices::openUrl(url);
}

void AttachmentViewController::openAttachmentWith(const openwith::DesktopApplication& application) {
    const QUrl url = previewItemURL();
    if (url.isEmpty())
        return;
    if (auto opened = openwith::openFiles(application, {url}); !opened)
        if (const auto document = libraryDocument())
            document->presentError(opened.error());
}

void AttachmentViewController::quickLookAttachment(QVariant) {
    if (previewItemURL().isEmpty())
        return;
    app::QuickLookPanel::shared()->quickLook(this);
}

void AttachmentViewController::showAttachmentInFinder(QVariant) {
    const QUrl url = previewItemURL();
    if (url.isEmpty() || document::fileviewer::showItemInFolder(url.toLocalFile()))
        return;
    // No file manager took it: say so, with the place to go to by hand.
    const auto document = libraryDocument();
    if (!document)
        return;
    document::Alert alert;
    alert.messageText = tr("The attachment “%1” cannot be shown in a file manager.").arg(url.fileName());
    alert.informativeText = tr("No file manager could be started. The file is at:\n%1").arg(url.toLocalFile());
    alert.buttons = {tr("OK")};
    document->alertPresenter()->present(alert, document->mainWindowController().get(),
                                        [](document::AlertResponse) {});
}

// ---- Commands ----

bool AttachmentViewController::validateAction(const QByteArray& name, QObject* item) {
    if (!folder() && selectedVersions().empty())
        return false;
    const bool hasRows = !m_rows.empty();
    const QUrl url = previewItemURL();
    if (name == "openAttachment")
        return hasRows && !url.isEmpty() &&
               openwith::defaultApplicationForMimeType(openwith::mimeTypeForFile(url)).has_value();
    if (name == "openAttachmentWith") {
        if (!hasRows || url.isEmpty())
            return false;
        auto* action = qobject_cast<QAction*>(item);
        if (!action)
            return true;
        QMenu* submenu = action->menu();
        if (!submenu) {
            submenu = new QMenu(qobject_cast<QWidget*>(action->parent()));
            action->setMenu(submenu);
        }
        return openwith::prepareOpenWithMenu(
            *submenu, {url},
            [self = QPointer<AttachmentViewController>(this)](const openwith::DesktopApplication& application,
                                                              const QList<QUrl>&) {
                if (self)
                    self->openAttachmentWith(application);
            });
    }
    if (name == "quickLookAttachment" || name == "showAttachmentInFinder")
        return hasRows;
    return false;
}

QMenu* AttachmentViewController::makeContextMenu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("attachmentsMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const auto add = [&](const QString& title, const QByteArray& action) {
        QAction* item = menu->addAction(title);
        item->setData(QString::fromLatin1(action));
        if (action != "openAttachmentWith")
            connect(item, &QAction::triggered, this,
                    [this, action] { performAction(this, action, QVariant()); });
        item->setEnabled(validateAction(action, item));
    };
    add(tr("Open"), "openAttachment");
    add(tr("Open With"), "openAttachmentWith");
    menu->addSeparator();
    add(tr("Quick Look"), "quickLookAttachment");
    add(tr("Show in Folder"), "showAttachmentInFinder");
    return menu;
}

bool AttachmentViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_table && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
        quickLookAttachment({});
        return true;
    }
    return DocumentPane::eventFilter(watched, event);
}

} // namespace nl::inspectors
