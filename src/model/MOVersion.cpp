// The version entity: derived values, size pairs, transient image-document state, lookups by
// uuid, the version-number sequence, ordering by exposure date and copies.

#include "model/MOVersion.h"

#include "catalogs/Constellation.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/MOLayer.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/NoteManager.h"
#include "model/RenderEngine.h"
#include "platform/DeveloperLog.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nl {

using graph::FetchRequest;
using graph::ObjectID;
using graph::Predicate;
using graph::PredicatePtr;

namespace {

// Runs the read on the object's context's queue (at once when already there).
template <typename F>
void onQueue(const graph::ManagedObject& object, F&& read) {
    if (auto context = object.managedObjectContext())
        context->performAndWait(read);
}

// A component truncated towards zero into the range of the stored 32-bit integers; NaN is 0.
int truncatedComponent(double value) {
    if (std::isnan(value))
        return 0;
    const double t = std::trunc(value);
    return static_cast<int>(
        std::clamp(t, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

void setIntegerIfDifferent(MOVersion& version, const QString& key, int value) {
    const QVariant stored = version.value(key);
    if (stored.isNull() || stored.toLongLong() != value)
        version.setValue(key, value);
}

void setDoubleIfDifferent(MOVersion& version, const QString& key, double value) {
    const QVariant stored = version.value(key);
    // A NaN differs from everything, itself included.
    if (stored.isNull() || !(stored.toDouble() == value))
        version.setValue(key, value);
}

const QStringList& copiedAttributes() {
    static const QStringList keys = {
        QStringLiteral("locked"),
        QStringLiteral("weight"),
        QStringLiteral("versionState"),
        QStringLiteral("rating"),
        QStringLiteral("colorLabel"),
        QStringLiteral("name"),
        QStringLiteral("status"),
        QStringLiteral("exposureDate"),
        QStringLiteral("exposureDuration"),
        QStringLiteral("temperature"),
        QStringLiteral("filterName"),
        QStringLiteral("imageType"),
        QStringLiteral("rightAscension"),
        QStringLiteral("declination"),
        QStringLiteral("positionAngle"),
        QStringLiteral("constellation"),
        QStringLiteral("canvasWidth"),
        QStringLiteral("canvasHeight"),
        QStringLiteral("wcs"),
        QStringLiteral("binningWidth"),
        QStringLiteral("binningHeight"),
        QStringLiteral("pixelWidth"),
        QStringLiteral("pixelHeight"),
        QStringLiteral("pixelScaleWidth"),
        QStringLiteral("pixelScaleHeight"),
        QStringLiteral("airmass"),
        QStringLiteral("azimuth"),
        QStringLiteral("altitude"),
        QStringLiteral("latitude"),
        QStringLiteral("longitude"),
        QStringLiteral("focalLength"),
        QStringLiteral("apertureDiameter"),
        QStringLiteral("apertureArea"),
        QStringLiteral("objectName"),
        QStringLiteral("telescopeName"),
        QStringLiteral("cameraName"),
        QStringLiteral("guiderName"),
        QStringLiteral("observerName"),
        QStringLiteral("observatoryName"),
        QStringLiteral("isoSpeed"),
        QStringLiteral("pedestal"),
        QStringLiteral("gain"),
        QStringLiteral("rotatorAngle"),
        QStringLiteral("masterMedian"),
        QStringLiteral("masterHFD"),
        QStringLiteral("hasAdjustments"),
    };
    return keys;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Derived values

std::shared_ptr<MOAlbum> MOVersion::album() const {
    std::shared_ptr<MOAlbum> result;
    onQueue(*this, [&] {
        std::shared_ptr<MOStack> owner = stack();
        if (!owner && entity()->relationshipIndex(QStringLiteral("versionStack")) >= 0)
            owner = object<MOStack>(QStringLiteral("versionStack"));
        result = owner ? owner->album() : nullptr;
    });
    return result;
}

QString MOVersion::albumName() const {
    auto owner = album();
    return owner ? owner->name() : QString();
}

int MOVersion::folderState() const {
    auto owner = album();
    if (!owner)
        return 1;
    const QVariant state = owner->value(QStringLiteral("folderState"));
    return state.isNull() ? 1 : state.toInt();
}

bool MOVersion::isSubVersion() const {
    auto owner = stack();
    return owner && !owner->isImplicit();
}

QString MOVersion::stackUUID() const {
    std::shared_ptr<MOStack> owner = stack();
    if (!owner && entity()->relationshipIndex(QStringLiteral("versionStack")) >= 0)
        owner = object<MOStack>(QStringLiteral("versionStack"));
    return owner ? owner->uuid() : QString();
}

bool MOVersion::hasLockedAncestor() const {
    auto owner = album();
    return owner && owner->isLockedOrHasLockedAncestor();
}

bool MOVersion::isLockedOrHasLockedAncestor() const {
    return locked() || hasLockedAncestor();
}

bool MOVersion::isEditableVersion() const {
    return !isLockedOrHasLockedAncestor();
}

bool MOVersion::hasAttachments() const {
    if (!objectIDs(QStringLiteral("attachments")).empty())
        return true;
    auto owner = album();
    return owner && !owner->objectIDs(QStringLiteral("attachments")).empty();
}

bool MOVersion::isMasterAvailable() const {
    auto owner = master();
    auto file = owner ? owner->file() : nullptr;
    return file && file->isAvailable();
}

bool MOVersion::isMasterModified() const {
    auto owner = master();
    auto file = owner ? owner->file() : nullptr;
    return file && file->isModified();
}

bool MOVersion::isMatch() const {
    return !value(QStringLiteral("wcs")).isNull();
}

QString MOVersion::constellationAbbreviation() const {
    const int code = constellation();
    return code >= 1 && code <= Constellation::kCount ? Constellation::abbreviationWithCode(code) : QString();
}

QString MOVersion::constellationName() const {
    const int code = constellation();
    return code >= 1 && code <= Constellation::kCount ? Constellation::nameWithCode(code) : QString();
}

// ---------------------------------------------------------------------------------------------
// Size pairs

QSize MOVersion::canvasSize() const {
    QSize size;
    onQueue(*this, [&] { size = QSize(canvasWidth(), canvasHeight()); });
    return size;
}

void MOVersion::setCanvasSize(const QSizeF& size) {
    setIntegerIfDifferent(*this, QStringLiteral("canvasWidth"), truncatedComponent(size.width()));
    setIntegerIfDifferent(*this, QStringLiteral("canvasHeight"), truncatedComponent(size.height()));
}

QSize MOVersion::binningSize() const {
    return QSize(binningWidth(), binningHeight());
}

void MOVersion::setBinningSize(const QSizeF& size) {
    setIntegerIfDifferent(*this, QStringLiteral("binningWidth"), truncatedComponent(size.width()));
    setIntegerIfDifferent(*this, QStringLiteral("binningHeight"), truncatedComponent(size.height()));
}

QSizeF MOVersion::pixelSize() const {
    return QSizeF(pixelWidth(), pixelHeight());
}

void MOVersion::setPixelSize(const QSizeF& size) {
    setDoubleIfDifferent(*this, QStringLiteral("pixelWidth"), size.width());
    setDoubleIfDifferent(*this, QStringLiteral("pixelHeight"), size.height());
}

QSizeF MOVersion::pixelScaleSize() const {
    return QSizeF(pixelScaleWidth(), pixelScaleHeight());
}

void MOVersion::setPixelScaleSize(const QSizeF& size) {
    setDoubleIfDifferent(*this, QStringLiteral("pixelScaleWidth"), size.width());
    setDoubleIfDifferent(*this, QStringLiteral("pixelScaleHeight"), size.height());
}

// ---------------------------------------------------------------------------------------------
// Transient state

std::shared_ptr<const Error> MOVersion::imageDocumentError() const {
    return m_imageDocumentError.load();
}

void MOVersion::setImageDocumentError(std::shared_ptr<const Error> error) {
    m_imageDocumentError.store(std::move(error));
}

std::shared_ptr<Progress> MOVersion::imageDocumentProgress() const {
    return m_imageDocumentProgress.load();
}

void MOVersion::setImageDocumentProgress(std::shared_ptr<Progress> progress) {
    m_imageDocumentProgress.store(std::move(progress));
}

void MOVersion::didTurnIntoFault() {
    MOObject::didTurnIntoFault();
    m_imageDocumentError.store(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Lookups and ordering

PredicatePtr MOVersion::versionsPredicate() {
    static const PredicatePtr predicate =
        *Predicate::parse(QStringLiteral("versionNumber > 0 OR master == nil"));
    return predicate;
}

std::shared_ptr<MOVersion> MOVersion::versionWithUUID(const QString& uuid,
                                                      const std::shared_ptr<graph::Context>& context) {
    auto found = nl::Context::fetchObjectsForEntity<MOVersion>(context, QStringLiteral("%K == %@"),
                                                               {QStringLiteral("uuid"), uuid});
    return found.empty() ? nullptr : found.front();
}

VersionSet MOVersion::versionsWithUUIDs(const QSet<QString>& uuids,
                                        const std::shared_ptr<graph::Context>& context) {
    if (uuids.isEmpty())
        return {};
    QVariantList list;
    list.reserve(uuids.size());
    for (const QString& uuid : uuids)
        list << uuid;
    auto found = nl::Context::fetchObjectsForEntity<MOVersion>(context, QStringLiteral("%K IN %@"),
                                                               {QStringLiteral("uuid"), QVariant(list)});
    return VersionSet(found.begin(), found.end());
}

QSet<QString> MOVersion::uuidsFromVersions(const VersionSet& versions) {
    QSet<QString> uuids;
    uuids.reserve(static_cast<qsizetype>(versions.size()));
    for (const auto& version : versions)
        uuids.insert(version->uuid());
    return uuids;
}

std::vector<std::shared_ptr<MOVersion>> MOVersion::sortVersions(const VersionSet& versions) {
    struct Entry {
        qint64 date;
        qint64 key;
        const std::shared_ptr<MOVersion>* version;
    };
    std::vector<Entry> entries;
    entries.reserve(versions.size());
    int index = -1;
    for (const auto& version : versions) {
        if (index < 0)
            index = version->entity()->attributeIndex(QStringLiteral("exposureDate"));
        const QVariant date = version->value(index);
        const auto* stored =
            date.typeId() == QMetaType::QDateTime ? static_cast<const QDateTime*>(date.constData()) : nullptr;
        entries.push_back({stored ? stored->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min(),
                           version->objectID().key(), &version});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.date != b.date ? a.date < b.date : a.key < b.key;
    });
    std::vector<std::shared_ptr<MOVersion>> sorted;
    sorted.reserve(entries.size());
    for (const Entry& entry : entries)
        sorted.push_back(*entry.version);
    return sorted;
}

int MOVersion::nextVersionNumber() const {
    const ObjectID masterID = objectID(QStringLiteral("master"));
    auto context = managedObjectContext();
    if (!masterID || !context)
        return 1;
    auto request = FetchRequest::forEntity(entityName());
    request.predicate = *Predicate::parse(QStringLiteral("master == %@"), {QVariant::fromValue(masterID)});
    qint64 largest = 0;
    auto found = context->maximum(request, QStringLiteral("versionNumber"));
    if (found) {
        if (!found->isNull())
            largest = std::max<qint64>(0, found->toLongLong());
    } else {
        devlog::error(QStringLiteral("Reading the version numbers of a master failed: %1")
                          .arg(found.error().localizedDescription()));
        for (const auto& version : master()->versions())
            largest = std::max<qint64>(largest, version->versionNumber());
    }
    return static_cast<int>(std::min<qint64>(largest + 1, std::numeric_limits<int>::max()));
}

// ---------------------------------------------------------------------------------------------
// Copies

std::shared_ptr<MOVersion> MOVersion::duplicateVersion() {
    auto context = managedObjectContext();
    if (!context)
        return nullptr;
    auto copy = context->insertNewObject<MOVersion>(entity()->name());
    if (!copy)
        return nullptr;
    copy->setVersionNumber(isStackMasterVersion() ? versionNumber() : nextVersionNumber());
    copy->setCreatedDate(createdDate());
    copy->setStack(stack());
    copy->setPickStack(nullptr);
    copy->setMaster(master());
    copyAttributesToVersion(copy);
    return copy;
}

void MOVersion::copyAttributesToVersion(const std::shared_ptr<MOVersion>& target) {
    if (!target)
        return;
    for (const QString& key : copiedAttributes())
        target->setValue(key, value(key));
    std::vector<graph::ManagedObjectPtr> tags;
    for (const auto& tag : objects(QStringLiteral("tags")))
        tags.push_back(tag);
    target->setObjects(QStringLiteral("tags"), tags);
    auto document = nl::ManagedObject::libraryDocument(*this);
    if (!document)
        return;
    if (auto notes = document->noteManager()) {
        const QString source = uuid();
        // A failed copy is logged by the note manager; the copy goes on without the note.
        if (notes->hasNote(source))
            (void)notes->duplicateNote(source, target->uuid());
    }
    if (auto engine = document->renderEngine()) {
        auto self = std::static_pointer_cast<MOVersion>(shared_from_this());
        engine->sync(target, engine->renderOptions(self));
    }
}

bool MOVersion::attachFileWithURL(const QUrl& url, bool isManaged) {
    const auto file = MOAttachmentFile::fileWithURL(url, isManaged, managedObjectContext());
    if (!file)
        return false;
    file->addToVersions(std::static_pointer_cast<MOVersion>(shared_from_this()));
    return true;
}

// ---------------------------------------------------------------------------------------------
// The layer link

namespace layer {

std::shared_ptr<MOVersion> version(const MOLayer& layer) {
    auto image = layer.image();
    auto document = image ? image->imageDocument() : nullptr;
    return document ? document->version() : nullptr;
}

} // namespace layer

} // namespace nl
