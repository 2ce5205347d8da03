#include "inspectors/OverviewInspectorViewController.h"

#include "attributes/MultiValue.h"
#include "attributes/owners/OverviewAttributes.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "foundation/text/AttributedString.h"
#include "inspectors/InspectorHeader.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"
#include "model/ShellServices.h"
#include "platform/graph/Context.h"
#include "render/previews/RenderPreviews.h"
#include "widgets/Badges.h"
#include "widgets/WindowController.h"

#include <algorithm>
#include <functional>

#include <QHBoxLayout>
#include <QPixmap>
#include <QPointer>
#include <QStyle>

namespace nl::inspectors {

namespace n = document::notifications;

namespace {

owners::Versions listOf(const VersionSet& versions) {
    return owners::Versions(versions.begin(), versions.end());
}

} // namespace

OverviewInspectorViewController::OverviewInspectorViewController(const app::PaneContext& context,
                                                                 QObject* parent)
    : BaseInspectorViewController(context, parent) {
    setObjectName(QStringLiteral("OverviewInspectorViewController"));
    const header::Row row =
        header::makeRow(headerLayout(), QStringLiteral("overviewHeader"), QStringLiteral("thumbnail"), 64,
                        QStringLiteral("objectName"), tr("Lock or unlock the selected versions"));
    m_thumbnail = row.picture;
    m_name = row.name;
    m_state = row.state;
    m_lock = row.lock;
    connect(m_lock, &QToolButton::clicked, this, [this] {
        // The browser's command locks or unlocks the selection as one step; the button then
        // shows the model again (also when nobody took the command).
        if (auto* window = windowController())
            window->sendAction("toggleVersionLock", QVariant());
        reloadData();
    });
    connect(m_name, &QLineEdit::editingFinished, this, [this] {
        if (m_name->isModified())
            nameEdited();
    });

    m_overview = new OverviewAttributesDataSource(this);
    m_tags = new TagsAttributesDataSource(TagsAttributesDataSource::TagKind::Version, this);
    // The rating shown is the mean of the selection's ratings; a click on a star gives that rating
    // to versions rated differently rather than clearing a rating they do not share.
    m_tags->setRatingsDiffer([this] {
        const VersionSet versions = selectedVersions();
        return std::ranges::adjacent_find(versions, std::ranges::not_equal_to(), &MOVersion::rating) !=
               versions.end();
    });
    m_notes = new NotesAttributesDataSource(this);
    setDataSources({m_overview, m_tags, m_notes});
    loadSections();
}

QVariantMap OverviewInspectorViewController::dictionary() const {
    const auto document = libraryDocument();
    return owners::overviewDictionary(listOf(selectedVersions()),
                                      document ? document->noteManager().get() : nullptr);
}

QVariant OverviewInspectorViewController::name() const {
    return owners::commonValueOf("name", listOf(selectedVersions()),
                                 [](const MOVersion& v) { return owners::textOrNone(v.name()); });
}

int OverviewInspectorViewController::versionState() const {
    return owners::effectiveState(listOf(selectedVersions()));
}

void OverviewInspectorViewController::reload() {
    const VersionSet versions = selectedVersions();
    const auto document = libraryDocument();
    setNoSelectionShown(versions.empty());
    updateThumbnail();

    m_name->clear();
    m_name->setPlaceholderText(tr("Untitled Object"));
    const QVariant common = name();
    if (MultiValue::isMultiValue(common))
        m_name->setPlaceholderText(tr("Multiple Values"));
    else if (common.isValid())
        m_name->setText(common.toString());
    m_name->setCursorPosition(0); // a long name shows its beginning
    m_name->setModified(false);

    header::showState(m_state, versionState());

    const bool libraryLocked = !document || document->isLocked();
    const bool editable = MOVersion::triEditableVersions(versions) == 1 && !libraryLocked;
    m_name->setReadOnly(!editable);
    m_name->setEnabled(editable);
    const bool allLocked = MOVersion::triLockedVersions(versions) == 1;
    m_lock->setChecked(allLocked);
    m_lock->setEnabled(MOVersion::triEditableVersionsLock(versions) == 1 &&
                       MOVersion::triStackVersions(versions) == 0 && !libraryLocked);

    m_tags->setManagedObjectContext(document ? document->managedObjectContext() : nullptr);
    const QVariantMap d = dictionary();
    for (auto* source : dataSources())
        fill(source, d);
    setViewState(editable && !allLocked ? 2 : 0);
    // The summary is display only.
    if (!sections().empty())
        sections().front()->setViewState(0);
}

void OverviewInspectorViewController::updateThumbnail() {
    const VersionSet versions = selectedVersions();
    ++m_thumbnailRequest;
    m_thumbnail->clear();
    if (versions.empty())
        return;
    if (versions.size() > 1) {
        header::showSymbol(m_thumbnail,
                           m_thumbnail->style()->standardIcon(QStyle::SP_FileDialogListView).pixmap(32),
                           tr("Multiple Images"));
        return;
    }
    const auto version = *versions.begin();
    if (!version->master()) {
        header::showSymbol(m_thumbnail,
                           QPixmap::fromImage(badges::stackBadgeImage().image(
                               QSize(32, 32), m_thumbnail->palette().color(QPalette::WindowText))),
                           tr("Stack"));
        return;
    }
    const auto document = libraryDocument();
    const auto engine = document ? render::RenderPictures::engineOf(*document) : nullptr;
    if (!engine)
        return;
    const quint64 request = m_thumbnailRequest;
    render::RenderPictures::requestThumbnail(
        engine, version, -1, [self = QPointer(this), request](QImage image) {
            if (!self || request != self->m_thumbnailRequest || image.isNull())
                return;
            self->m_thumbnail->setPixmap(QPixmap::fromImage(image).scaled(
                self->m_thumbnail->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
        });
}

void OverviewInspectorViewController::imageDidChange(const QString& versionUUID) {
    const auto version = document::lookUpVersion(libraryDocument(), versionUUID);
    const VersionSet versions = selectedVersions();
    if (version && versions.size() == 1 && versions.contains(version) && version->master())
        updateThumbnail();
}

void OverviewInspectorViewController::nameEdited() {
    const VersionSet versions = selectedVersions();
    if (versions.empty())
        return;
    const QString typed = m_name->text();
    const QVariant common = name();
    if (typed.trimmed().isEmpty()) {
        if (!MultiValue::isMultiValue(common))
            ShellServices::shared()->playSystemSound(QStringLiteral("Beep"));
        return;
    }
    if (common.typeId() == QMetaType::QString && common.toString() == typed)
        return;
    for (const auto& version : versions)
        version->setName(typed);
    undoableVersionsUpdate(versions);
    if (const auto document = libraryDocument())
        document->post(document::events::WillUpdateVersions{document::versionUUIDs(versions)}, this);
}

void OverviewInspectorViewController::attributeChanged(AttributesDataSource* source, const QString& key,
                                                       const QVariant&, const QVariant& newValue) {
    const auto document = libraryDocument();
    if (!document)
        return;
    const VersionSet versions = selectedVersions();
    if (source == m_notes && key == QLatin1String("notes")) {
        const AttributedString text = newValue.metaType() == QMetaType::fromType<AttributedString>()
                                          ? newValue.value<AttributedString>()
                                          : AttributedString();
        for (const auto& version : versions)
            if (const auto written = document->noteManager()->writeNote(text, version->uuid()); !written)
                qWarning("note of %s not written", qPrintable(version->uuid()));
    } else if (source == m_tags) {
        if (key == QLatin1String("rating") || key == QLatin1String("colorLabel")) {
            const int number = newValue.toInt();
            for (const auto& version : versions)
                key == QLatin1String("rating") ? version->setRating(number) : version->setColorLabel(number);
        } else if (key == QLatin1String("status")) {
            const QString status = newValue.typeId() == QMetaType::QString ? newValue.toString() : QString();
            for (const auto& version : versions)
                version->setStatus(status);
        } else if (key == QLatin1String("tags")) {
            owners::applyVersionTags(newValue, listOf(versions), document->managedObjectContext());
        } else {
            return;
        }
        undoableVersionsUpdate(versions);
    } else {
        return;
    }
    document->post(document::events::WillUpdateVersions{document::versionUUIDs(versions), QStringList{key}},
                   this);
}

} // namespace nl::inspectors
