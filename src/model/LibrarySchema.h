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

#include "platform/graph/ManagedObject.h"
#include "platform/graph/Model.h"
#include "platform/graph/Predicate.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include <QByteArray>
#include <QDateTime>
#include <QSet>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QUrl>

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
};

class MOAlbum : public MOFolder {
public:
    static QString entityName() { return QStringLiteral("MOAlbum"); }
    std::vector<std::shared_ptr<MOStack>> stacks() const;
    void addToStacks(const std::shared_ptr<MOStack>& object);
    void removeFromStacks(const std::shared_ptr<MOStack>& object);
    // The first stack without a stack version, or null.
    std::shared_ptr<MOStack> implicitStack() const;
};

class MOSmartAlbum : public MOFolder {
public:
    static QString entityName() { return QStringLiteral("MOSmartAlbum"); }
    QByteArray predicateData() const;
    void setPredicateData(const QByteArray& value);
    int folderContext() const;
    void setFolderContext(int value);
};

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
    void setParent(const std::shared_ptr<MOTag>& object);
    std::vector<std::shared_ptr<MOTag>> children() const;
    void addToChildren(const std::shared_ptr<MOTag>& object);
    void removeFromChildren(const std::shared_ptr<MOTag>& object);
};

class MOFolderTag : public MOTag {
public:
    static QString entityName() { return QStringLiteral("MOFolderTag"); }
    std::vector<std::shared_ptr<MOFolder>> folders() const;
    void addToFolders(const std::shared_ptr<MOFolder>& object);
    void removeFromFolders(const std::shared_ptr<MOFolder>& object);
};

class MOVersionTag : public MOTag {
public:
    static QString entityName() { return QStringLiteral("MOVersionTag"); }
    std::vector<std::shared_ptr<MOVersion>> versions() const;
    void addToVersions(const std::shared_ptr<MOVersion>& object);
    void removeFromVersions(const std::shared_ptr<MOVersion>& object);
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
    // Attributes (not identity, dates, master, stacks or attachments), tags and render options.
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
    // not touched here: see AlbumCounters::moveStackVersions (MOStack.h).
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
    // Removes the explicit stacks without members (their stack versions' render files go after
    // the next save) and gives a pick to those without one; answers the members and stack
    // versions of the stacks that got a new pick. Without album: the stacks in no album.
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
