#include "inspectors/FolderInspectorViewController.h"

#include "attributes/owners/OverviewAttributes.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "foundation/text/AttributedString.h"
#include "inspectors/InspectorHeader.h"
#include "model/MOFolder.h"
#include "model/NoteManager.h"
#include "model/ShellServices.h"
#include "platform/DeveloperLog.h"
#include "widgets/WindowController.h"

#include <QHBoxLayout>
#include <QPixmap>

namespace nl::inspectors {

namespace events = nl::document::events;

namespace n = document::notifications;

FolderInspectorViewController::FolderInspectorViewController(const app::PaneContext& context,
                                                                 QObject* parent)
    : BaseInspectorViewController(context, parent) {
    setObjectName(QStringLiteral("FolderInspectorViewController"));
    const header::Row row =
        header::makeRow(headerLayout(), QStringLiteral("folderHeader"), QStringLiteral("folderType"), 32,
                        QStringLiteral("folderName"), tr("Lock or unlock the folder"));
    m_icon = row.picture;
    m_name = row.name;
    m_state = row.state;
    m_lock = row.lock;
    connect(m_lock, &QToolButton::clicked, this, [this] {
        // The navigator's command locks or unlocks the selected folder as one step; the button
        // then shows the model again (also when nobody took the command).
        if (auto* window = windowController())
            window->sendAction("toggleFolderLock", QVariant());
        reloadData();
    });
    connect(m_name, &QLineEdit::editingFinished, this, [this] {
        if (m_name->isModified())
            nameEdited();
    });

    m_tags = new TagsAttributesDataSource(TagsAttributesDataSource::TagKind::Folder, this);
    m_notes = new NotesAttributesDataSource(this);
    setDataSources({m_tags, m_notes});
    loadSections();
    document::subscribe<document::events::DidSelectFolder>(this, std::weak_ptr(libraryDocument()),
                                                           [this](const auto&) { reloadData(); });
}

QVariantMap FolderInspectorViewController::dictionary() {
    const auto document = libraryDocument();
    return owners::folderDictionary(folder(), document ? document->noteManager().get() : nullptr);
}

bool FolderInspectorViewController::showsSections() const {
    return m_sections;
}

void FolderInspectorViewController::reload() {
    const auto shown = folder();
    const auto document = libraryDocument();
    const bool libraryLocked = !document || document->isLocked();
    m_name->clear();
    bool editable = false;
    if (shown) {
        m_icon->setPixmap(QPixmap::fromImage(shown->image())
                              .scaled(m_icon->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        m_name->setPlaceholderText(tr("Untitled %1").arg(shown->folderTypeName()));
        if (!shown->name().isNull())
            m_name->setText(shown->name());
        m_name->setCursorPosition(0); // a long name shows its beginning
        const int state = shown->folderState();
        header::showState(m_state, state & 4 ? 4 : state & 8 ? 8 : state & 16 ? 16 : 0);
        editable = shown->isEditableFolder() && !libraryLocked;
        m_lock->setChecked(shown->isLockedOrHasLockedAncestor());
        m_lock->setEnabled(!shown->hasLockedAncestor() && !libraryLocked);
    } else {
        m_icon->clear();
        m_name->setPlaceholderText(tr("No Selection"));
        m_lock->setChecked(false);
        m_lock->setEnabled(false);
    }
    m_name->setReadOnly(!editable);
    m_name->setEnabled(editable);
    m_name->setModified(false);

    m_tags->setManagedObjectContext(document ? document->managedObjectContext() : nullptr);
    const QVariantMap d = dictionary();
    for (auto* source : dataSources())
        fill(source, d);
    m_sections = !d.isEmpty();
    setNoSelectionShown(!shown);
    for (auto* section : sections())
        section->view()->setVisible(m_sections);
    setViewState(editable ? 2 : 0);
}

void FolderInspectorViewController::nameEdited() {
    const auto shown = folder();
    if (!shown)
        return;
    const QString typed = m_name->text();
    const QString old = shown->name();
    if (typed == old)
        return;
    if (!shown->renameTo(typed)) {
        devlog::error(
            QStringLiteral("Folder cannot be renamed from '%1' to '%2' because the new name conflicts "
                           "with one of its siblings")
                .arg(old, typed));
        ShellServices::shared()->playSystemSound(QStringLiteral("Beep"));
        m_name->setText(old);
        m_name->setModified(false);
        return;
    }
    undoableFolderUpdate(shown);
    if (const auto document = libraryDocument())
        document->post(events::DidUpdateFolder{nl::document::folderUUID(shown)}, this);
}

void FolderInspectorViewController::attributeChanged(AttributesDataSource* source, const QString& key,
                                                     const QVariant&, const QVariant& newValue) {
    const auto document = libraryDocument();
    const auto shown = folder();
    if (!document || !shown)
        return;
    if (source == m_notes && key == QLatin1String("notes")) {
        const AttributedString text = newValue.metaType() == QMetaType::fromType<AttributedString>()
                                          ? newValue.value<AttributedString>()
                                          : AttributedString();
        if (const auto written = document->noteManager()->writeNote(text, shown->uuid()); !written)
            qWarning("note of %s not written", qPrintable(shown->uuid()));
    } else if (source == m_tags) {
        if (key == QLatin1String("rating"))
            shown->setRating(newValue.toInt());
        else if (key == QLatin1String("colorLabel"))
            shown->setColorLabel(newValue.toInt());
        else if (key == QLatin1String("status"))
            shown->setStatus(newValue.typeId() == QMetaType::QString ? newValue.toString() : QString());
        else if (key == QLatin1String("tags"))
            owners::applyFolderTags(newValue, shown, document->managedObjectContext());
        else
            return;
        undoableFolderUpdate(shown);
    } else {
        return;
    }
    document->post(events::DidUpdateFolder{nl::document::folderUUID(shown)}, this);
}

} // namespace nl::inspectors
