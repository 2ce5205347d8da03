#pragma once

// The library's object model, version 1: fourteen entities, their attributes, relationships with
// inverses and delete rules, and one class per entity (entity name = class name) with typed
// accessors and insertion hooks.
//
// Delete rules: a delete cascades only into what an object owns: a master into its file and its
// versions, a stack into its stack version, an album into its stacks, a tag into its children.
// Every other relationship is nullified; nothing cascades from folders or stacks into versions or
// masters. "uuid" is indexed but not unique: one save may delete a folder and insert an album
// that takes over its UUID.
//
// Absent metadata: doubles that come from image metadata are -999, the binning 1 x 1, the
// constellation 0, a new version's weight 1.

#include "foundation/math/Geometry.h"
#include "foundation/values/Pair.h"
#include "platform/graph/ManagedObject.h"
#include "platform/graph/Model.h"
#include "platform/graph/Predicate.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>

QT_FORWARD_DECLARE_CLASS(QImage)

namespace nl {

class Progress;

class MOFile;
class MOMasterFile;
class MOAttachmentFile;
class MOMaster;
class MOSourceFolder;
class MOFolder;
class MOAlbum;
class MOSmartAlbum;
class MOTag;
class MOFolderTag;
class MOVersionTag;
class MOVersion;
class MOStackVersion;
class MOStack;
class WCS;
class CatalogContainer;
class MOImage;
class ImageDocument;
class VariantProperty;

// An unordered collection of versions of one context (one object per version there, so pointers
// compare as identities).
using VersionSet = std::unordered_set<std::shared_ptr<MOVersion>>;

// The base of every model class: identity on insertion and typed relationship reads.
class MOObject : public graph::ManagedObject {
public:
    // A new UUID string as the model stores it (upper-case, without braces).
    static QString newUUIDString();

protected:
    // Sets "uuid" and "createdDate" where the entity has them.
    void awakeFromInsert() override;

    template <typename T>
    std::vector<std::shared_ptr<T>> related(const QString& relationship) const {
        std::vector<std::shared_ptr<T>> result;
        for (const auto& object : objects(relationship))
            if (auto typed = std::dynamic_pointer_cast<T>(object))
                result.push_back(std::move(typed));
        return result;
    }
};

class MOFile : public MOObject {
public:
    static QString entityName() { return QStringLiteral("MOFile"); }
    QString uuid() const;
    void setUuid(const QString& value);
    QDateTime createdDate() const;
    void setCreatedDate(const QDateTime& value);
    QByteArray bookmarkData() const;
    void setBookmarkData(const QByteArray& value);
    bool isManaged() const;
    void setIsManaged(bool value);
    QString dataHash() const;
    void setDataHash(const QString& value);
    qint64 fileSize() const;
    void setFileSize(qint64 value);
    QDateTime fileModifiedDate() const;
    void setFileModifiedDate(const QDateTime& value);
    QDateTime fileCreatedDate() const;
    void setFileCreatedDate(const QDateTime& value);

    // File references (MOFile.cpp). Reading options are accepted for the document's sake;
    // the process's coordinator knows only reading and writing.
    using Accessor = std::function<void(const QUrl& url)>;
    // A bookmark in the form the managed flag selects: relative to the package for a managed
    // file, an absolute read-only one otherwise.
    [[nodiscard]] static Expected<QByteArray>
    bookmarkDataForURL(const QUrl& url, const std::shared_ptr<graph::Context>& context);
    [[nodiscard]] static Expected<QByteArray>
    bookmarkDataForURL(const QUrl& url, const QUrl& documentURL, bool managed,
                       const std::shared_ptr<graph::Context>& context);
    // The file's URL now, refreshing a stale bookmark (stored unless the document is locked or in
    // viewing mode); an empty URL when it does not resolve. Any thread.
    QUrl resolveURL();
    QUrl resolveURL(const QUrl& packageURL);
    // The resolved path, or the one recorded in the bookmark; empty without either.
    QString path();
    QString name();
    bool isAvailable();
    // Size, modification and creation time against the stored ones (times in milliseconds; a
    // creation time missing on either side is no difference). Never reads the contents.
    bool isModified();
    // Re-reads size, times and, for an unmanaged regular file, the digest. On the context's queue.
    [[nodiscard]] Expected<void> syncFile();
    // Runs the accessor under coordinated access to the file; an error (Cocoa code 4 when the
    // file does not resolve) means the accessor did not run.
    [[nodiscard]] Expected<void> coordinateReadingWithOptions(int options, const Accessor& accessor);
    [[nodiscard]] Expected<void> coordinateWritingWithOptions(int options, const Accessor& accessor);
    // Every file of the context resolved against a package (unresolved ones left out), by uuid.
    static std::map<QString, QUrl> resolveURLs(const QUrl& packageURL,
                                               const std::shared_ptr<graph::Context>& context);
    // New bookmarks against a new package for the files named, then a save. A file whose new
    // bookmark cannot be made keeps its old one; a failing save is the error.
    [[nodiscard]] static Expected<void>
    updateBookmarkDataForURLs(const std::map<QString, QUrl>& urls, const QUrl& documentURL,
                              const std::shared_ptr<graph::Context>& context);
};

class MOMasterFile : public MOFile {
public:
    static QString entityName() { return QStringLiteral("MOMasterFile"); }
    std::shared_ptr<MOMaster> master() const;
    void setMaster(const std::shared_ptr<MOMaster>& object);

    // Masters and master files (MOMaster.cpp).
    // A new master file for the file at the URL: attributes, bookmark and, for an unmanaged
    // regular file, the SHA-1 digest (read in pieces). Null after a log line when any of them
    // fails; nothing is inserted then. The caller sets the master's file.
    static std::shared_ptr<MOMasterFile> masterFileWithURL(const QUrl& url,
                                                           const std::shared_ptr<graph::Context>& context);
    // The extensions and type identifiers the open and import panels allow.
    static QStringList allowedFileTypes();
    // Master type by extension, compared in upper case: 0 own format, 1 FITS, 2 SBIG, 3 XISF,
    // 4 anything else.
    static int fileTypeFromExtension(const QString& extension);
};

class MOAttachmentFile : public MOFile {
public:
    static QString entityName() { return QStringLiteral("MOAttachmentFile"); }
    std::vector<std::shared_ptr<MOFolder>> folders() const;
    void addToFolders(const std::shared_ptr<MOFolder>& object);
    void removeFromFolders(const std::shared_ptr<MOFolder>& object);
    std::vector<std::shared_ptr<MOVersion>> versions() const;
    void addToVersions(const std::shared_ptr<MOVersion>& object);
    void removeFromVersions(const std::shared_ptr<MOVersion>& object);

    // Attachments (MOAttachmentFile.cpp): files and packages attached to folders and versions,
    // embedded (copied into "Attachments/<first two>/<uuid>/<name>" in the package) or linked
    // (bookmarked where they lie), found again by the digest of their content.
    //
    // The attachment for the file or package at the URL: an existing one with the same digest
    // (embedded: any; linked: the one whose file is at the same path), else a new one. Null after
    // a log line when the item cannot be read, is neither a regular file nor a package (a plain
    // folder, a link), or cannot be copied or bookmarked; nothing is inserted then, and nothing
    // is left in the package. The caller adds its folders or versions. Any thread.
    static std::shared_ptr<MOAttachmentFile> fileWithURL(const QUrl& url, bool isManaged,
                                                         const std::shared_ptr<graph::Context>& context);
    // Every attachment of the context with the digest and managed flag. Any thread.
    static std::vector<std::shared_ptr<MOAttachmentFile>>
    filesWithDataHash(const QString& dataHash, bool isManaged,
                      const std::shared_ptr<graph::Context>& context);
    // The digest stored in dataHash, as 40 lower-case hex digits, read in pieces. A regular file:
    // the SHA-1 of its bytes. A package: the SHA-1 over its regular files (hidden ones too, links
    // not followed) in the byte order of their paths relative to the package, each fed as the
    // path's length (8 bytes, big-endian), the path (UTF-8, "/" between components), the file's
    // size (8 bytes, big-endian) and its bytes; an empty package gets the SHA-1 of no bytes.
    // Anything else is an error. Failures are logged.
    [[nodiscard]] static Expected<QString> dataHashForURL(const QUrl& url);
    // A folder counts as a package (one document) when its extension, in any case, is in this
    // table: application and code bundles (app, bundle, framework, plugin), rich text with
    // attachments (rtfd), office documents (pages, key, numbers), media projects (fcpbundle,
    // logicx, band), disk-image bundles (sparsebundle), photo libraries (photoslibrary) and this
    // program's own libraries (nightloom).
    static const QStringList& packageExtensions();
    static bool isPackageURL(const QUrl& url);

    // "Attachments/<first two>/<uuid>" in the package. Only a canonical UUID text names a path: any
    // other uuid gets an empty URL and a log line. On the context's queue.
    QUrl attachmentContainerURL() const;
    // Creates the container with its missing parents; NO after a log line on failure.
    bool createAttachmentContainerFolders() const;
    // Detaching: each removes its owners, then conditionallyRemoveAttachment. On the context's queue.
    void removeAttachmentFromFolder(const std::shared_ptr<MOFolder>& folder);
    void removeAttachmentFromVersions(const std::vector<std::shared_ptr<MOVersion>>& versions);
    // Without folders and versions: deletes the attachment; an embedded copy leaves the disk once
    // the deletion is saved and no undo can bring the attachment back (PendingFileRemovals).
    void conditionallyRemoveAttachment();
};

class MOMaster : public MOObject {
public:
    static QString entityName() { return QStringLiteral("MOMaster"); }
    QString uuid() const;
    void setUuid(const QString& value);
    int masterType() const;
    void setMasterType(int value);
    int layerType() const;
    void setLayerType(int value);
    int layerCount() const;
    void setLayerCount(int value);
    int sourceId() const;
    void setSourceId(int value);
    QString dataId() const;
    void setDataId(const QString& value);
    std::shared_ptr<MOMasterFile> file() const;
    void setFile(const std::shared_ptr<MOMasterFile>& object);
    std::shared_ptr<MOSourceFolder> sourceFolder() const;
    void setSourceFolder(const std::shared_ptr<MOSourceFolder>& object);
    std::vector<std::shared_ptr<MOVersion>> versions() const;
    void addToVersions(const std::shared_ptr<MOVersion>& object);
    void removeFromVersions(const std::shared_ptr<MOVersion>& object);

    // The managed layout "Masters/<first two characters>/<uuid>/<uuid>.FITS|kxif" in the package.
    // Only a canonical UUID text (36 hex digits and dashes) names a path: any other uuid gets an
    // empty URL and a log line, so that a damaged store cannot point outside the package.
    QUrl masterContainerURL() const;
    // Creates the container with its missing parents; NO after a log line on failure.
    bool createMasterContainerFolders() const;
    // The resolved URL of the master's file; otherwise where the managed file is or would be.
    QUrl managedMasterURL() const;
    // Version number 0 of the master, or null.
    std::shared_ptr<MOVersion> masterVersion() const;
    static QSet<QString> uuidsFromMasters(const std::vector<std::shared_ptr<MOMaster>>& masters);
    // Whether the text is a UUID as the model writes it, in either case.
    static bool isCanonicalUUID(const QString& uuid);
};

class MOSourceFolder : public MOObject {
public:
    static QString entityName() { return QStringLiteral("MOSourceFolder"); }
    QString uuid() const;
    void setUuid(const QString& value);
    QDateTime createdDate() const;
    void setCreatedDate(const QDateTime& value);
    QByteArray bookmarkData() const;
    void setBookmarkData(const QByteArray& value);
    int options() const;
    void setOptions(int value);
    QDateTime autoImportDate() const;
    void setAutoImportDate(const QDateTime& value);
    QString autoImportAlbumUUID() const;
    void setAutoImportAlbumUUID(const QString& value);
    QString autoImportStackUUID() const;
    void setAutoImportStackUUID(const QString& value);
    QString autoImportFolderUUID() const;
    void setAutoImportFolderUUID(const QString& value);
    std::vector<std::shared_ptr<MOMaster>> masters() const;
    void addToMasters(const std::shared_ptr<MOMaster>& object);
    void removeFromMasters(const std::shared_ptr<MOMaster>& object);

    // Source folders (MOSourceFolder.cpp).
    using Accessor = std::function<void(const QUrl& url)>;
    static std::shared_ptr<MOSourceFolder>
    sourceFolderWithUUID(const QString& uuid, const std::shared_ptr<graph::Context>& context);
    // A read-only bookmark of the folder, or a minimal one when that cannot be made.
    [[nodiscard]] static Expected<QByteArray> bookmarkDataForURL(const QUrl& url);
    // Every source folder that has a path, by that path (the recorded one when it does not
    // resolve). Any thread.
    static std::map<QString, std::shared_ptr<MOSourceFolder>>
    sourceFoldersDictionary(const std::shared_ptr<graph::Context>& context);
    static std::shared_ptr<MOSourceFolder>
    sourceFolderWithURL(const QUrl& url, const std::shared_ptr<graph::Context>& context);
    // The folder's URL now, refreshing a stale bookmark (stored unless the document is locked).
    QUrl resolveURL();
    QString path();
    QString name();
    bool isAvailable();
    // The accessor runs under coordinated access; a folder that does not resolve is an error
    // (Cocoa code 4) and the accessor does not run.
    [[nodiscard]] Expected<void> coordinateReadingWithOptions(int options, const Accessor& accessor);
    [[nodiscard]] Expected<void> coordinateWritingWithOptions(int options, const Accessor& accessor);
    // Points the folder at a new place (an undoable change) and its masters whose files are
    // missing at the files of the same name there.
    [[nodiscard]] Expected<void> relocateToURL(const QUrl& url);
    // With `recursive`, also every source folder below the current path; every folder is tried,
    // and the first failure is the answer.
    [[nodiscard]] Expected<void> relocateToURL(const QUrl& url, bool recursive);
};

// A node of the folder tree as a tree description gives it (MOFolder::newFolder).
struct FolderDescription {
    QString name; // "@year" and "@today" stand for the current year and day
    int type = 1; // 1 album, 2 smart album
    int subtype = 0;
    int folderState = 2;
    std::optional<bool> locked;
    graph::PredicatePtr predicate; // the editor predicate of a smart album
    std::vector<FolderDescription> children;
};

// The picture of a folder: an icon of our icon set, by name, with the text a screen reader says,
// and whether a lock is drawn over it.
struct FolderSymbol {
    QString name;
    QString accessibilityDescription;
    bool lockOverlay = false;
};

class MOFolder : public MOObject {
public:
    static QString entityName() { return QStringLiteral("MOFolder"); }
    QString uuid() const;
    void setUuid(const QString& value);
    QDateTime createdDate() const;
    void setCreatedDate(const QDateTime& value);
    QString name() const;
    void setName(const QString& value);
    int folderType() const;
    void setFolderType(int value);
    int folderSubtype() const;
    void setFolderSubtype(int value);
    int folderState() const;
    void setFolderState(int value);
    int sequence() const;
    void setSequence(int value);
    bool locked() const;
    void setLocked(bool value);
    int rating() const;
    void setRating(int value);
    int colorLabel() const;
    void setColorLabel(int value);
    QString status() const;
    void setStatus(const QString& value);
    int favoriteVersions() const;
    void setFavoriteVersions(int value);
    int archivedVersions() const;
    void setArchivedVersions(int value);
    int deletedVersions() const;
    void setDeletedVersions(int value);
    std::shared_ptr<MOFolder> parent() const;
    void setParent(const std::shared_ptr<MOFolder>& object);
    std::vector<std::shared_ptr<MOFolder>> children() const;
    void addToChildren(const std::shared_ptr<MOFolder>& object);
    void removeFromChildren(const std::shared_ptr<MOFolder>& object);
    std::vector<std::shared_ptr<MOFolderTag>> tags() const;
    void addToTags(const std::shared_ptr<MOFolderTag>& object);
    void removeFromTags(const std::shared_ptr<MOFolderTag>& object);
    std::vector<std::shared_ptr<MOAttachmentFile>> attachments() const;
    void addToAttachments(const std::shared_ptr<MOAttachmentFile>& object);
    void removeFromAttachments(const std::shared_ptr<MOAttachmentFile>& object);
    // Attaches the file or package at the URL (embedded when isManaged) through
    // MOAttachmentFile::fileWithURL and adds this folder to its folders; false when no attachment
    // could be made. On the context's queue.
    bool attachFileWithURL(const QUrl& url, bool isManaged);

    // The folder tree (MOFolder.cpp). Folder types: 0 plain folder (older libraries only), 1 album,
    // 2 smart album. State bits: 1 library, 2 system, 4 favorites, 8 archive, 16 trash.
    using Block = std::function<void(const std::shared_ptr<MOFolder>& folder, bool& stop)>;
    using Versions = std::vector<std::shared_ptr<MOVersion>>; // a set: no order, no duplicates

    // The system tree of a new library: six roots (Inbox, Calibration, Imports, Favorites,
    // Archive, Trash) with their smart albums. A new library is made by initializeNewLibrary
    // (NewLibrary.h).
    static void initLibrary(const std::shared_ptr<graph::Context>& context);
    // The description of that tree, names in the current language.
    static std::vector<FolderDescription> systemTreeDescription();
    // A new node (with its subtree) from a description; null after a log line for a type other
    // than album or smart album.
    static std::shared_ptr<MOFolder> newFolder(const std::shared_ptr<graph::Context>& context,
                                               const FolderDescription& description,
                                               const std::shared_ptr<MOFolder>& parent, int sequence);
    static std::shared_ptr<MOFolder> folderWithUUID(const QString& uuid,
                                                    const std::shared_ptr<graph::Context>& context);
    static std::shared_ptr<MOFolder> folderWithType(int type, int subtype,
                                                    const std::shared_ptr<graph::Context>& context);
    // The library's inbox (smart album of subtype 5), never the inboxes of the areas.
    static std::shared_ptr<MOFolder> inboxFolder(const std::shared_ptr<graph::Context>& context);
    // Kind 0: the folder named "Calibration", kind 1: "Objects" (names as stored); else null.
    static std::shared_ptr<MOFolder> systemFolder(int kind, const std::shared_ptr<graph::Context>& context);
    static QSet<QString> uuidsFromFolders(const std::vector<std::shared_ptr<MOFolder>>& folders);
    // With a folder, walks its subtree; with null, first calls the block with null (the whole
    // library), then walks every root. A stop prunes the children of the folder that set it.
    static void enumerateFolder(const std::shared_ptr<MOFolder>& folder,
                                const std::shared_ptr<graph::Context>& context, const Block& block);
    void enumerateFolderUsingBlock(const Block& block);

    // Predicates of versions for smart albums.
    static graph::PredicatePtr imageTypePredicate(const QString& imageType);
    // ... whose stack is in no album of the subtype.
    static graph::PredicatePtr imageTypePredicate(const QString& imageType, int notFolderSubtype);
    // A version tag named so (any case) and the image type; the quoted "x.tags" term becomes a
    // subquery over the version's tags when a smart album evaluates it.
    static graph::PredicatePtr tagPredicate(const QString& tagName, const QString& imageType);
    static graph::PredicatePtr tagPredicate(const QString& tagName); // image type "Light"
    static graph::PredicatePtr tagPredicateForCatalogObjectType(std::int64_t catalogObjectType);

    // "Folder", "Album", "Smart Album".
    static QString folderTypeName(int type);
    QString folderTypeName() const { return folderTypeName(folderType()); }
    // The parent's path and the name, separated by "/"; a root's name.
    QString path() const;
    // The parent's children, or every root; the folder itself included.
    std::vector<std::shared_ptr<MOFolder>> siblings() const;
    // Exact, case-sensitive names among siblings of the same type (the folder itself included).
    bool hasSiblingWithName(const QString& name) const;
    bool hasChildWithName(const QString& name, int type) const;
    bool hasDescendantWithType(int type) const;
    bool hasAncestorWithType(int type) const;
    bool isInboxFolder() const;
    bool isSystemFolder() const;
    // A system folder always; otherwise a locked node above.
    bool hasLockedAncestor() const;
    bool isLockedOrHasLockedAncestor() const;
    bool isEditableFolder() const;
    // The prefix, or the prefix, a space and the first free number from 2, among same-type
    // siblings.
    QString uniqueNameWithPrefix(const QString& prefix) const;
    // False for a name that is blank or taken by a same-type sibling (also the current name).
    bool renameTo(const QString& name);

    // The versions of the folder: a plain folder's are its children's.
    virtual Versions versions() const;
    // The candidates the folder shows: a plain folder's are its children's answers.
    virtual Versions filteredVersions(const Versions& candidates) const;

    // Picture: the subtype's icon for system folders, else the type's; the lock over a locked
    // user folder or one below a locked folder.
    FolderSymbol symbol() const;
    // The icon from the installed provider, with the lock composed over it; a null image while
    // no provider is installed.
    QImage image() const;
    using SymbolImageProvider = std::function<QImage(const QString& symbolName)>;
    // Installed by the interface layer (any thread before use; not synchronised).
    static void setSymbolImageProvider(SymbolImageProvider provider);
    // The lock scaled to the image's size / 2.5, horizontally centred, its lower edge a quarter of
    // the free height above the image's lower edge, drawn over a copy of the image.
    static QImage imageWithLockOverlay(const QImage& image, const QImage& lock);
};

class MOAlbum : public MOFolder {
public:
    static QString entityName() { return QStringLiteral("MOAlbum"); }
    std::vector<std::shared_ptr<MOStack>> stacks() const;
    void addToStacks(const std::shared_ptr<MOStack>& object);
    void removeFromStacks(const std::shared_ptr<MOStack>& object);
    // The first stack without a stack version, or null.
    std::shared_ptr<MOStack> implicitStack() const;

    // Albums (MOAlbum.cpp). Every version of an album sits in one of its stacks: the implicit
    // stack holds the loose versions, explicit stacks group versions under a stack version. The
    // counters favoriteVersions, archivedVersions and deletedVersions count the album's own
    // members in the states 4, 8 and 16 (see AlbumCounters, MOStack.h). None of these operations
    // saves the context; all run on the album's context's queue unless said otherwise.
    using Albums = std::vector<std::shared_ptr<MOAlbum>>; // a set: no order, no duplicates

    // A new album (folder type 1) with its implicit stack.
    static std::shared_ptr<MOAlbum>
    albumWithManagedObjectContext(const std::shared_ptr<graph::Context>& context);
    // A new album at the end of a slash-separated path. Every component before the last names an
    // album below the one before (the first a root album), found by its exact name or made with
    // folder state 1; the last always makes a new album, named uniquely among its same-type
    // siblings (the component, else the component, a space and 2, 3 ...). Empty components are
    // passed over; a path without any gives null after a log line.
    static std::shared_ptr<MOAlbum> albumWithPath(const QString& path,
                                                  const std::shared_ptr<graph::Context>& context);
    // The albums whose parent is the node (the root albums for null); none when the node is not
    // an album.
    static Albums albumsWithParent(const std::shared_ptr<MOFolder>& parent,
                                   const std::shared_ptr<graph::Context>& context);
    // Recursive: the child albums of every album in the node's subtree, so for an album every
    // album below it at any depth, and for null every album whose parent is an album.
    static Albums albumsWithParent(const std::shared_ptr<MOFolder>& parent, bool recursive,
                                   const std::shared_ptr<graph::Context>& context);
    // Groups the versions by album (null for versions in none) and calls the block once per
    // group until it sets stop. Each version's album is read on its context's queue; the block
    // runs on the calling thread. Any thread.
    using AlbumGroupBlock =
        std::function<void(const std::shared_ptr<MOAlbum>& album, const VersionSet& versions, bool& stop)>;
    static void enumerateVersions(const VersionSet& versions, const AlbumGroupBlock& block);

    // The members of its stacks, their stack versions and the versions of its children.
    Versions versions() const override;
    // An album shows its own versions whatever the candidates.
    Versions filteredVersions(const Versions& candidates) const override;
    // Not empty, and every version directly in this album (a stack version through its own
    // stack, any other through its stack); versions of child albums do not count.
    bool containsVersions(const VersionSet& versions) const;
    // Moves the versions into this album, or copies them when duplicating. A stack version brings
    // its stack along whole (a copy of it when duplicating) and is answered (its copy's stack
    // version when duplicating); other versions go into the implicit stack and are answered (their
    // copies) unless they were there already, where they stay as they are. Counters follow only
    // the versions that move or are copied; explicit stacks the versions left are compacted (see
    // MOStack::compactStacks), so none is left empty.
    VersionSet moveVersions(const VersionSet& versions, bool duplicate);
    // Takes the versions out of the album: a stack version takes its whole stack out (the stack
    // stays, in no album), other versions leave their stacks; then the album is compacted. The
    // counters are left to the caller.
    void removeVersions(const VersionSet& versions);
    // A copy beside this album (same parent) with a new uuid, every attribute (name and counters
    // included) and a copy of every stack: copies of the members, the copy of the pick as the
    // copy's pick, and a new stack version for explicit stacks. Child albums are not copied.
    std::shared_ptr<MOAlbum> duplicateAlbum();
    // Takes in the other album's stacks (its loose versions into this implicit stack, its
    // explicit stacks whole) and its child folders, then deletes it. The counters are left to
    // the caller. Refused (false, log line) for the album itself and for an album that lies
    // above this one.
    bool mergeAlbum(const std::shared_ptr<MOAlbum>& other);
};

class MOSmartAlbum : public MOFolder {
public:
    static QString entityName() { return QStringLiteral("MOSmartAlbum"); }
    QByteArray predicateData() const;
    void setPredicateData(const QByteArray& value);
    int folderContext() const;
    void setFolderContext(int value);

    // Smart albums (MOSmartAlbum.cpp).
    // The predicate as the editor made it. Stored as "1:" followed by its canonical text, UTF-8.
    // Null without stored data, and (after a log line) for data of another form.
    graph::PredicatePtr editorPredicate() const;
    // Null leaves the stored predicate as it is.
    void setEditorPredicate(const graph::PredicatePtr& predicate);
    // The evaluable predicate: the editor predicate with its tag and attribute terms rewritten
    // (predicateByReplacingExpressions) and its date variables set for the moment given, or for
    // now(). Null without an editor predicate.
    graph::PredicatePtr predicate() const;
    graph::PredicatePtr predicate(const QDateTime& now) const;

    // The editor writes conditions on a version's tags and attributes as comparisons whose left
    // side is a quoted text; they are rewritten in the tree, never in the text:
    // - "x.tags" (any case) <op> <right> becomes SUBQUERY(tags, $x, $x.name <op> <right>).@count > 0,
    //   true when one of the version's tags compares so. A right side other than a value or a
    //   variable has no meaning there and makes the term FALSEPREDICATE.
    // - "x.attributes.<kind>.<name>" <op> <right> asks for attribute objects that versions do not
    //   have: the term becomes FALSEPREDICATE and the terms around it stay.
    // Texts anywhere else (right sides, other literals) are values and never rewritten.
    enum ReplacedExpressions { tagExpressions = 1, attributeExpressions = 2 };
    static graph::PredicatePtr predicateByReplacingExpressions(const graph::PredicatePtr& predicate,
                                                               int expressions = tagExpressions |
                                                                                 attributeExpressions);
    // The same on format text: parsed, rewritten and printed as canonical text. Text that does not
    // parse comes back as it is, after a log line.
    static QString stringByReplacingTagsExpression(const QString& format);
    static QString stringByReplacingAttributesExpression(const QString& format);

    // The present moment of the date variables: the system clock, or the clock set (tests and
    // benchmarks); null restores the system clock. Any thread.
    using Clock = std::function<QDateTime()>;
    static void setClock(Clock clock);
    static QDateTime now();
    // "now", "beginningOfToday", "beginningOfYesterday" (the start of the calendar day before),
    // "beginningOfWeek" and "beginningOfMonth" at the moment, in the system's time zone. A
    // variable the calendar cannot give is left out.
    static QVariantMap dateVariables(const QDateTime& now);

    // The candidates that match the predicate, evaluated in memory (all without a predicate;
    // none, after a log line, for a predicate with variables left or keys versions lack).
    Versions filteredVersions(const Versions& candidates) const override;
    // The displayable versions of the library ("versionNumber > 0 OR master == nil") that match;
    // none when folderContext is set. One fetch with the predicate: the store runs it in SQL when
    // it compiles exactly and nothing pending could change the answer, else it runs in memory.
    Versions versions() const override;
    // The same set, always by fetching every displayable version and filtering it in memory.
    Versions versionsFilteredInMemory() const;
    // Whether the set is not empty and every version of it is among versions() (each tested in
    // memory in its own context; deleted versions are not).
    bool containsVersions(const Versions& versions) const;
};

// Tag types: 0 made by the user, 1 automatic (objects of a plate solution), 2 built in.
class MOTag : public MOObject {
public:
    static QString entityName() { return QStringLiteral("MOTag"); }
    QString uuid() const;
    void setUuid(const QString& value);
    QString name() const;
    void setName(const QString& value);
    int type() const;
    void setType(int value);
    std::shared_ptr<MOTag> parent() const;
    // Both refuse, with a log line and false, a move that would make a tag its own ancestor.
    bool setParent(const std::shared_ptr<MOTag>& object);
    std::vector<std::shared_ptr<MOTag>> children() const;
    bool addToChildren(const std::shared_ptr<MOTag>& object);
    void removeFromChildren(const std::shared_ptr<MOTag>& object);

    // Tags (MOTag.cpp). Class operations search the entity of the class they are called on:
    // MOVersionTag's find version tags only, MOTag's every tag.
    static std::shared_ptr<MOTag> tagWithUUID(const QString& uuid,
                                              const std::shared_ptr<graph::Context>& context) {
        return findTag(entityName(), QStringLiteral("uuid"), uuid, context);
    }
    // Any tag of that name, ignoring case and diacritics.
    static std::shared_ptr<MOTag> tagWithName(const QString& name,
                                              const std::shared_ptr<graph::Context>& context) {
        return findTag(entityName(), QStringLiteral("name"), name, context);
    }
    static bool hasTagWithName(const QString& name, const std::shared_ptr<graph::Context>& context) {
        return tagWithName(name, context) != nullptr;
    }
    // The prefix, or the prefix directly followed by the first number from 2 no tag has.
    static QString uniqueNameWithPrefix(const QString& prefix,
                                        const std::shared_ptr<graph::Context>& context) {
        return uniqueNameWithPrefix(entityName(), prefix, context);
    }
    // Every name, sorted.
    static QStringList allNames(const std::shared_ptr<graph::Context>& context) {
        return allNames(entityName(), context);
    }

    // Every tag below this one at any depth, the tag itself excluded.
    std::vector<std::shared_ptr<MOTag>> descendents() const;
    // Whether `tag` lies above this one.
    bool hasAncestor(const MOTag& tag) const;

protected:
    static std::shared_ptr<MOTag> findTag(const QString& entity, const QString& key, const QString& value,
                                          const std::shared_ptr<graph::Context>& context);
    static QString uniqueNameWithPrefix(const QString& entity, const QString& prefix,
                                        const std::shared_ptr<graph::Context>& context);
    static QStringList allNames(const QString& entity, const std::shared_ptr<graph::Context>& context);
    // For each name, any tag of the entity with that name ignoring case, or a new one of the type.
    static std::vector<std::shared_ptr<MOTag>> tagsWithNames(const QString& entity, const QStringList& names,
                                                             const std::shared_ptr<graph::Context>& context,
                                                             int type);
};

class MOFolderTag : public MOTag {
public:
    static QString entityName() { return QStringLiteral("MOFolderTag"); }
    std::vector<std::shared_ptr<MOFolder>> folders() const;
    void addToFolders(const std::shared_ptr<MOFolder>& object);
    void removeFromFolders(const std::shared_ptr<MOFolder>& object);

    static std::shared_ptr<MOFolderTag> tagWithUUID(const QString& uuid,
                                                    const std::shared_ptr<graph::Context>& context) {
        return std::dynamic_pointer_cast<MOFolderTag>(
            findTag(entityName(), QStringLiteral("uuid"), uuid, context));
    }
    static std::shared_ptr<MOFolderTag> tagWithName(const QString& name,
                                                    const std::shared_ptr<graph::Context>& context) {
        return std::dynamic_pointer_cast<MOFolderTag>(
            findTag(entityName(), QStringLiteral("name"), name, context));
    }
    static bool hasTagWithName(const QString& name, const std::shared_ptr<graph::Context>& context) {
        return tagWithName(name, context) != nullptr;
    }
    static QString uniqueNameWithPrefix(const QString& prefix,
                                        const std::shared_ptr<graph::Context>& context) {
        return MOTag::uniqueNameWithPrefix(entityName(), prefix, context);
    }
    static QStringList allNames(const std::shared_ptr<graph::Context>& context) {
        return MOTag::allNames(entityName(), context);
    }

    // The built-in folder tags of a new library: none.
    static void initLibrary(const std::shared_ptr<graph::Context>& context);
    // A new tag from {"name": text, "children": [descriptions]}, with its subtree, all of the type.
    static std::shared_ptr<MOFolderTag> newTag(const std::shared_ptr<graph::Context>& context,
                                               const QVariantMap& description, int type);
    // One tag per distinct tag: the existing one of each name (any case), else a new one of the
    // type. An existing tag keeps its type.
    static std::vector<std::shared_ptr<MOFolderTag>>
    tagWithNames(const QStringList& names, const std::shared_ptr<graph::Context>& context, int type);
};

class MOVersionTag : public MOTag {
public:
    static QString entityName() { return QStringLiteral("MOVersionTag"); }
    std::vector<std::shared_ptr<MOVersion>> versions() const;
    void addToVersions(const std::shared_ptr<MOVersion>& object);
    void removeFromVersions(const std::shared_ptr<MOVersion>& object);

    static std::shared_ptr<MOVersionTag> tagWithUUID(const QString& uuid,
                                                     const std::shared_ptr<graph::Context>& context) {
        return std::dynamic_pointer_cast<MOVersionTag>(
            findTag(entityName(), QStringLiteral("uuid"), uuid, context));
    }
    static std::shared_ptr<MOVersionTag> tagWithName(const QString& name,
                                                     const std::shared_ptr<graph::Context>& context) {
        return std::dynamic_pointer_cast<MOVersionTag>(
            findTag(entityName(), QStringLiteral("name"), name, context));
    }
    static bool hasTagWithName(const QString& name, const std::shared_ptr<graph::Context>& context) {
        return tagWithName(name, context) != nullptr;
    }
    static QString uniqueNameWithPrefix(const QString& prefix,
                                        const std::shared_ptr<graph::Context>& context) {
        return MOTag::uniqueNameWithPrefix(entityName(), prefix, context);
    }
    static QStringList allNames(const std::shared_ptr<graph::Context>& context) {
        return MOTag::allNames(entityName(), context);
    }

    // The built-in tree of a new library from the resource "Tag", type 2, top-level tags without
    // parent. Existing tags are reused by name, so a second call adds nothing.
    static void initLibrary(const std::shared_ptr<graph::Context>& context);
    static void initLibrary(const std::shared_ptr<graph::Context>& context, const QVariantMap& tree);
    // The resource "Tag": top-level names, each with a dictionary of its children of the same form.
    [[nodiscard]] static Expected<QVariantMap> initialTagTree();
    // The version tag of that name (any case) or a new one, named as given and of the type, with
    // the children of the dictionary below it, made the same way.
    static std::shared_ptr<MOVersionTag> newTag(const std::shared_ptr<graph::Context>& context,
                                                const QString& name, int type, const QVariantMap& children);
    static std::vector<std::shared_ptr<MOVersionTag>>
    tagWithNames(const QStringList& names, const std::shared_ptr<graph::Context>& context, int type);
    // The badge: how many leaf tags below this one label a version that is shown (version number
    // above 0, in the library or the favorites, in an album of the library or the favorites).
    std::uint64_t count() const;
};

class MOVersion : public MOObject {
public:
    static QString entityName() { return QStringLiteral("MOVersion"); }
    QString uuid() const;
    void setUuid(const QString& value);
    int versionNumber() const;
    void setVersionNumber(int value);
    QString name() const;
    void setName(const QString& value);
    QString status() const;
    void setStatus(const QString& value);
    bool locked() const;
    void setLocked(bool value);
    double weight() const;
    void setWeight(double value);
    int versionState() const;
    void setVersionState(int value);
    int rating() const;
    void setRating(int value);
    int colorLabel() const;
    void setColorLabel(int value);
    QDateTime createdDate() const;
    void setCreatedDate(const QDateTime& value);
    QDateTime modifiedDate() const;
    void setModifiedDate(const QDateTime& value);
    QDateTime exposureDate() const;
    void setExposureDate(const QDateTime& value);
    double exposureDuration() const;
    void setExposureDuration(double value);
    double temperature() const;
    void setTemperature(double value);
    QString filterName() const;
    void setFilterName(const QString& value);
    QString imageType() const;
    void setImageType(const QString& value);
    double rightAscension() const;
    void setRightAscension(double value);
    double declination() const;
    void setDeclination(double value);
    double positionAngle() const;
    void setPositionAngle(double value);
    int constellation() const;
    void setConstellation(int value);
    int canvasWidth() const;
    void setCanvasWidth(int value);
    int canvasHeight() const;
    void setCanvasHeight(int value);
    QString wcs() const;
    void setWcs(const QString& value);
    int binningWidth() const;
    void setBinningWidth(int value);
    int binningHeight() const;
    void setBinningHeight(int value);
    double pixelWidth() const;
    void setPixelWidth(double value);
    double pixelHeight() const;
    void setPixelHeight(double value);
    double pixelScaleWidth() const;
    void setPixelScaleWidth(double value);
    double pixelScaleHeight() const;
    void setPixelScaleHeight(double value);
    double airmass() const;
    void setAirmass(double value);
    double azimuth() const;
    void setAzimuth(double value);
    double altitude() const;
    void setAltitude(double value);
    double latitude() const;
    void setLatitude(double value);
    double longitude() const;
    void setLongitude(double value);
    double focalLength() const;
    void setFocalLength(double value);
    double apertureDiameter() const;
    void setApertureDiameter(double value);
    double apertureArea() const;
    void setApertureArea(double value);
    QString objectName() const;
    void setObjectName(const QString& value);
    QString telescopeName() const;
    void setTelescopeName(const QString& value);
    QString cameraName() const;
    void setCameraName(const QString& value);
    QString guiderName() const;
    void setGuiderName(const QString& value);
    QString observerName() const;
    void setObserverName(const QString& value);
    QString observatoryName() const;
    void setObservatoryName(const QString& value);
    double isoSpeed() const;
    void setIsoSpeed(double value);
    double pedestal() const;
    void setPedestal(double value);
    double gain() const;
    void setGain(double value);
    double rotatorAngle() const;
    void setRotatorAngle(double value);
    bool hasAdjustments() const;
    void setHasAdjustments(bool value);
    double masterMedian() const;
    void setMasterMedian(double value);
    double masterHFD() const;
    void setMasterHFD(double value);
    std::shared_ptr<MOMaster> master() const;
    void setMaster(const std::shared_ptr<MOMaster>& object);
    std::shared_ptr<MOStack> stack() const;
    void setStack(const std::shared_ptr<MOStack>& object);
    std::shared_ptr<MOStack> pickStack() const;
    void setPickStack(const std::shared_ptr<MOStack>& object);
    std::vector<std::shared_ptr<MOVersionTag>> tags() const;
    void addToTags(const std::shared_ptr<MOVersionTag>& object);
    void removeFromTags(const std::shared_ptr<MOVersionTag>& object);
    std::vector<std::shared_ptr<MOAttachmentFile>> attachments() const;
    void addToAttachments(const std::shared_ptr<MOAttachmentFile>& object);
    void removeFromAttachments(const std::shared_ptr<MOAttachmentFile>& object);
    // Attaches the file or package at the URL (embedded when isManaged) through
    // MOAttachmentFile::fileWithURL and adds this version to its versions; false when no
    // attachment could be made. On the context's queue.
    bool attachFileWithURL(const QUrl& url, bool isManaged);

    // The version entity (MOVersion.cpp). Derived keys of predicates: "album", "folderState" and
    // "isMatch", in memory and in SQL.
    //
    // The album of the version's stack (the stack is versionStack for a stack version); null
    // without one. Read on the version's context's queue, so any thread may ask.
    std::shared_ptr<MOAlbum> album() const;
    QString albumName() const;
    // The album's folder state; 1 without album.
    int folderState() const;
    virtual bool isStackMasterVersion() const { return false; }
    // The version's stack is explicit (a stack version answers NO).
    virtual bool isSubVersion() const;
    // The uuid of the stack, else of the version stack; empty without either.
    QString stackUUID() const;
    // The album is locked, is a system folder or lies below a locked folder.
    bool hasLockedAncestor() const;
    bool isLockedOrHasLockedAncestor() const;
    bool isEditableVersion() const;
    // The version or its album has attachments.
    bool hasAttachments() const;
    // The master's file; NO without master.
    bool isMasterAvailable() const;
    bool isMasterModified() const;
    // Plate-solved: wcs is not nil.
    bool isMatch() const;
    // For constellation codes 1 to 88; empty otherwise.
    QString constellationAbbreviation() const;
    QString constellationName() const;

    // Size pairs. The integer setters truncate each component; every setter writes only the
    // components that differ from the stored ones (a NaN always differs). canvasSize is read on
    // the version's context's queue, so any thread may ask.
    QSize canvasSize() const;
    void setCanvasSize(const QSizeF& size);
    QSize binningSize() const;
    void setBinningSize(const QSizeF& size);
    QSizeF pixelSize() const;
    void setPixelSize(const QSizeF& size);
    QSizeF pixelScaleSize() const;
    void setPixelScaleSize(const QSizeF& size);

    // Transient state of the version's image document, any thread. The error is cleared when
    // the object turns into a fault.
    std::shared_ptr<const Error> imageDocumentError() const;
    void setImageDocumentError(std::shared_ptr<const Error> error);
    std::shared_ptr<Progress> imageDocumentProgress() const;
    void setImageDocumentProgress(std::shared_ptr<Progress> progress);

    // "versionNumber > 0 OR master == nil": the displayable versions (visible and stack versions).
    static graph::PredicatePtr versionsPredicate();
    // Any one version (stack versions included) with the uuid, or null.
    static std::shared_ptr<MOVersion> versionWithUUID(const QString& uuid,
                                                      const std::shared_ptr<graph::Context>& context);
    // No fetch for no uuids.
    static VersionSet versionsWithUUIDs(const QSet<QString>& uuids,
                                        const std::shared_ptr<graph::Context>& context);
    static QSet<QString> uuidsFromVersions(const VersionSet& versions);
    // By exposure date; versions without one first. Equal dates keep the order of the keys.
    static std::vector<std::shared_ptr<MOVersion>> sortVersions(const VersionSet& versions);
    // One more than the largest number among the master's versions (one MAX query); 1 without
    // master or versions.
    int nextVersionNumber() const;

    // Copies. duplicateVersion: a new version of the receiver's entity in its stack and master,
    // with its creation date and the next number (a stack version keeps 0), carrying the
    // receiver's attributes, tags and render options.
    std::shared_ptr<MOVersion> duplicateVersion();
    // Attributes (not identity, dates, master, stacks or attachments), tags, the note (copied
    // through the document's note manager when the receiver has one; an existing note of the
    // target stays) and render options.
    void copyAttributesToVersion(const std::shared_ptr<MOVersion>& target);

    // Questions about a selection (VersionSets.cpp); the versions are not changed. Tri-states
    // answer 0 when empty or NO for every version, 1 when YES for every one, 2 when they differ.
    static std::int64_t triLockedVersions(const VersionSet& versions);
    static std::int64_t triEditableVersions(const VersionSet& versions);
    // NOT hasLockedAncestor: whether the versions' own locks may be toggled.
    static std::int64_t triEditableVersionsLock(const VersionSet& versions);
    // Stack versions (no master).
    static std::int64_t triStackVersions(const VersionSet& versions);
    // Members of explicit stacks (versions without stack count as NO).
    static std::int64_t triExplicitVersions(const VersionSet& versions);
    static std::int64_t triSubVersions(const VersionSet& versions);
    // One album for all (no album is a value); YES when empty.
    static bool isEqualAlbumForVersions(const VersionSet& versions);
    // The versions that have an album all have the same one; versions without album are passed
    // over. YES when empty.
    static bool isEqualOrNilAlbumForVersions(const VersionSet& versions);
    // The common album; null when they differ, have none, or for none.
    static std::shared_ptr<MOAlbum> albumForVersions(const VersionSet& versions);
    // Every weight equals the given one exactly (NaN never does); YES when empty.
    static bool isEqualWeight(double weight, const VersionSet& versions);
    // The smallest weight but at most 1; the largest but at least 0.
    static double minWeight(const VersionSet& versions);
    static double maxWeight(const VersionSet& versions);
    // Every master file is available; NO when empty.
    static bool isMasterAvailableForVersions(const VersionSet& versions);
    // Stack versions replaced by the members of their stacks, on the context's queue.
    static VersionSet expandVersions(const VersionSet& versions,
                                     const std::shared_ptr<graph::Context>& context);
    // NO when an explicit stack of a version has a member outside the collection.
    static bool isCompleteVersions(const VersionSet& versions);
    // The master versions of the versions' masters.
    static VersionSet masterVersions(const VersionSet& versions);
    // Some version is editable, unsolved, and a stack version or one with its master file.
    static bool canMatchVersions(const VersionSet& versions);
    // Some version is editable and solved.
    static bool canUnmatchVersions(const VersionSet& versions);
    // The OR of the version states, with 4, 8 or 16 for a version whose album's folder state is
    // exactly that.
    static std::uint64_t selectedVersionsState(const VersionSet& versions);

    // ---- Plate solution and automatic tags (MOVersionWCS.cpp) ----
    // Any thread: the WCS conversions, catalog queries and the solar-system computation run on the
    // calling thread; every read and write of the model runs in performAndWait on the version's
    // context. `bounds` is the part of the image whose objects count, in the WCS's pixels (the
    // whole canvas at import). `catalogs` defaults to the process-wide catalog list.
    using CatalogList = std::vector<std::shared_ptr<CatalogContainer>>;
    // With the magnitude limit of the user default "TagMagnitudeLimit" (17 when unset).
    void updateWCSAttributes(const WCS& wcs, Rect bounds);
    // Stores the header text, the reference sky position (rightAscension, declination), the
    // position angle (the direction, in degrees within (-180, 180], in which a point one arc second
    // south of the reference position lies from the reference pixel, measured from +y towards +x;
    // unchanged when that point has no pixel), the pixel scale (unchanged when the WCS gives none)
    // and the constellation of the reference position at equinox 2000.0; then adds the automatic
    // tags.
    void updateWCSAttributes(const WCS& wcs, Rect bounds, double magnitudeLimit,
                             const CatalogList* catalogs = nullptr);
    // Adds (never removes) the automatic tags: the constellation below "Constellation"; for each
    // catalog object in the bounds, the parent tag of its type and one tag per designation below
    // it; with an exposure date, the solar-system bodies the same way. A kind whose parent tag
    // the library lacks is not tagged. Objects count when their V (else R) magnitude is at most
    // the limit, when they come from a catalog whose primary designation is M, NGC or IC, or,
    // without any magnitude, when the limit is 18 or more; stars, catalogs ordered by Gaia or
    // Tycho numbers, and Gaia, Tycho and HIP designations never become tags.
    void updateAutoTags(const WCS& wcs, Rect bounds, double magnitudeLimit,
                        const CatalogList* catalogs = nullptr);
    // The user default "TagMagnitudeLimit", or 17 when it has no value.
    static double tagMagnitudeLimit();

    // ---- Metadata transfer between versions and images (MOVersionMetadata.cpp) ----
    // Both run on the context's queue (any thread: they enter it with performAndWait). Numbers the
    // image lacks are -999, texts and dates nil, the constellation 0, the binning 1 x 1; the
    // version's canvas is not touched.
    //
    // Sets the version's metadata attributes from the image's standard properties (object names
    // in their canonical form), writes the image's "notes" as the version's note, and, for a
    // version of a master, takes the plate solution stated in the master's file (its FITS header,
    // or the header and astrometric properties of an XISF file) over the image's "wcs", with the
    // tags of its field (bounds: the image's canvas). `catalogs` as for updateWCSAttributes.
    void copyAttributesFromImage(const MOImage& image, const CatalogList* catalogs = nullptr);
    // The reverse: the image's canvas becomes the version's, every property of the table is
    // replaced by the version's value (or removed when the version has none), "notes" by the
    // version's note, and "processingSoftware" names this program ("<name> <version> (<build>)").
    void copyAttributesToImage(MOImage& image);

    // The header of a master's file as far as it states a plate solution, read under coordinated
    // access: the FITS header text of a FITS master (type 1); the FITS header text and the
    // properties of the first image of an XISF master (type 3); nothing for other types or a file
    // that cannot be read (logged).
    struct MasterFileHeader {
        QString text;
        QList<std::shared_ptr<VariantProperty>> properties;
    };
    static MasterFileHeader readMasterFileHeader(MOMasterFile& file, int masterType);
    // The solution of the header text, else of the XISF properties; null without one.
    static std::shared_ptr<const WCS> wcsFromMasterFileHeader(const MasterFileHeader& header);
    // copyAttributesFromImage without the plate solution of the master's file: the table and the
    // note only (the creation of versions reads the file once for all the places a solution may be).
    void copyPropertiesFromImage(const MOImage& image);

    // ---- Creating masters and versions (MOVersionCreation.cpp) ----
    // None of them saves the context; every model access runs in performAndWait on the context,
    // so any thread may call them. `catalogs` as for updateWCSAttributes.
    //
    // A version paired with its image: the new visible version and the master image of an import,
    // or a version and its rendered image.
    using VersionImagePair = Pair<MOVersion, MOImage>;
    // The master version (number 0) and the first visible version (number 1) of a master whose file
    // and type are set, from the document read from that file: the image's metadata, the histogram
    // median and half-flux diameter of the reference channel (channel 0 of a gray active layer, the
    // green channel otherwise), the origin of the image (sourceId, dataId) and the plate solution
    // of the file's header, else its XISF properties, else its extended attribute
    // "com.quillfern.wcs", with the tags of its field. The document is linked to the library and to
    // the master version. Neither version is put into a stack. Null without context or master.
    // The statistics, the header read (coordinated) and the solution run on the calling thread.
    static std::shared_ptr<MOVersion> createInitialVersions(const std::shared_ptr<graph::Context>& context,
                                                            const std::shared_ptr<MOMaster>& master,
                                                            const std::shared_ptr<ImageDocument>& document,
                                                            const CatalogList* catalogs = nullptr);
    // A new FITS master for a downloaded file: the file moves into the package (a coordinated
    // move), becomes the master's file and is read; then createInitialVersions. Answers the new
    // visible version and the master image. On failure nothing is left behind: the master and its
    // file are deleted, the empty container folder is removed and a file that was moved already
    // goes back where it came from; when that fails too, the error says where the file lies.
    [[nodiscard]] static Expected<VersionImagePair>
    masterFromURL(const QUrl& url, const std::shared_ptr<graph::Context>& context,
                  const CatalogList* catalogs = nullptr);
    // A new master in the own format from a version's rendered image (a copy with a new uuid,
    // written into the package), its versions made by createInitialVersions; the new visible
    // version then carries the given version's attributes, tags, note and render options and sits
    // in its stack (in the implicit stack of its album for a stack version, whose uuid becomes the
    // master's dataId with sourceId 1). On failure the master, its container and any file written
    // are removed.
    [[nodiscard]] static Expected<std::shared_ptr<MOVersion>>
    masterFromVersionImagePair(const VersionImagePair& pair, const CatalogList* catalogs = nullptr);
    // A new visible version of the receiver's master as it was read at import: the duplicate of the
    // master version, in the receiver's stack. Null without master or master version.
    std::shared_ptr<MOVersion> versionFromMasterVersion();

protected:
    void awakeFromInsert() override;
    void didTurnIntoFault() override;

private:
    std::atomic<std::shared_ptr<const Error>> m_imageDocumentError;
    std::atomic<std::shared_ptr<Progress>> m_imageDocumentProgress;
};

class MOStackVersion : public MOVersion {
public:
    static QString entityName() { return QStringLiteral("MOStackVersion"); }
    std::shared_ptr<MOStack> versionStack() const;
    void setVersionStack(const std::shared_ptr<MOStack>& object);
    bool isStackMasterVersion() const override { return true; }
    bool isSubVersion() const override { return false; }

    // Stacks (MOStack.cpp). A new stack version standing for the stack, its attributes taken
    // from the stack's pick version (chosen as the earliest member when the stack has none).
    static std::shared_ptr<MOStackVersion> stackVersionWithStack(const std::shared_ptr<MOStack>& stack);
    // The versions, stack versions expanded, are all editable and in one album; NO when empty.
    static bool validate(const VersionSet& versions, const std::shared_ptr<graph::Context>& context);
};

class MOStack : public MOObject {
public:
    static QString entityName() { return QStringLiteral("MOStack"); }
    QString uuid() const;
    void setUuid(const QString& value);
    std::shared_ptr<MOAlbum> album() const;
    void setAlbum(const std::shared_ptr<MOAlbum>& object);
    std::vector<std::shared_ptr<MOVersion>> versions() const;
    void addToVersions(const std::shared_ptr<MOVersion>& object);
    void removeFromVersions(const std::shared_ptr<MOVersion>& object);
    std::shared_ptr<MOVersion> pickVersion() const;
    void setPickVersion(const std::shared_ptr<MOVersion>& object);
    std::shared_ptr<MOStackVersion> stackVersion() const;
    void setStackVersion(const std::shared_ptr<MOStackVersion>& object);
    // True when the stack has no stack version: the album's stack of loose versions.
    bool isImplicit() const { return !objectID(QStringLiteral("stackVersion")); }

    // Stack operations (MOStack.cpp). None of them saves the context.
    //
    // Weights move in steps of one over the number of members, within 0 … 1; in an implicit
    // stack promote sets 1 and demote 0.
    void promote(const VersionSet& versions);
    void demote(const VersionSet& versions);
    // A new stack in the same album with copies of the members and of the stack version.
    std::shared_ptr<MOStack> duplicateStack();
    // Adds the versions (their copies when duplicating) that are not members yet; an explicit
    // stack without pick gets the earliest member. Answers what was added. Album counters are
    // not touched here: see album_counters::moveStackVersions (MOStack.h).
    VersionSet moveStackVersions(const VersionSet& versions, bool duplicate);
    // Takes the versions out; an explicit stack that lost its pick gets the earliest member left.
    void removeStackVersions(const VersionSet& versions);

    // Calls the block once per distinct stack (null for versions without stack).
    using StackGroupBlock =
        std::function<void(const std::shared_ptr<MOStack>& stack, const VersionSet& versions)>;
    static void enumerateVersions(const VersionSet& versions, const StackGroupBlock& block);
    static std::shared_ptr<MOStack> stackWithUUID(const QString& uuid,
                                                  const std::shared_ptr<graph::Context>& context);
    // A new explicit stack of the versions in the album; stacks left empty or without pick are
    // compacted.
    static std::shared_ptr<MOStack> stack(const VersionSet& versions, const std::shared_ptr<MOAlbum>& album,
                                          const std::shared_ptr<graph::Context>& context);
    // Moves the versions of explicit stacks into the album's implicit stack; answers the versions
    // whose appearance changed (every member of a stack that lost its pick).
    static VersionSet unstack(const VersionSet& versions, const std::shared_ptr<MOAlbum>& album,
                              const std::shared_ptr<graph::Context>& context);
    // Stacks runs of frames taken alike, each compared with the one before it; answers the new
    // stacks. Runs on the context's queue, so any thread may call it.
    static std::vector<std::shared_ptr<MOStack>> autostack(const VersionSet& versions,
                                                           const std::shared_ptr<MOAlbum>& album,
                                                           const std::shared_ptr<graph::Context>& context);
    // Removes the explicit stacks without members (their stack versions' render files go once
    // the deletion is saved for good, see PendingFileRemovals) and gives a pick to those without
    // one; answers the members and stack versions of the stacks that got a new pick. Without
    // album: the stacks in no album.
    static VersionSet compactStacks(const std::shared_ptr<MOAlbum>& album,
                                    const std::shared_ptr<graph::Context>& context);
};

namespace schema {

inline constexpr int libraryModelVersion = 1;
// The finalized model, made once and shared.
std::shared_ptr<const graph::Model> libraryModel();
// A fresh, finalized copy (tests and migration tools that build on it).
std::shared_ptr<graph::Model> makeLibraryModel();

} // namespace schema

} // namespace nl
