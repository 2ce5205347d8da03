#include "AttributeOwners.h"

#include "attributes/MultiValue.h"
#include "attributes/owners/OverviewAttributes.h"
#include "attributes/owners/VersionAttributes.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/values/NumberValue.h"
#include "model/LibrarySchema.h"
#include "model/NoteManager.h"

#include <set>

namespace nl::test {

namespace {

const QString keyKey = QStringLiteral("key");
const QString valueKey = QStringLiteral("value");

QString textFrom(const QVariant& value) {
    return value.typeId() == QMetaType::QString ? value.toString() : QString();
}

AttributedString noteFrom(const QVariant& value) {
    return value.canConvert<AttributedString>() && value.metaType() == QMetaType::fromType<AttributedString>()
               ? value.value<AttributedString>()
               : AttributedString();
}

} // namespace

// ---- SourceOwner ----

SourceOwner::SourceOwner(const std::shared_ptr<document::LibraryDocument>& document) : m_document(document) {
    setRepresentedObject(document);
}

SourceOwner::~SourceOwner() {
    for (auto& [source, connection] : m_connections)
        QObject::disconnect(connection);
}

void SourceOwner::observe(AttributesDataSource* source) {
    connectSource(source);
}

void SourceOwner::connectSource(AttributesDataSource* source) {
    m_connections[source] =
        connect(source, &AttributesDataSource::valueChanged, this, &SourceOwner::sourceChanged);
}

void SourceOwner::fill(AttributesDataSource* source, const QVariantMap& dictionary) {
    // Only the owner's own connection goes: the rows keep hearing the source.
    QObject::disconnect(m_connections[source]);
    source->setDictionary(dictionary);
    source->setNeedsDisplay(true);
    connectSource(source);
}

void SourceOwner::sourceChanged(const QString& key, const QVariant& oldValue, const QVariant& newValue) {
    if (key == AttributesDataSource::needsDisplayKey || AttributesDataSource::valuesEqual(oldValue, newValue))
        return;
    updateAttribute(QVariantMap{{keyKey, key}, {valueKey, newValue}, {QStringLiteral("old"), oldValue}});
}

void SourceOwner::updateAttribute(QVariant sender) {
    const QVariantMap edit = sender.toMap();
    const QString key = edit.value(keyKey).toString();
    const QVariant oldValue = edit.value(QStringLiteral("old"));
    const QVariant value = edit.value(valueKey);
    if (!recordsUndo(key)) {
        if (write(key, oldValue, value))
            announce(key);
        return;
    }
    undoableAction(
        "updateAttribute", sender, tr("Change %1").arg(key),
        ReloadLaterOnUndo | ReloadLaterOnRedo | NoReloadOnFirstRun, [this] { reload(); },
        [&] {
            if (!write(key, oldValue, value))
                return false;
            announce(key);
            return true;
        });
}

// ---- Version inspector ----

VersionInspectorOwner::VersionInspectorOwner(const std::shared_ptr<document::LibraryDocument>& document)
    : SourceOwner(document) {
    observe(&observation);
    observe(&instrument);
    observe(&location);
}

QVariantMap VersionInspectorOwner::dictionaryForVersions(const Versions& versions, bool alternateLaunch) {
    return owners::versionDictionary(versions, alternateLaunch);
}

void VersionInspectorOwner::setVersions(Versions versions) {
    m_versions = std::move(versions);
    const QVariantMap d = dictionaryForVersions(m_versions, alternateLaunch);
    fill(&observation, d);
    fill(&instrument, d);
    fill(&location, d);
}

bool VersionInspectorOwner::write(const QString& key, const QVariant&, const QVariant& value) {
    return owners::writeVersionAttribute(key, value, m_versions);
}

void VersionInspectorOwner::announce(const QString& key) {
    if (const auto doc = libraryDocument())
        doc->post(
            document::events::WillUpdateVersions{
                document::versionUUIDs(VersionSet(m_versions.begin(), m_versions.end())), QStringList{key}},
            this);
}

// ---- Overview inspector ----

OverviewInspectorOwner::OverviewInspectorOwner(const std::shared_ptr<document::LibraryDocument>& document)
    : SourceOwner(document) {
    observe(&overview);
    observe(&organize);
    observe(&note);
}

QVariantMap OverviewInspectorOwner::dictionaryForVersions(const Versions& versions,
                                                          const NoteManager* notes) {
    return owners::overviewDictionary(versions, notes);
}

void OverviewInspectorOwner::setVersions(Versions versions) {
    m_versions = std::move(versions);
    const auto doc = libraryDocument();
    organize.setManagedObjectContext(doc ? doc->managedObjectContext() : nullptr);
    const QVariantMap d = dictionaryForVersions(m_versions, doc ? doc->noteManager().get() : nullptr);
    fill(&overview, d);
    fill(&organize, d);
    fill(&note, d);
}

bool OverviewInspectorOwner::write(const QString& key, const QVariant&, const QVariant& value) {
    const auto doc = libraryDocument();
    if (!doc)
        return false;
    if (key == QLatin1String("rating") || key == QLatin1String("colorLabel")) {
        const int number = number_value::isNumber(value) ? int(number_value::toInt64(value)) : 0;
        for (const auto& version : m_versions)
            key == QLatin1String("rating") ? version->setRating(number) : version->setColorLabel(number);
    } else if (key == QLatin1String("status")) {
        for (const auto& version : m_versions)
            version->setStatus(textFrom(value));
    } else if (key == QLatin1String("tags")) {
        owners::applyVersionTags(value, m_versions, doc->managedObjectContext());
    } else if (key == QLatin1String("notes")) {
        const AttributedString text = noteFrom(value);
        for (const auto& version : m_versions)
            if (const auto written = doc->noteManager()->writeNote(text, version->uuid()); !written)
                qWarning("note of %s not written", qPrintable(version->uuid()));
    } else {
        return false;
    }
    return true;
}

void OverviewInspectorOwner::announce(const QString& key) {
    if (const auto doc = libraryDocument())
        doc->post(
            document::events::WillUpdateVersions{
                document::versionUUIDs(VersionSet(m_versions.begin(), m_versions.end())), QStringList{key}},
            this);
}

// ---- Folder inspector ----

FolderInspectorOwner::FolderInspectorOwner(const std::shared_ptr<document::LibraryDocument>& document)
    : SourceOwner(document) {
    observe(&organize);
    observe(&note);
}

QVariantMap FolderInspectorOwner::dictionaryForFolder(const std::shared_ptr<MOFolder>& folder,
                                                      const NoteManager* notes) {
    return owners::folderDictionary(folder, notes);
}

void FolderInspectorOwner::setFolder(std::shared_ptr<MOFolder> folder) {
    m_folder = std::move(folder);
    const auto doc = libraryDocument();
    organize.setManagedObjectContext(doc ? doc->managedObjectContext() : nullptr);
    const QVariantMap d = dictionaryForFolder(m_folder, doc ? doc->noteManager().get() : nullptr);
    fill(&organize, d);
    fill(&note, d);
}

bool FolderInspectorOwner::write(const QString& key, const QVariant&, const QVariant& value) {
    const auto doc = libraryDocument();
    if (!doc || !m_folder)
        return false;
    if (key == QLatin1String("rating")) {
        m_folder->setRating(number_value::isNumber(value) ? int(number_value::toInt64(value)) : 0);
    } else if (key == QLatin1String("colorLabel")) {
        m_folder->setColorLabel(number_value::isNumber(value) ? int(number_value::toInt64(value)) : 0);
    } else if (key == QLatin1String("status")) {
        m_folder->setStatus(textFrom(value));
    } else if (key == QLatin1String("tags")) {
        owners::applyFolderTags(value, m_folder, doc->managedObjectContext());
    } else if (key == QLatin1String("notes")) {
        if (const auto written = doc->noteManager()->writeNote(noteFrom(value), m_folder->uuid()); !written)
            qWarning("note of %s not written", qPrintable(m_folder->uuid()));
    } else {
        return false;
    }
    return true;
}

void FolderInspectorOwner::announce(const QString&) {
    if (const auto doc = libraryDocument())
        doc->post(document::events::DidUpdateFolder{document::folderUUID(m_folder)}, this);
}

} // namespace nl::test
