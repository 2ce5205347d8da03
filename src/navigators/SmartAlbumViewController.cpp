#include "navigators/SmartAlbumViewController.h"

#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "model/MOSmartAlbum.h"
#include "navigators/CriteriaEditor.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace nl::navigators {

namespace events = nl::document::events;

using document::Notification;
using document::NotificationCenter;
namespace n = document::notifications;

namespace {
constexpr int maximumVisibleRows = 10;
}

SmartAlbumViewController::SmartAlbumViewController(const app::PaneContext& context, QObject* parent)
    : SmartAlbumPane(context, new QWidget, parent), m_document(context.document),
      m_normalize(catalogNameNormalizer()) {
    setObjectName(QStringLiteral("SmartAlbumViewController"));
    view()->setObjectName(QStringLiteral("smartAlbumView"));
    buildView();
    view()->installEventFilter(this);
    subscribe<document::events::DidSelectFolder>([this](const document::events::DidSelectFolder& event) {
        didSelectFolder(document::lookUpFolder(libraryDocument(), event.uuid));
    });
}

void SmartAlbumViewController::setNameNormalizer(NameNormalizer normalize) {
    m_normalize = std::move(normalize);
    m_editor->setNameNormalizer(m_normalize);
}

SmartAlbumViewController::~SmartAlbumViewController() {
    NotificationCenter::defaultCenter().removeObserver(this);
}

void SmartAlbumViewController::buildView() {
    QWidget* root = view();
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(2);
    auto* bar = new QHBoxLayout;
    m_all = new QToolButton(root);
    m_all->setObjectName(QStringLiteral("allContextButton"));
    m_all->setText(tr("All Images"));
    m_all->setCheckable(true);
    m_here = new QToolButton(root);
    m_here->setObjectName(QStringLiteral("hereContextButton"));
    m_here->setCheckable(true);
    m_title = new QLabel(root);
    m_title->setObjectName(QStringLiteral("titleLabel"));
    m_addCriteria = new QToolButton(root);
    m_addCriteria->setObjectName(QStringLiteral("addCriteriaButton"));
    m_addCriteria->setText(tr("Add Criteria"));
    m_addCriteria->setCheckable(true);
    m_save = new QPushButton(tr("Save"), root);
    m_save->setObjectName(QStringLiteral("saveButton"));
    bar->addWidget(new QLabel(tr("Search:"), root));
    bar->addWidget(m_all);
    bar->addWidget(m_here);
    bar->addStretch(1);
    bar->addWidget(m_title);
    bar->addStretch(1);
    bar->addWidget(m_addCriteria);
    bar->addWidget(m_save);
    layout->addLayout(bar);

    m_editor = new CriteriaEditor;
    m_editor->setNameNormalizer(m_normalize);
    m_rowsArea = new QScrollArea(root);
    m_rowsArea->setObjectName(QStringLiteral("predicateEditorScrollView"));
    m_rowsArea->setWidgetResizable(true);
    m_rowsArea->setFrameShape(QFrame::NoFrame);
    m_rowsArea->setWidget(m_editor);
    m_rowsArea->setFixedHeight(0);
    layout->addWidget(m_rowsArea);
    m_all->setChecked(true);

    m_typingPause = new QTimer(this);
    m_typingPause->setSingleShot(true);
    m_typingPause->setInterval(typingPauseMilliseconds);
    connect(m_typingPause, &QTimer::timeout, this, [this] { editPredicate({}); });

    const auto sender = [](QObject* object) { return QVariant::fromValue(object); };
    connect(m_all, &QToolButton::clicked, this, [this, sender] { changeContext(sender(m_all)); });
    connect(m_here, &QToolButton::clicked, this, [this, sender] { changeContext(sender(m_here)); });
    connect(m_addCriteria, &QToolButton::clicked, this,
            [this, sender] { addCriteria(sender(m_addCriteria)); });
    connect(m_save, &QPushButton::clicked, this, [this, sender] { save(sender(m_save)); });
    connect(m_editor, &CriteriaEditor::rowsDidChange, this, [this] { rowsDidChange(); });
    connect(m_editor, &CriteriaEditor::criteriaChanged, this, [this] {
        m_typingPause->stop();
        editPredicate({});
    });
    connect(m_editor, &CriteriaEditor::criteriaTextEdited, m_typingPause, qOverload<>(&QTimer::start));
    connect(m_editor, &CriteriaEditor::criteriaReturnPressed, this, [this] {
        m_typingPause->stop();
        editPredicate({});
    });
    rowsDidChange();
}

int SmartAlbumViewController::predicateEditorHeight() const {
    return m_editor->rowHeight() * std::min(m_editor->numberOfRows(), maximumVisibleRows);
}

bool SmartAlbumViewController::isTypingPausePending() const {
    return m_typingPause->isActive();
}

void SmartAlbumViewController::rowsDidChange() {
    const int rows = m_editor->numberOfRows();
    // The header of all/any shows with the rows.
    const int header = rows > 0 ? m_editor->layout()->itemAt(0)->sizeHint().height() + 4 : 0;
    m_rowsArea->setFixedHeight(rows > 0 ? predicateEditorHeight() + header : 0);
}

// ---- Modes ----

void SmartAlbumViewController::setSmartAlbum(const std::shared_ptr<MOSmartAlbum>& album) {
    const auto document = libraryDocument();
    const bool locked = !document || document->isLocked();
    app::LibraryWindow* window = libraryWindow();
    const auto selected = window ? window->selectedFolder() : nullptr;
    if (album) {
        m_title->setText(album->name());
        m_editor->setObjectValue(album->editorPredicate());
        m_save->setEnabled(album->isEditableFolder() && !locked);
        m_addCriteria->setChecked(true);
        if (!album->editorPredicate())
            m_editor->addRow();
        m_all->setChecked(true);
        m_here->setChecked(false);
        m_here->setText(selected ? selected->name() : QString());
        m_here->hide();
    } else {
        const bool offerHere = selected && selected->folderType() != 2;
        m_title->clear();
        m_save->setEnabled(!locked);
        m_addCriteria->setChecked(false);
        m_all->setChecked(!offerHere);
        m_here->setChecked(offerHere);
        m_here->setVisible(offerHere);
        m_here->setText(selected ? QStringLiteral("“%1”").arg(selected->name()) : tr("“All Images”"));
    }
    m_smartAlbum = album;
}

bool SmartAlbumViewController::isEditingCriteria() const {
    return isShown() && (m_smartAlbum || (m_addCriteria->isChecked() && m_editor->numberOfRows() > 0));
}

graph::PredicatePtr SmartAlbumViewController::predicate() const {
    const app::LibraryWindow* window = libraryWindow();
    const QLineEdit* field = window ? window->searchField() : nullptr;
    const graph::PredicatePtr editor = m_editor->objectValue();
    const graph::PredicatePtr search =
        field ? searchPredicate(field->text(), window->searchFilter(), m_normalize) : nullptr;
    if (!search)
        return editor;
    return editor ? graph::Predicate::andPredicate({search, editor}) : search;
}

std::shared_ptr<MOFolder> SmartAlbumViewController::contextFolder() const {
    if (m_all->isChecked())
        return nullptr;
    const app::LibraryWindow* window = libraryWindow();
    auto folder = window ? window->selectedFolder() : nullptr;
    return folder && folder->folderType() != 2 ? folder : nullptr;
}

// ---- Posting ----

bool SmartAlbumViewController::isShown() const {
    // Neither hidden nor inside a hidden view (up to the window, which may not be shown yet).
    for (const QWidget* widget = view(); widget && !widget->isWindow(); widget = widget->parentWidget())
        if (widget->isHidden())
            return false;
    return view() != nullptr;
}

void SmartAlbumViewController::postPredicate() {
    if (const auto document = libraryDocument())
        document->post(document::events::DidUpdatePredicate{document::uuidOf(contextFolder()), predicate()},
                       this);
}

void SmartAlbumViewController::editPredicate(QVariant) {
    if (isShown())
        postPredicate();
}

void SmartAlbumViewController::searchImages(QVariant sender) {
    m_typingPause->stop();
    editPredicate(sender);
}

void SmartAlbumViewController::changeContext(QVariant sender) {
    const bool all = sender.value<QObject*>() == m_all;
    m_all->setChecked(all);
    m_here->setChecked(!all);
    postPredicate();
}

void SmartAlbumViewController::addCriteria(QVariant) {
    if (m_addCriteria->isChecked())
        m_editor->addRow();
    else
        reset();
}

void SmartAlbumViewController::reset() {
    m_typingPause->stop();
    m_editor->setObjectValue(nullptr);
    m_addCriteria->setChecked(false);
    const auto document = libraryDocument();
    if (!document)
        return;
    if (const auto p = predicate()) {
        document->post(document::events::DidUpdatePredicate{document::uuidOf(contextFolder()), p}, this);
        return;
    }
    app::LibraryWindow* window = libraryWindow();
    const auto folder = window ? window->selectedFolder() : nullptr;
    document->post(events::DidSelectFolder{folder ? folder->uuid() : QString()}, this);
}

void SmartAlbumViewController::save(QVariant) {
    m_typingPause->stop();
    const auto p = predicate();
    if (m_smartAlbum) {
        if (p)
            m_smartAlbum->setEditorPredicate(p);
        if (const auto document = libraryDocument())
            document->post(events::DidUpdateFolder{nl::document::folderUUID(m_smartAlbum)}, this);
    } else if (app::LibraryWindow* window = libraryWindow()) {
        window->sendAction("newSmartAlbum", QVariant::fromValue(p));
    }
    hidePane();
    clearSearchField();
}

void SmartAlbumViewController::newSmartImageSearch(QVariant) {
    m_editor->setObjectValue(nullptr);
    m_editor->addRow();
    if (app::LibraryWindow* window = libraryWindow())
        if (app::GalleryPane* gallery = window->galleryViewController())
            gallery->showSmartAlbum();
    m_addCriteria->setChecked(true);
}

void SmartAlbumViewController::gotoSearchField(QVariant) {
    if (app::LibraryWindow* window = libraryWindow())
        if (QLineEdit* field = window->searchField())
            field->setFocus(Qt::ShortcutFocusReason);
}

void SmartAlbumViewController::hidePane() {
    if (app::LibraryWindow* window = libraryWindow())
        if (app::GalleryPane* gallery = window->galleryViewController())
            gallery->hideSmartAlbum();
    setSmartAlbum(nullptr);
}

void SmartAlbumViewController::clearSearchField() {
    if (app::LibraryWindow* window = libraryWindow())
        if (QLineEdit* field = window->searchField(); field && !field->text().isEmpty())
            field->clear();
}

void SmartAlbumViewController::didSelectFolder(const std::shared_ptr<MOFolder>& folder) {
    const auto smart = std::dynamic_pointer_cast<MOSmartAlbum>(folder);
    if (smart && smart->folderType() == 2 && smart->folderSubtype() == 0 && !smart->predicate()) {
        setSmartAlbum(smart);
        if (app::LibraryWindow* window = libraryWindow())
            if (app::GalleryPane* gallery = window->galleryViewController())
                gallery->showSmartAlbum();
        return;
    }
    if (m_smartAlbum || isShown()) {
        hidePane();
        clearSearchField();
    }
}

bool SmartAlbumViewController::eventFilter(QObject* watched, QEvent* event) {
    // Every showing of the pane for a search, and every hiding, loads the controls for searching
    // (the search's context follows the window's folder).
    if (watched == view() && ((event->type() == QEvent::HideToParent && m_smartAlbum) ||
                              (event->type() == QEvent::ShowToParent && !m_smartAlbum)))
        setSmartAlbum(nullptr);
    return SmartAlbumPane::eventFilter(watched, event);
}

void SmartAlbumViewController::removeObservers() {
    SmartAlbumPane::removeObservers();
    NotificationCenter::defaultCenter().removeObserver(this);
    m_typingPause->stop();
}

} // namespace nl::navigators
