#pragma once

// The entity "MOFolder": its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOObject.h"

namespace nl {

// clang-format off
#define NL_ATTRIBUTES_MOFolder(X) \
    X(uuid, Uuid, String, (), schema::indexed) \
    X(createdDate, CreatedDate, Date, (), schema::none) \
    X(name, Name, String, (), schema::none) \
    X(folderType, FolderType, Integer16, (0), schema::none) \
    X(folderSubtype, FolderSubtype, Integer16, (0), schema::none) \
    X(folderState, FolderState, Integer16, (1), schema::indexed) \
    X(sequence, Sequence, Integer16, (0), schema::none) \
    X(locked, Locked, Boolean, (false), schema::none) \
    X(rating, Rating, Integer16, (0), schema::none) \
    X(colorLabel, ColorLabel, Integer16, (0), schema::none) \
    X(status, Status, String, (), schema::none) \
    X(favoriteVersions, FavoriteVersions, Integer32, (0), schema::none) \
    X(archivedVersions, ArchivedVersions, Integer32, (0), schema::none) \
    X(deletedVersions, DeletedVersions, Integer32, (0), schema::none)
#define NL_RELATIONSHIPS_MOFolder(X) \
    X(parent, Parent, MOFolder, children, ToOne, Nullify, generated) \
    X(children, Children, MOFolder, parent, ToMany, Nullify, generated) \
    X(tags, Tags, MOFolderTag, folders, ToMany, Nullify, generated) \
    X(attachments, Attachments, MOAttachmentFile, folders, ToMany, Nullify, generated)
// clang-format on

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
    NL_ENTITY(MOFolder, MOObject)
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


} // namespace nl
