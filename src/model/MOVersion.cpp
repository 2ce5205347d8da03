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
#include "model/PendingFileRemovals.h"
#include "model/VersionRenderer.h"
#include "platform/DeveloperLog.h"
#include "platform/UndoManager.h"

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
    // An object that has lost its context never runs the read, so callers must start from a result
    // that already holds the answer for that case. The call blocks until the read is done, which
    // is why the lambdas may capture locals by reference.
    if (auto context = object.managedObjectContext())
        context->performAndWait(read);
}

// A component truncated towards zero into the range of the stored 32-bit integers; NaN is 0.
int truncatedComponent(double value) {
    // NaN has to be caught first: it passes through std::clamp unchanged, and converting it to int
    // is undefined behaviour.
    if (std::isnan(value))
        return 0;
    // The clamp works on doubles, before the cast, since a cast of an out-of-range double is
    // undefined. So -2.9 gives -2, and 3000000000.7 becomes 3000000000 and then 2147483647;
    // infinities end at the limits too.
    const double t = std::trunc(value);
    return static_cast<int>(
        std::clamp(t, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

using Key = MOVersion::Key;

// A copy made where undo is recorded is taken away again by its undo: the files written for it
// (its render options now, its pictures once rendered, the note copied to it) then leave the disk
// once that is saved for good, and stay while a redo can still bring it back.
void letGoOfFilesWhenUndone(const std::shared_ptr<MOVersion>& copy, const graph::ContextPtr& context) {
    // Without an undo manager, or with registration switched off, no undo can take the copy away,
    // so no file removal is registered.
    const auto undo = context->undoManager();
    if (!undo || !undo->isUndoRegistrationEnabled())
        return;
    // Must run after the attributes and the note have been copied: the note's file is registered
    // only if the copy already has a note under its own uuid.
    PendingFileRemovals::removeRenderFilesWhenDeletionIsSaved(copy);
    const auto document = objectops::libraryDocument(*copy);
    const auto notes = document ? document->noteManager() : nullptr;
    if (notes && notes->hasNote(copy->uuid()))
        if (const QUrl url = notes->noteURL(copy->uuid()); !url.isEmpty())
            PendingFileRemovals::removeWhenDeletionIsSaved(context, copy->objectID(), {url});
}

// Compares with the raw stored value, so an attribute that is null is written even when the new
// value equals what its getter would report. An equal value causes no write at all.
template <typename E>
void setIntegerIfDifferent(MOVersion& version, const schema::AttributeKey<int, E>& key, int value) {
    const QVariant stored = version.rawValue(key);
    if (stored.isNull() || stored.toLongLong() != value)
        version.setValue(key, value);
}

// The comparison is exact, without a tolerance. Zero and negative zero compare equal, so one is
// not written over the other.
template <typename E>
void setDoubleIfDifferent(MOVersion& version, const schema::AttributeKey<double, E>& key, double value) {
    const QVariant stored = version.rawValue(key);
    // A NaN differs from everything, itself included.
    if (stored.isNull() || !(stored.toDouble() == value))
        version.setValue(key, value);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Derived values

graph::ObjectID MOVersion::albumID() const {
    // The result stays null when the context is gone, when there is no stack of either kind, or
    // when the stack has no album.
    graph::ObjectID result;
    onQueue(*this, [&] {
        // By the keys' indexes, and through the stack's row: no stack object is made.
        graph::ObjectID owner = objectID(Key::stack);
        // A stack version can reach its stack through versionStack instead, which is consulted
        // only when the ordinary stack relationship is empty.
        if (!owner)
            if (const auto* stackVersion = dynamic_cast<const MOStackVersion*>(this))
                owner = stackVersion->objectID(MOStackVersion::Key::versionStack);
        if (const auto context = owner ? managedObjectContext() : nullptr)
            result = context->destinationID(owner, MOStack::Key::album.index);
    });
    return result;
}

// albumID enters the queue again from inside this block, which runs at once there. Finding the ID
// and making the object in one block keeps other work on the queue from coming between them. An
// object of another class gives null.
std::shared_ptr<MOAlbum> MOVersion::album() const {
    std::shared_ptr<MOAlbum> result;
    onQueue(*this, [&] {
        if (const graph::ObjectID id = albumID())
            if (const auto context = managedObjectContext())
                result = std::dynamic_pointer_cast<MOAlbum>(context->objectWithID(id));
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
    // The raw value tells a stored null from a number; null counts as 1, the same answer as having
    // no album.
    const QVariant state = owner->rawValue(MOFolder::Key::folderState);
    return state.isNull() ? 1 : state.toInt();
}

// Looks only at the stack relationship, not at versionStack, so a version without an ordinary
// stack answers false, as does a member of an implicit stack.
bool MOVersion::isSubVersion() const {
    auto owner = stack();
    return owner && !owner->isImplicit();
}

QString MOVersion::stackUUID() const {
    std::shared_ptr<MOStack> owner = stack();
    if (!owner)
        if (const auto* stackVersion = dynamic_cast<const MOStackVersion*>(this))
            owner = stackVersion->object<MOStack>(MOStackVersion::Key::versionStack);
    return owner ? owner->uuid() : QString();
}

// The version's own lock is not considered here; isLockedOrHasLockedAncestor adds it. Without an
// album nothing above the version can lock it.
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

// IDs are enough to tell whether a relationship is empty, so the attachment objects themselves are
// not asked for.
bool MOVersion::hasAttachments() const {
    if (!objectIDs(Key::attachments).empty())
        return true;
    auto owner = album();
    return owner && !owner->objectIDs(MOFolder::Key::attachments).empty();
}

bool MOVersion::isMasterAvailable() const {
    auto owner = master();
    auto file = owner ? owner->file() : nullptr;
    return file && file->isAvailable();
}

// Not the opposite of isMasterAvailable: a version with no master, or whose master has no file,
// answers false to both.
bool MOVersion::isMasterMissing() const {
    auto owner = master();
    auto file = owner ? owner->file() : nullptr;
    return file && file->isMissing();
}

bool MOVersion::isMasterModified() const {
    auto owner = master();
    auto file = owner ? owner->file() : nullptr;
    return file && file->isModified();
}

// Tests only that something is stored; the text is not parsed, so true does not promise that a
// usable solution can be made from it.
bool MOVersion::isMatch() const {
    return !valueRef(Key::wcs.index).isNull();
}

// The range check keeps codes outside the table from reaching the lookup. The default code 0 gives
// an empty string.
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
    // Both components are read in one block, so a change made on the queue cannot fall between
    // width and height.
    onQueue(*this, [&] { size = QSize(canvasWidth(), canvasHeight()); });
    return size;
}

void MOVersion::setCanvasSize(const QSizeF& size) {
    setIntegerIfDifferent(*this, Key::canvasWidth, truncatedComponent(size.width()));
    setIntegerIfDifferent(*this, Key::canvasHeight, truncatedComponent(size.height()));
}

// Unlike canvasSize this does not enter the queue, so call it where the context may be read. The
// same holds for pixelSize and pixelScaleSize.
QSize MOVersion::binningSize() const {
    return QSize(binningWidth(), binningHeight());
}

void MOVersion::setBinningSize(const QSizeF& size) {
    setIntegerIfDifferent(*this, Key::binningWidth, truncatedComponent(size.width()));
    setIntegerIfDifferent(*this, Key::binningHeight, truncatedComponent(size.height()));
}

// Components that were never set come back as the attribute default -999, so check for that before
// calculating with the size.
QSizeF MOVersion::pixelSize() const {
    return QSizeF(pixelWidth(), pixelHeight());
}

void MOVersion::setPixelSize(const QSizeF& size) {
    setDoubleIfDifferent(*this, Key::pixelWidth, size.width());
    setDoubleIfDifferent(*this, Key::pixelHeight, size.height());
}

QSizeF MOVersion::pixelScaleSize() const {
    return QSizeF(pixelScaleWidth(), pixelScaleHeight());
}

void MOVersion::setPixelScaleSize(const QSizeF& size) {
    setDoubleIfDifferent(*this, Key::pixelScaleWidth, size.width());
    setDoubleIfDifferent(*this, Key::pixelScaleHeight, size.height());
}

// ---------------------------------------------------------------------------------------------
// Transient state

std::shared_ptr<const Error> MOVersion::imageDocumentError() const {
    // The atomic load hands the caller its own reference, so the error stays alive even if another
    // thread replaces or clears it meanwhile.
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

// Only the error is dropped. The progress stays as it is until setImageDocumentProgress replaces
// it, so whoever sets it has to clear it.
void MOVersion::didTurnIntoFault() {
    MOObject::didTurnIntoFault();
    m_imageDocumentError.store(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Lookups and ordering

PredicatePtr MOVersion::versionsPredicate() {
    // Parsed once, on the first call, and then shared. The result is dereferenced unchecked, so
    // the format and the key names must always parse. A version with number 0 and a master fails
    // both halves and is left out; a stack version without a master passes by the second.
    static const PredicatePtr predicate = *Predicate::parse(
        QStringLiteral("%1 > 0 OR %2 == nil").arg(Key::versionNumber.name(), Key::master.name()));
    return predicate;
}

std::shared_ptr<MOVersion> MOVersion::versionWithUUID(const QString& uuid,
                                                      const std::shared_ptr<graph::Context>& context) {
    // A closed document has no context left: nothing is found.
    if (!context)
        return nullptr;
    auto found = nl::contextops::fetchObjectsForEntity<MOVersion>(context, QStringLiteral("%K == %@"),
                                                                  {Key::uuid.name(), uuid});
    return found.empty() ? nullptr : found.front();
}

VersionSet MOVersion::versionsWithUUIDs(const QSet<QString>& uuids,
                                        const std::shared_ptr<graph::Context>& context) {
    if (uuids.isEmpty() || !context)
        return {};
    QVariantList list;
    list.reserve(uuids.size());
    for (const QString& uuid : uuids)
        list << uuid;
    // The explicit QVariant keeps the whole list as the single second argument. Uuids that match
    // nothing are simply missing from the result, so it can be smaller than the input.
    auto found = nl::contextops::fetchObjectsForEntity<MOVersion>(context, QStringLiteral("%K IN %@"),
                                                                  {Key::uuid.name(), QVariant(list)});
    return VersionSet(found.begin(), found.end());
}

QSet<QString> MOVersion::uuidsFromVersions(const VersionSet& versions) {
    QSet<QString> uuids;
    uuids.reserve(static_cast<qsizetype>(versions.size()));
    for (const auto& version : versions)
        uuids.insert(version->uuid());
    return uuids;
}

// The sort keys are read from the model once per version, so the comparisons work on plain
// integers and never touch the objects.
std::vector<std::shared_ptr<MOVersion>> MOVersion::sortVersions(const VersionSet& versions) {
    struct Entry {
        qint64 date;
        qint64 key;
        // Points at the element in the caller's set, which must not change until the sorted list
        // is built. Sorting then moves pointers without touching reference counts.
        const std::shared_ptr<MOVersion>* version;
    };
    std::vector<Entry> entries;
    entries.reserve(versions.size());
    for (const auto& version : versions) {
        const QVariant date = version->rawValue(Key::exposureDate);
        // Reads the date in place from the variant. The type check comes first because the cast
        // would be invalid for a null or differently typed value.
        const auto* stored =
            date.typeId() == QMetaType::QDateTime ? static_cast<const QDateTime*>(date.constData()) : nullptr;
        // A missing date takes the smallest 64-bit value, which puts it before every real date,
        // including those before 1970 with negative milliseconds.
        entries.push_back({stored ? stored->toMSecsSinceEpoch() : std::numeric_limits<qint64>::min(),
                           version->objectID().key(), &version});
    }
    // std::sort is not stable, so the object key breaks ties; otherwise equal dates could come out
    // in an order that depends on the set's iteration.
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
    const ObjectID masterID = objectID(Key::master);
    auto context = managedObjectContext();
    if (!masterID || !context)
        return 1;
    auto request = FetchRequest::forEntity(entityName());
    request.predicate =
        *Predicate::parse(QStringLiteral("%K == %@"), {Key::master.name(), QVariant::fromValue(masterID)});
    // Starting at 0 makes a null maximum, meaning no versions, give 1. With the numbers 0, 1 and 4
    // the maximum is 4 and the answer 5.
    qint64 largest = 0;
    // Two different outcomes: a failed query has no value at all, while a query that matched
    // nothing succeeds with a null value.
    auto found = context->maximum(request, Key::versionNumber.name());
    if (found) {
        if (!found->isNull())
            largest = std::max<qint64>(0, found->toLongLong());
    } else {
        devlog::error(QStringLiteral("Reading the version numbers of a master failed: %1")
                          .arg(found.error().localizedDescription()));
        // Slower way to the same number when the query fails: goes through the master's version
        // objects one by one.
        for (const auto& version : master()->versions())
            largest = std::max<qint64>(largest, version->versionNumber());
    }
    // The addition is done in 64 bits and then capped, so a largest number of 2147483647 is
    // answered again instead of overflowing.
    return static_cast<int>(std::min<qint64>(largest + 1, std::numeric_limits<int>::max()));
}

// ---------------------------------------------------------------------------------------------
// Copies

std::shared_ptr<MOVersion> MOVersion::duplicateVersion() {
    return duplicateVersionIntoStack(stack());
}

std::shared_ptr<MOVersion> MOVersion::duplicateVersionIntoStack(const std::shared_ptr<MOStack>& stack) {
    auto context = managedObjectContext();
    if (!context)
        return nullptr;
    // Uses the entity of the actual object rather than MOVersion's, so a receiver of a derived
    // entity gets a copy of that same entity.
    auto copy = context->insertNewObject<MOVersion>(entity()->name());
    if (!copy)
        return nullptr;
    // The number is taken before the copy joins the master. A master with versions 0, 1 and 2
    // gives the copy 3.
    copy->setVersionNumber(isStackMasterVersion() ? versionNumber() : nextVersionNumber());
    copy->setCreatedDate(createdDate());
    copy->setStack(stack);
    // The pick is a one-to-one link, so handing it to the copy would take it away from the version
    // that holds it.
    copy->setPickStack(nullptr);
    copy->setMaster(master());
    copyAttributesToVersion(copy);
    // Comes last because it looks for the note that copyAttributesToVersion has just copied.
    letGoOfFilesWhenUndone(copy, context);
    return copy;
}

void MOVersion::copyAttributesToVersion(const std::shared_ptr<MOVersion>& target) {
    if (!target)
        return;
    copyAttributesAndNoteToVersion(target);
    auto document = nl::objectops::libraryDocument(*this);
    if (!document)
        return;
    // Without a library document or render engine the target still has its attributes and tags,
    // only no render options from here.
    if (auto engine = document->renderEngine()) {
        auto self = std::static_pointer_cast<MOVersion>(shared_from_this());
        engine->sync(target, engine->renderOptions(self));
    }
}

void MOVersion::copyAttributesAndNoteToVersion(const std::shared_ptr<MOVersion>& target) {
    if (!target)
        return;
    // Everything but identity, the version number and the dates of the version itself.
    for (int i = 0; i < Index::count; ++i)
        if (ownAttributeFlags[i] & schema::copied)
            target->setValue(i, value(i));
    // The collected list replaces the target's tags rather than adding to them: a target tagged A
    // that receives B and C ends with B and C only.
    std::vector<graph::ManagedObjectPtr> tags;
    for (const auto& tag : graph::ManagedObject::objects(Key::tags.index))
        tags.push_back(tag);
    target->setObjects(Key::tags.name(), tags);
    auto document = nl::objectops::libraryDocument(*this);
    if (!document)
        return;
    if (auto notes = document->noteManager()) {
        const QString source = uuid();
        // A failed copy is logged by the note manager; the copy goes on without the note.
        if (notes->hasNote(source))
            (void)notes->duplicateNote(source, target->uuid());
    }
}

bool MOVersion::attachFileWithURL(const QUrl& url, bool isManaged) {
    const auto file = MOAttachmentFile::fileWithURL(url, isManaged, managedObjectContext());
    if (!file)
        return false;
    // Linked from the attachment's side; its versions relationship is declared as the inverse of
    // this version's attachments.
    file->addToVersions(std::static_pointer_cast<MOVersion>(shared_from_this()));
    return true;
}

// ---------------------------------------------------------------------------------------------
// The layer link

namespace layer {

// Null can also come from the last link, when the image document exists but has no version, so
// callers must check the result.
std::shared_ptr<MOVersion> version(const MOLayer& layer) {
    auto image = layer.image();
    auto document = image ? image->imageDocument() : nullptr;
    return document ? document->version() : nullptr;
}

} // namespace layer

} // namespace nl
