#pragma once

// The entity "MOVersion": its stored attributes and relationships, declared once below
// (see MOObject.h for the form), and its operations.

#include "model/MOObject.h"

namespace nl {

// clang-format off
#define NL_ATTRIBUTES_MOVersion(X) \
    X(uuid, Uuid, String, (), schema::indexed) \
    X(versionNumber, VersionNumber, Integer32, (0), schema::none) \
    X(name, Name, String, (), schema::copied | schema::initial) \
    X(status, Status, String, (), schema::copied | schema::picked) \
    X(locked, Locked, Boolean, (false), schema::copied) \
    X(weight, Weight, Double, (1.0), schema::copied | schema::indexed) \
    X(versionState, VersionState, Integer16, (1), schema::copied | schema::indexed) \
    X(rating, Rating, Integer16, (0), schema::copied | schema::picked) \
    X(colorLabel, ColorLabel, Integer16, (0), schema::copied | schema::picked) \
    X(createdDate, CreatedDate, Date, (), schema::picked) \
    X(modifiedDate, ModifiedDate, Date, (), schema::none) \
    X(exposureDate, ExposureDate, Date, (), schema::copied | schema::initial | schema::picked) \
    X(exposureDuration, ExposureDuration, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(temperature, Temperature, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(filterName, FilterName, String, (), schema::copied | schema::initial | schema::picked) \
    X(imageType, ImageType, String, (), schema::copied | schema::initial | schema::picked) \
    X(rightAscension, RightAscension, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(declination, Declination, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(positionAngle, PositionAngle, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(constellation, Constellation, Integer16, (0), schema::copied | schema::initial | schema::picked) \
    X(canvasWidth, CanvasWidth, Integer32, (0), schema::copied | schema::picked) \
    X(canvasHeight, CanvasHeight, Integer32, (0), schema::copied | schema::picked) \
    X(wcs, Wcs, String, (), schema::copied | schema::initial) \
    X(binningWidth, BinningWidth, Integer32, (1), schema::copied | schema::initial | schema::picked) \
    X(binningHeight, BinningHeight, Integer32, (1), schema::copied | schema::initial | schema::picked) \
    X(pixelWidth, PixelWidth, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(pixelHeight, PixelHeight, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(pixelScaleWidth, PixelScaleWidth, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(pixelScaleHeight, PixelScaleHeight, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(airmass, Airmass, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(azimuth, Azimuth, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(altitude, Altitude, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(latitude, Latitude, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(longitude, Longitude, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(focalLength, FocalLength, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(apertureDiameter, ApertureDiameter, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(apertureArea, ApertureArea, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(objectName, ObjectName, String, (), schema::copied | schema::initial | schema::picked) \
    X(telescopeName, TelescopeName, String, (), schema::copied | schema::initial | schema::picked) \
    X(cameraName, CameraName, String, (), schema::copied | schema::initial | schema::picked) \
    X(guiderName, GuiderName, String, (), schema::copied | schema::initial | schema::picked) \
    X(observerName, ObserverName, String, (), schema::copied | schema::initial | schema::picked) \
    X(observatoryName, ObservatoryName, String, (), schema::copied | schema::initial | schema::picked) \
    X(isoSpeed, IsoSpeed, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(pedestal, Pedestal, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(gain, Gain, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(rotatorAngle, RotatorAngle, Double, (-999.0), schema::copied | schema::initial | schema::absent | schema::picked) \
    X(hasAdjustments, HasAdjustments, Boolean, (false), schema::copied | schema::initial) \
    X(masterMedian, MasterMedian, Double, (), schema::copied | schema::initial) \
    X(masterHFD, MasterHFD, Double, (), schema::copied | schema::initial)
#define NL_RELATIONSHIPS_MOVersion(X) \
    X(master, Master, MOMaster, versions, ToOne, Nullify, generated) \
    X(stack, Stack, MOStack, versions, ToOne, Nullify, generated) \
    X(pickStack, PickStack, MOStack, pickVersion, ToOne, Nullify, generated) \
    X(tags, Tags, MOVersionTag, versions, ToMany, Nullify, generated) \
    X(attachments, Attachments, MOAttachmentFile, versions, ToMany, Nullify, generated)
// clang-format on

class MOVersion : public MOObject {
public:
    NL_ENTITY(MOVersion, MOObject)
    // versionState as its value: one bit of VersionState.
    VersionState state() const { return VersionState(versionState()); }
    void setState(VersionState value) { setVersionState(int(value)); }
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
    // The album's ID (null without one), read without making the stack's object.
    graph::ObjectID albumID() const;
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
    // The master's file can be read (MOFile::isAvailable); NO without master.
    bool isMasterAvailable() const;
    // The master's file is missing rather than refused (MOFile::isMissing); NO without a master
    // file.
    bool isMasterMissing() const;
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
    // Any one version (stack versions included) with the uuid, or null (also without a context).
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
    // The same, the copy made in the given stack (none: in no stack). A copy meant for another
    // stack is made there at once: one that passed through the receiver's stack would have that
    // stack made again, its pictures thrown away, for a member it never keeps.
    std::shared_ptr<MOVersion> duplicateVersionIntoStack(const std::shared_ptr<MOStack>& stack);
    // Attributes (not identity, dates, master, stacks or attachments), tags, the note (copied
    // through the document's note manager when the receiver has one; an existing note of the
    // target stays) and render options.
    void copyAttributesToVersion(const std::shared_ptr<MOVersion>& target);
    // The same without the render options.
    void copyAttributesAndNoteToVersion(const std::shared_ptr<MOVersion>& target);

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
    // Removes the plate solution (Unmatch) and, with it, what updateWCSAttributes stored from it
    // where it is still what the solution gave (the reference sky position, position angle, pixel
    // scale and constellation become unset): the version reads as not solved. Values the user
    // or a header gave since, and the automatic tags, stay.
    void removeWCS();
    // Stores the header text (a solution of the master's pixels: masterFrameText, with the card that
    // says so), the reference sky position (rightAscension, declination), the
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
    // version then carries the given version's attributes, tags and note and sits in its stack (in
    // the implicit stack of its album for a stack version, whose uuid becomes the master's dataId
    // with sourceId 1). It does not take the render options: the new master is the rendered
    // picture, so its version starts with every step off rather than running again what is baked
    // in (a debayer, a calibration, an alignment). Its median and half-flux diameter are those of
    // the new image. Its plate solution is the given version's carried to the rendered canvas
    // (none when it cannot be carried). On failure the master, its container and any file written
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

class MOLayer;

namespace layer {

// The version of the layer's image document: layer → image → image document → version; null
// when any link is missing.
std::shared_ptr<MOVersion> version(const MOLayer& layer);

} // namespace layer

} // namespace nl
