/*
 * Builds the fixed tree of system folders for a new library, then finds, walks, names and draws
 * folders of any kind. The tree is first laid out as plain descriptions, and newFolder turns each
 * into a stored object, parent before children. Lookups are fetches in a graph context, while
 * walks and queries follow the parent and children links between folders. Type, subtype and state
 * numbers tie the parts together: the tree assigns them, and the lookups, lock rules and symbols
 * read them back. The one piece of process-wide state is the symbol image provider, which has to
 * be set before image() can return a picture.
 */
#include "catalogs/CatalogObject.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "model/NewLibrary.h"
#include "platform/DeveloperLog.h"
#include "platform/graph/Context.h"

#include <array>
#include <unordered_set>

#include <QCoreApplication>
#include <QDate>
#include <QImage>
#include <QPainter>

namespace nl {

using graph::Predicate;
using graph::PredicatePtr;

namespace {

const char* const folderCategory = "MOFolder";

// The translation context must stay "MOFolder", the same one the QT_TRANSLATE_NOOP entries of the
// symbol table use, or their texts would not be found.
QString localized(const char* english) {
    return QCoreApplication::translate("MOFolder", english);
}

// A format that does not parse is logged and gives null instead of an error, so one bad predicate
// leaves its folder without a rule but does not stop the rest of the tree.
PredicatePtr predicate(const QString& format, const QVariantList& arguments = {}) {
    auto parsed = Predicate::parse(format, arguments);
    if (!parsed) {
        devlog::error(
            devlog::Subsystem::Nightloom, folderCategory,
            QStringLiteral("Invalid folder predicate: %1").arg(parsed.error().localizedDescription()));
        return nullptr;
    }
    return *parsed;
}

// Root folders are simply those without a parent; no single top object holds them.
std::vector<std::shared_ptr<MOFolder>> rootFolders(const graph::ContextPtr& context) {
    return contextops::fetchObjectsForEntity<MOFolder>(context, QStringLiteral("parent == nil"));
}

// Adds the versions not yet in the set.
void unite(MOFolder::Versions& into, std::unordered_set<graph::ObjectID>& seen,
           const MOFolder::Versions& more) {
    // insert().second is true only for an ID not met before. Callers pass the same set along with
    // the same result, so a version reached through several children is kept once, at its first
    // position.
    for (const auto& version : more)
        if (version && seen.insert(version->objectID()).second)
            into.push_back(version);
}

// Pre-order: the block sees a folder before its children, which are read only after it returns.
// The stop flag is local to each call, so setting it skips the subtree below that folder and
// nothing else; its siblings are still visited.
void walk(const std::shared_ptr<MOFolder>& folder, const MOFolder::Block& block) {
    bool stop = false;
    block(folder, stop);
    if (stop)
        return;
    for (const auto& child : folder->children())
        walk(child, block);
}

} // namespace

// ---- The system tree ----

std::vector<FolderDescription> MOFolder::systemTreeDescription() {
    const QString album = QStringLiteral("album == nil AND versionState == %@");
    // Type 2 marks a smart album. In the tree below, folderState is the version state shown plus
    // bit 2, the system mark: 1 gives 3, 4 gives 6, 8 gives 10 and 16 gives 18.
    auto smart = [](QString name, int subtype, int folderState, PredicatePtr p) {
        FolderDescription d;
        d.name = std::move(name);
        d.type = 2;
        d.subtype = subtype;
        d.folderState = folderState;
        d.predicate = std::move(p);
        return d;
    };
    // Type 1 with state 2: a system folder that carries no predicate of its own and groups the
    // smart albums given as children.
    auto area = [](QString name, int subtype, std::vector<FolderDescription> children) {
        FolderDescription d;
        d.name = std::move(name);
        d.type = 1;
        d.subtype = subtype;
        d.folderState = 2;
        d.children = std::move(children);
        return d;
    };
    // The start of each period stays a variable in the predicate. A date worked out here would be
    // frozen at the moment the library is made.
    const QString imports = QStringLiteral("master != nil AND master.file.createdDate >= ");
    // The order of this list becomes the stored sequence. Subtypes must stay unique and unchanged,
    // since folderWithType, isInboxFolder and the symbol table find folders by them; the names are
    // localized, and four of the folders are called Inbox.
    return {
        smart(
            localized("Inbox"), 5, 3,
            predicate(QStringLiteral("album == nil AND (versionState == %@ OR versionState == %@)"), {1, 4})),
        area(localized("Calibration"), 14,
             {smart(localized("Master Bias"), 15, 2, imageTypePredicate(QStringLiteral("MasterBias"))),
              smart(localized("Master Dark"), 18, 2, imageTypePredicate(QStringLiteral("MasterDark"))),
              smart(localized("Master Flat"), 21, 2, imageTypePredicate(QStringLiteral("MasterFlat")))}),
        area(localized("Imports"), 9,
             {smart(localized("Today"), 10, 2, predicate(imports + QStringLiteral("$beginningOfToday"))),
              smart(localized("Yesterday"), 11, 2,
                    predicate(imports + QStringLiteral("$beginningOfYesterday AND master.file.createdDate < "
                                                       "$beginningOfToday"))),
              smart(localized("This Week"), 12, 2, predicate(imports + QStringLiteral("$beginningOfWeek"))),
              smart(localized("This Month"), 13, 2,
                    predicate(imports + QStringLiteral("$beginningOfMonth")))}),
        area(localized("Favorites"), 1, {smart(localized("Inbox"), 6, 6, predicate(album, {4}))}),
        area(localized("Archive"), 2, {smart(localized("Inbox"), 7, 10, predicate(album, {8}))}),
        area(localized("Trash"), 3, {smart(localized("Inbox"), 8, 18, predicate(album, {16}))}),
    };
}

// Does not look for an existing tree, so a second call on the same context would add a second set
// of folders. The top entries get no parent and the sequences 0 (Inbox) to 5 (Trash).
void MOFolder::initLibrary(const std::shared_ptr<graph::Context>& context) {
    const auto tree = systemTreeDescription();
    for (std::size_t i = 0; i < tree.size(); ++i)
        newFolder(context, tree[i], nullptr, static_cast<int>(i));
}

// Makes the folder, fills it in, then calls itself for the children with this folder as parent.
// Returns null for a type other than 1 or 2, and then none of the described children are made
// either.
std::shared_ptr<MOFolder> MOFolder::newFolder(const std::shared_ptr<graph::Context>& context,
                                              const FolderDescription& description,
                                              const std::shared_ptr<MOFolder>& parent, int sequence) {
    // The two placeholder names are replaced once, on creation, by the current local date: on 5
    // March 2031 "@year" gives "2031" and "@today" gives "2031-03-05". The stored name does not
    // change afterwards.
    QString name = description.name;
    if (name == QLatin1String("@year"))
        name = QDate::currentDate().toString(QStringLiteral("yyyy"));
    else if (name == QLatin1String("@today"))
        name = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));

    std::shared_ptr<MOFolder> folder;
    if (description.type == 2)
        folder = contextops::newObject<MOSmartAlbum>(context);
    else if (description.type == 1)
        folder = MOAlbum::albumWithManagedObjectContext(context);
    if (!folder) {
        devlog::error(
            devlog::Subsystem::Nightloom, folderCategory,
            QStringLiteral("Cannot make a folder of type %1 for '%2'").arg(description.type).arg(name));
        return nullptr;
    }
    folder->setSequence(sequence);
    folder->setParent(parent);
    folder->setFolderType(description.type);
    folder->setFolderSubtype(description.subtype);
    folder->setName(name);
    folder->setFolderState(description.folderState);
    // An unset value leaves the lock as the new object has it, which differs from storing false.
    if (description.locked)
        folder->setLocked(*description.locked);
    // Only smart albums take a predicate; one given in an album's description is ignored.
    if (auto smart = std::dynamic_pointer_cast<MOSmartAlbum>(folder))
        smart->setEditorPredicate(description.predicate);
    // A child that cannot be made is skipped but still uses up its index, so the sequences may
    // have gaps while keeping their order.
    for (std::size_t i = 0; i < description.children.size(); ++i)
        newFolder(context, description.children[i], folder, static_cast<int>(i));
    return folder;
}

// With undo registration off, the user cannot undo the initial content of the library away. The
// call waits for the block, which is what makes capturing context by reference valid.
void initializeNewLibrary(const graph::ContextPtr& context) {
    contextops::disableUndoRegistrationUsingBlockAndWait(context, [&] {
        MOFolder::initLibrary(context);
        MOFolderTag::initLibrary(context);
        MOVersionTag::initLibrary(context);
    });
}

// ---- Lookups ----

std::shared_ptr<MOFolder> MOFolder::folderWithUUID(const QString& uuid,
                                                   const std::shared_ptr<graph::Context>& context) {
    // No sort order is asked for, so if several folders shared a UUID, which one is returned would
    // be left to the fetch.
    const auto found = contextops::fetchObjectsForEntity<MOFolder>(context, QStringLiteral("%K == %@"),
                                                                {MOFolder::Key::uuid.name(), uuid});
    return found.empty() ? nullptr : found.front();
}

std::shared_ptr<MOFolder> MOFolder::folderWithType(int type, int subtype,
                                                   const std::shared_ptr<graph::Context>& context) {
    const auto found = contextops::fetchObjectsForEntity<MOFolder>(
        context, QStringLiteral("%K == %@ AND %K == %@"),
        {MOFolder::Key::folderType.name(), type, MOFolder::Key::folderSubtype.name(), subtype});
    return found.empty() ? nullptr : found.front();
}

// Type 2 with subtype 5 is the top-level Inbox of the system tree. Searching by numbers works
// whatever language its name was stored in.
std::shared_ptr<MOFolder> MOFolder::inboxFolder(const std::shared_ptr<graph::Context>& context) {
    return folderWithType(2, 5, context);
}

std::shared_ptr<MOFolder> MOFolder::systemFolder(int kind, const std::shared_ptr<graph::Context>& context) {
    QString name;
    if (kind == 0)
        name = QStringLiteral("Calibration");
    else if (kind == 1)
        name = QStringLiteral("Objects");
    else
        return nullptr;
    const auto found = contextops::fetchObjectsForEntity<MOFolder>(context, QStringLiteral("%K == %@"),
                                                                {MOFolder::Key::name.name(), name});
    return found.empty() ? nullptr : found.front();
}

// Null entries are skipped and repeated folders collapse into one UUID.
QSet<QString> MOFolder::uuidsFromFolders(const std::vector<std::shared_ptr<MOFolder>>& folders) {
    QSet<QString> uuids;
    for (const auto& folder : folders)
        if (folder)
            uuids.insert(folder->uuid());
    return uuids;
}

// ---- Walking ----

void MOFolder::enumerateFolder(const std::shared_ptr<MOFolder>& folder,
                               const std::shared_ptr<graph::Context>& context, const Block& block) {
    if (folder) {
        walk(folder, block);
        return;
    }
    // Without a folder the whole library is walked, and the block is first called with null to
    // stand for the level above the roots. Blocks must therefore accept null; stopping there ends
    // the entire walk, whereas stopping at a root skips only that root's subtree.
    bool stop = false;
    block(nullptr, stop);
    if (stop)
        return;
    for (const auto& root : rootFolders(context))
        walk(root, block);
}

// shared_from_this needs the folder to be owned by a shared_ptr already, so this cannot be called
// from a constructor.
void MOFolder::enumerateFolderUsingBlock(const Block& block) {
    walk(std::static_pointer_cast<MOFolder>(shared_from_this()), block);
}

// ---- Predicates ----

PredicatePtr MOFolder::imageTypePredicate(const QString& imageType) {
    // The match is a substring test that ignores case and diacritics, so "MasterDark" also finds
    // "masterdark 300s".
    return predicate(QStringLiteral("%K contains[cd] %@"), {MOVersion::Key::imageType.name(), imageType});
}

PredicatePtr MOFolder::imageTypePredicate(const QString& imageType, int notFolderSubtype) {
    // A version outside any stack passes on its image type alone. One in a stack must also have a
    // stack whose album is of another subtype than the given one.
    return predicate(
        QStringLiteral("(%K contains[cd] %@) AND (stack == nil OR stack.album.folderSubtype != %@)"),
        {MOVersion::Key::imageType.name(), imageType, notFolderSubtype});
}

PredicatePtr MOFolder::tagPredicate(const QString& tagName, const QString& imageType) {
    return Predicate::andPredicate(
        {predicate(QStringLiteral("\"x.tags\" ==[c] %@"), {tagName}), imageTypePredicate(imageType)});
}

// Tag searches without an image type are limited to versions whose type contains "Light"; the
// catalog object variant below comes through here and inherits that limit.
PredicatePtr MOFolder::tagPredicate(const QString& tagName) {
    return tagPredicate(tagName, QStringLiteral("Light"));
}

PredicatePtr MOFolder::tagPredicateForCatalogObjectType(std::int64_t catalogObjectType) {
    return tagPredicate(CatalogObject::tagNameForType(catalogObjectType));
}

// ---- Tree queries ----

QString MOFolder::folderTypeName(int type) {
    switch (type) {
    case 0:
        return QStringLiteral("Folder");
    case 1:
        return QStringLiteral("Album");
    case 2:
        return QStringLiteral("Smart Album");
    default:
        return {};
    }
}

// Builds the path from the root down by recursion, leaving out empty names so that no doubled
// slash appears: "A", an unnamed folder and "C" give "A/C". A slash inside a name is not escaped,
// so the result is for display rather than for splitting.
QString MOFolder::path() const {
    const auto above = parent();
    const QString base = above ? above->path() : QString();
    const QString own = name();
    if (base.isEmpty())
        return own;
    return own.isEmpty() ? base : base + u'/' + own;
}

// The list includes this folder itself, which the name checks below inherit.
std::vector<std::shared_ptr<MOFolder>> MOFolder::siblings() const {
    if (const auto above = parent())
        return above->children();
    return rootFolders(managedObjectContext());
}

// Names clash only within one folder type, and the comparison is case-sensitive. As the folder is
// among its own siblings, its current name counts as a clash too.
bool MOFolder::hasSiblingWithName(const QString& name) const {
    const int type = folderType();
    for (const auto& sibling : siblings())
        if (sibling->folderType() == type && sibling->name() == name)
            return true;
    return false;
}

bool MOFolder::hasChildWithName(const QString& name, int type) const {
    for (const auto& child : children())
        if (child->folderType() == type && child->name() == name)
            return true;
    return false;
}

// Depth-first through all levels below; the folder's own type does not count.
bool MOFolder::hasDescendantWithType(int type) const {
    for (const auto& child : children())
        if (child->folderType() == type || child->hasDescendantWithType(type))
            return true;
    return false;
}

bool MOFolder::hasAncestorWithType(int type) const {
    for (auto above = parent(); above; above = above->parent())
        if (above->folderType() == type)
            return true;
    return false;
}

// Covers the main Inbox (5) and those under Favorites (6), Archive (7) and Trash (8).
bool MOFolder::isInboxFolder() const {
    const int subtype = folderSubtype();
    return subtype >= 5 && subtype <= 8;
}

// Tests bit 2 alone, because the other bits carry the version state: 18 is 16 + 2, a system folder
// for state 16.
bool MOFolder::isSystemFolder() const {
    return (folderState() & 2) != 0;
}

// A system folder answers true whatever its parents are, which is how the built-in tree is kept
// from editing without a stored lock. The folder's own lock is not looked at here;
// isLockedOrHasLockedAncestor adds it.
bool MOFolder::hasLockedAncestor() const {
    if (isSystemFolder())
        return true;
    // A damaged store could link parents in a circle; no real tree is this deep.
    int depth = 0;
    for (auto above = parent(); above && depth < 4096; above = above->parent(), ++depth)
        if (above->locked())
            return true;
    return false;
}

bool MOFolder::isLockedOrHasLockedAncestor() const {
    return locked() || hasLockedAncestor();
}

bool MOFolder::isEditableFolder() const {
    return !isLockedOrHasLockedAncestor();
}

QString MOFolder::uniqueNameWithPrefix(const QString& prefix) const {
    // Candidates are put together from the prefix, a space and a number; the prefix is never
    // used as a format, so any character in it (also "%") stays as it is.
    const int type = folderType();
    // Collecting the names once spares a pass over the siblings for each candidate. This folder's
    // own name is among them.
    QSet<QString> taken;
    for (const auto& sibling : siblings())
        if (sibling->folderType() == type)
            taken.insert(sibling->name());
    if (!taken.contains(prefix))
        return prefix;
    // Numbering starts at 2, the bare prefix counting as the first: with "Album" and "Album 2"
    // taken the result is "Album 3". The loop ends because the set of taken names is finite.
    for (int n = 2;; ++n) {
        const QString candidate = prefix + u' ' + QString::number(n);
        if (!taken.contains(candidate))
            return candidate;
    }
}

// The link is made from the file's side of the relationship. False means that no file object could
// be had for the URL, and the folder is then unchanged.
bool MOFolder::attachFileWithURL(const QUrl& url, bool isManaged) {
    const auto file = MOAttachmentFile::fileWithURL(url, isManaged, managedObjectContext());
    if (!file)
        return false;
    file->addToFolders(std::static_pointer_cast<MOFolder>(shared_from_this()));
    return true;
}

// Refuses a blank name and one already used by a sibling of the same type, which includes the
// folder's present name, so false can also mean that nothing needed changing. The name is stored
// as given, without trimming.
bool MOFolder::renameTo(const QString& name) {
    if (name.trimmed().isEmpty() || hasSiblingWithName(name))
        return false;
    setName(name);
    return true;
}

// ---- Versions ----

MOFolder::Versions MOFolder::versions() const {
    // Gathers from the children only, so a folder without any gives an empty list here. Order
    // follows the children, each version staying where it was first met.
    Versions result;
    std::unordered_set<graph::ObjectID> seen;
    for (const auto& child : children())
        unite(result, seen, child->versions());
    return result;
}

// Works as versions() does, but hands the candidates down so that each child chooses among them.
MOFolder::Versions MOFolder::filteredVersions(const Versions& candidates) const {
    Versions result;
    std::unordered_set<graph::ObjectID> seen;
    for (const auto& child : children())
        unite(result, seen, child->filteredVersions(candidates));
    return result;
}

// ---- Picture ----

namespace {

// Rows are found by position: row 0 belongs to subtype 1. Inserting or removing a row shifts all
// later subtypes and the mask below with them.
struct SubtypeSymbol {
    const char* name; // English, the key of the localized text
    const char* symbol;
};

// Subtypes 1 to 21; those whose bit is clear in the mask show their type's symbol instead.
constexpr std::array<SubtypeSymbol, 21> subtypeSymbols = {{
    {QT_TRANSLATE_NOOP("MOFolder", "Favorites"), "heart"},
    {QT_TRANSLATE_NOOP("MOFolder", "Archive"), "archivebox"},
    {QT_TRANSLATE_NOOP("MOFolder", "Trash"), "trash"},
    {QT_TRANSLATE_NOOP("MOFolder", "Inbox"), "tray"},
    {QT_TRANSLATE_NOOP("MOFolder", "Inbox"), "tray"},
    {QT_TRANSLATE_NOOP("MOFolder", "Inbox"), "tray"},
    {QT_TRANSLATE_NOOP("MOFolder", "Inbox"), "tray"},
    {QT_TRANSLATE_NOOP("MOFolder", "Inbox"), "tray"},
    {QT_TRANSLATE_NOOP("MOFolder", "Recents"), "clock"},
    {QT_TRANSLATE_NOOP("MOFolder", "Recents"), "clock"},
    {QT_TRANSLATE_NOOP("MOFolder", "Recents"), "clock"},
    {QT_TRANSLATE_NOOP("MOFolder", "Recents"), "clock"},
    {QT_TRANSLATE_NOOP("MOFolder", "Recents"), "clock"},
    {QT_TRANSLATE_NOOP("MOFolder", "Calibration"), "star"},
    {QT_TRANSLATE_NOOP("MOFolder", "Calibration"), "star"},
    {QT_TRANSLATE_NOOP("MOFolder", "Inbox"), "tray"},
    {QT_TRANSLATE_NOOP("MOFolder", "Inbox"), "tray"},
    {QT_TRANSLATE_NOOP("MOFolder", "Calibration"), "star"},
    {QT_TRANSLATE_NOOP("MOFolder", "Inbox"), "tray"},
    {QT_TRANSLATE_NOOP("MOFolder", "Inbox"), "tray"},
    {QT_TRANSLATE_NOOP("MOFolder", "Calibration"), "star"},
}};
// Bit n stands for subtype n + 1. Set are bits 0 to 2, 4 to 14, 17 and 20, that is subtypes 1 to
// 3, 5 to 15, 18 and 21; subtypes 4, 16, 17, 19 and 20 fall back to the type's symbol.
constexpr std::uint32_t subtypesWithSymbols = 0x127FF7;

// A static inside a function is built on first use, so a provider can be set even during the
// start-up of other static objects.
MOFolder::SymbolImageProvider& symbolImageProvider() {
    static MOFolder::SymbolImageProvider provider;
    return provider;
}

} // namespace

FolderSymbol MOFolder::symbol() const {
    FolderSymbol s;
    const int type = folderType();
    s.name = type == 1   ? QStringLiteral("rectangle.stack")
             : type == 2 ? QStringLiteral("gearshape")
                         : QStringLiteral("folder");
    s.accessibilityDescription = folderTypeName(type);
    // Subtype 0 gives -1 here and fails the range check, so such a folder keeps the symbol of its
    // type. The range must be tested before the shift, which is undefined for a negative count.
    const int index = folderSubtype() - 1;
    if (index >= 0 && index < static_cast<int>(subtypeSymbols.size()) &&
        (subtypesWithSymbols >> index & 1u)) {
        s.name = QString::fromLatin1(subtypeSymbols[index].symbol);
        s.accessibilityDescription = localized(subtypeSymbols[index].name);
    }
    // System folders count as locked through hasLockedAncestor, so they are excluded here;
    // otherwise the whole built-in tree would show a padlock.
    s.lockOverlay = isLockedOrHasLockedAncestor() && !isSystemFolder();
    return s;
}

void MOFolder::setSymbolImageProvider(SymbolImageProvider provider) {
    symbolImageProvider() = std::move(provider);
}

// Gives a null image when no provider is set or when it has no picture for the symbol, so callers
// must be ready for one.
QImage MOFolder::image() const {
    const auto& provider = symbolImageProvider();
    if (!provider)
        return {};
    const FolderSymbol s = symbol();
    QImage picture = provider(s.name);
    if (s.lockOverlay && !picture.isNull())
        picture = imageWithLockOverlay(picture, provider(QStringLiteral("lock.fill")));
    return picture;
}

// If either picture is null the image comes back as it was, so a missing lock symbol costs the
// overlay but not the folder's picture.
QImage MOFolder::imageWithLockOverlay(const QImage& image, const QImage& lock) {
    if (image.isNull() || lock.isNull())
        return image;
    // Painting goes to a separate result, leaving the caller's image untouched. The premultiplied
    // format has an alpha channel and is one QPainter blends efficiently.
    QImage result = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // The lock takes up 1/2.5 of each side, centred across and a quarter of the free height above
    // the lower edge. For a 100 by 100 image it is 40 by 40 at x = 30 and y = 100 - 40 - 15 = 45.
    const double width = image.width() / 2.5;
    const double height = image.height() / 2.5;
    const double x = (image.width() - width) * 0.5;
    // The offset is measured upwards from the lower edge, as the platform's image coordinates
    // run; a QImage counts rows from the top.
    const double y = image.height() - height - (image.height() - height) * 0.25;
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(x, y, width, height), lock);
    painter.end();
    return result;
}

} // namespace nl
