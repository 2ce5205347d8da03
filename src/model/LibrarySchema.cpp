#include "model/LibrarySchema.h"

#include "platform/graph/Context.h"

#include <cassert>

#include <QUuid>

namespace nl {

using namespace graph;

QString MOObject::newUUIDString() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

void MOObject::awakeFromInsert() {
    if (entity()->attributeIndex(QStringLiteral("uuid")) >= 0)
        setValue(QStringLiteral("uuid"), newUUIDString());
    if (entity()->attributeIndex(QStringLiteral("createdDate")) >= 0)
        setValue(QStringLiteral("createdDate"), QDateTime::currentDateTimeUtc());
}

void MOVersion::awakeFromInsert() {
    MOObject::awakeFromInsert();
    setVersionState(1);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    setCreatedDate(now);
    setModifiedDate(now);
}

std::shared_ptr<MOStack> MOAlbum::implicitStack() const {
    for (const auto& s : stacks())
        if (s->isImplicit())
            return s;
    return nullptr;
}

QString MOFile::uuid() const {
    return value(QStringLiteral("uuid")).toString();
}
void MOFile::setUuid(const QString& value) {
    setValue(QStringLiteral("uuid"), value);
}
QDateTime MOFile::createdDate() const {
    return value(QStringLiteral("createdDate")).toDateTime();
}
void MOFile::setCreatedDate(const QDateTime& value) {
    setValue(QStringLiteral("createdDate"), value);
}
QByteArray MOFile::bookmarkData() const {
    return value(QStringLiteral("bookmarkData")).toByteArray();
}
void MOFile::setBookmarkData(const QByteArray& value) {
    setValue(QStringLiteral("bookmarkData"), value);
}
bool MOFile::isManaged() const {
    return value(QStringLiteral("isManaged")).toBool();
}
void MOFile::setIsManaged(bool value) {
    setValue(QStringLiteral("isManaged"), value);
}
QString MOFile::dataHash() const {
    return value(QStringLiteral("dataHash")).toString();
}
void MOFile::setDataHash(const QString& value) {
    setValue(QStringLiteral("dataHash"), value);
}
qint64 MOFile::fileSize() const {
    return value(QStringLiteral("fileSize")).toLongLong();
}
void MOFile::setFileSize(qint64 value) {
    setValue(QStringLiteral("fileSize"), value);
}
QDateTime MOFile::fileModifiedDate() const {
    return value(QStringLiteral("fileModifiedDate")).toDateTime();
}
void MOFile::setFileModifiedDate(const QDateTime& value) {
    setValue(QStringLiteral("fileModifiedDate"), value);
}
QDateTime MOFile::fileCreatedDate() const {
    return value(QStringLiteral("fileCreatedDate")).toDateTime();
}
void MOFile::setFileCreatedDate(const QDateTime& value) {
    setValue(QStringLiteral("fileCreatedDate"), value);
}
std::shared_ptr<MOMaster> MOMasterFile::master() const {
    return object<MOMaster>(QStringLiteral("master"));
}
void MOMasterFile::setMaster(const std::shared_ptr<MOMaster>& object) {
    setObject(QStringLiteral("master"), object);
}
std::vector<std::shared_ptr<MOFolder>> MOAttachmentFile::folders() const {
    return related<MOFolder>(QStringLiteral("folders"));
}
void MOAttachmentFile::addToFolders(const std::shared_ptr<MOFolder>& object) {
    addObject(QStringLiteral("folders"), object);
}
void MOAttachmentFile::removeFromFolders(const std::shared_ptr<MOFolder>& object) {
    removeObject(QStringLiteral("folders"), object);
}
std::vector<std::shared_ptr<MOVersion>> MOAttachmentFile::versions() const {
    return related<MOVersion>(QStringLiteral("versions"));
}
void MOAttachmentFile::addToVersions(const std::shared_ptr<MOVersion>& object) {
    addObject(QStringLiteral("versions"), object);
}
void MOAttachmentFile::removeFromVersions(const std::shared_ptr<MOVersion>& object) {
    removeObject(QStringLiteral("versions"), object);
}
QString MOMaster::uuid() const {
    return value(QStringLiteral("uuid")).toString();
}
void MOMaster::setUuid(const QString& value) {
    setValue(QStringLiteral("uuid"), value);
}
int MOMaster::masterType() const {
    return value(QStringLiteral("masterType")).toInt();
}
void MOMaster::setMasterType(int value) {
    setValue(QStringLiteral("masterType"), value);
}
int MOMaster::layerType() const {
    return value(QStringLiteral("layerType")).toInt();
}
void MOMaster::setLayerType(int value) {
    setValue(QStringLiteral("layerType"), value);
}
int MOMaster::layerCount() const {
    return value(QStringLiteral("layerCount")).toInt();
}
void MOMaster::setLayerCount(int value) {
    setValue(QStringLiteral("layerCount"), value);
}
int MOMaster::sourceId() const {
    return value(QStringLiteral("sourceId")).toInt();
}
void MOMaster::setSourceId(int value) {
    setValue(QStringLiteral("sourceId"), value);
}
QString MOMaster::dataId() const {
    return value(QStringLiteral("dataId")).toString();
}
void MOMaster::setDataId(const QString& value) {
    setValue(QStringLiteral("dataId"), value);
}
std::shared_ptr<MOMasterFile> MOMaster::file() const {
    return object<MOMasterFile>(QStringLiteral("file"));
}
void MOMaster::setFile(const std::shared_ptr<MOMasterFile>& object) {
    setObject(QStringLiteral("file"), object);
}
std::shared_ptr<MOSourceFolder> MOMaster::sourceFolder() const {
    return object<MOSourceFolder>(QStringLiteral("sourceFolder"));
}
void MOMaster::setSourceFolder(const std::shared_ptr<MOSourceFolder>& object) {
    setObject(QStringLiteral("sourceFolder"), object);
}
std::vector<std::shared_ptr<MOVersion>> MOMaster::versions() const {
    return related<MOVersion>(QStringLiteral("versions"));
}
void MOMaster::addToVersions(const std::shared_ptr<MOVersion>& object) {
    addObject(QStringLiteral("versions"), object);
}
void MOMaster::removeFromVersions(const std::shared_ptr<MOVersion>& object) {
    removeObject(QStringLiteral("versions"), object);
}
QString MOSourceFolder::uuid() const {
    return value(QStringLiteral("uuid")).toString();
}
void MOSourceFolder::setUuid(const QString& value) {
    setValue(QStringLiteral("uuid"), value);
}
QDateTime MOSourceFolder::createdDate() const {
    return value(QStringLiteral("createdDate")).toDateTime();
}
void MOSourceFolder::setCreatedDate(const QDateTime& value) {
    setValue(QStringLiteral("createdDate"), value);
}
QByteArray MOSourceFolder::bookmarkData() const {
    return value(QStringLiteral("bookmarkData")).toByteArray();
}
void MOSourceFolder::setBookmarkData(const QByteArray& value) {
    setValue(QStringLiteral("bookmarkData"), value);
}
int MOSourceFolder::options() const {
    return value(QStringLiteral("options")).toInt();
}
void MOSourceFolder::setOptions(int value) {
    setValue(QStringLiteral("options"), value);
}
QDateTime MOSourceFolder::autoImportDate() const {
    return value(QStringLiteral("autoImportDate")).toDateTime();
}
void MOSourceFolder::setAutoImportDate(const QDateTime& value) {
    setValue(QStringLiteral("autoImportDate"), value);
}
QString MOSourceFolder::autoImportAlbumUUID() const {
    return value(QStringLiteral("autoImportAlbumUUID")).toString();
}
void MOSourceFolder::setAutoImportAlbumUUID(const QString& value) {
    setValue(QStringLiteral("autoImportAlbumUUID"), value);
}
QString MOSourceFolder::autoImportStackUUID() const {
    return value(QStringLiteral("autoImportStackUUID")).toString();
}
void MOSourceFolder::setAutoImportStackUUID(const QString& value) {
    setValue(QStringLiteral("autoImportStackUUID"), value);
}
QString MOSourceFolder::autoImportFolderUUID() const {
    return value(QStringLiteral("autoImportFolderUUID")).toString();
}
void MOSourceFolder::setAutoImportFolderUUID(const QString& value) {
    setValue(QStringLiteral("autoImportFolderUUID"), value);
}
std::vector<std::shared_ptr<MOMaster>> MOSourceFolder::masters() const {
    return related<MOMaster>(QStringLiteral("masters"));
}
void MOSourceFolder::addToMasters(const std::shared_ptr<MOMaster>& object) {
    addObject(QStringLiteral("masters"), object);
}
void MOSourceFolder::removeFromMasters(const std::shared_ptr<MOMaster>& object) {
    removeObject(QStringLiteral("masters"), object);
}
QString MOFolder::uuid() const {
    return value(QStringLiteral("uuid")).toString();
}
void MOFolder::setUuid(const QString& value) {
    setValue(QStringLiteral("uuid"), value);
}
QDateTime MOFolder::createdDate() const {
    return value(QStringLiteral("createdDate")).toDateTime();
}
void MOFolder::setCreatedDate(const QDateTime& value) {
    setValue(QStringLiteral("createdDate"), value);
}
QString MOFolder::name() const {
    return value(QStringLiteral("name")).toString();
}
void MOFolder::setName(const QString& value) {
    setValue(QStringLiteral("name"), value);
}
int MOFolder::folderType() const {
    return value(QStringLiteral("folderType")).toInt();
}
void MOFolder::setFolderType(int value) {
    setValue(QStringLiteral("folderType"), value);
}
int MOFolder::folderSubtype() const {
    return value(QStringLiteral("folderSubtype")).toInt();
}
void MOFolder::setFolderSubtype(int value) {
    setValue(QStringLiteral("folderSubtype"), value);
}
int MOFolder::folderState() const {
    return value(QStringLiteral("folderState")).toInt();
}
void MOFolder::setFolderState(int value) {
    setValue(QStringLiteral("folderState"), value);
}
int MOFolder::sequence() const {
    return value(QStringLiteral("sequence")).toInt();
}
void MOFolder::setSequence(int value) {
    setValue(QStringLiteral("sequence"), value);
}
bool MOFolder::locked() const {
    return value(QStringLiteral("locked")).toBool();
}
void MOFolder::setLocked(bool value) {
    setValue(QStringLiteral("locked"), value);
}
int MOFolder::rating() const {
    return value(QStringLiteral("rating")).toInt();
}
void MOFolder::setRating(int value) {
    setValue(QStringLiteral("rating"), value);
}
int MOFolder::colorLabel() const {
    return value(QStringLiteral("colorLabel")).toInt();
}
void MOFolder::setColorLabel(int value) {
    setValue(QStringLiteral("colorLabel"), value);
}
QString MOFolder::status() const {
    return value(QStringLiteral("status")).toString();
}
void MOFolder::setStatus(const QString& value) {
    setValue(QStringLiteral("status"), value);
}
int MOFolder::favoriteVersions() const {
    return value(QStringLiteral("favoriteVersions")).toInt();
}
void MOFolder::setFavoriteVersions(int value) {
    setValue(QStringLiteral("favoriteVersions"), value);
}
int MOFolder::archivedVersions() const {
    return value(QStringLiteral("archivedVersions")).toInt();
}
void MOFolder::setArchivedVersions(int value) {
    setValue(QStringLiteral("archivedVersions"), value);
}
int MOFolder::deletedVersions() const {
    return value(QStringLiteral("deletedVersions")).toInt();
}
void MOFolder::setDeletedVersions(int value) {
    setValue(QStringLiteral("deletedVersions"), value);
}
std::shared_ptr<MOFolder> MOFolder::parent() const {
    return object<MOFolder>(QStringLiteral("parent"));
}
void MOFolder::setParent(const std::shared_ptr<MOFolder>& object) {
    setObject(QStringLiteral("parent"), object);
}
std::vector<std::shared_ptr<MOFolder>> MOFolder::children() const {
    return related<MOFolder>(QStringLiteral("children"));
}
void MOFolder::addToChildren(const std::shared_ptr<MOFolder>& object) {
    addObject(QStringLiteral("children"), object);
}
void MOFolder::removeFromChildren(const std::shared_ptr<MOFolder>& object) {
    removeObject(QStringLiteral("children"), object);
}
std::vector<std::shared_ptr<MOFolderTag>> MOFolder::tags() const {
    return related<MOFolderTag>(QStringLiteral("tags"));
}
void MOFolder::addToTags(const std::shared_ptr<MOFolderTag>& object) {
    addObject(QStringLiteral("tags"), object);
}
void MOFolder::removeFromTags(const std::shared_ptr<MOFolderTag>& object) {
    removeObject(QStringLiteral("tags"), object);
}
std::vector<std::shared_ptr<MOAttachmentFile>> MOFolder::attachments() const {
    return related<MOAttachmentFile>(QStringLiteral("attachments"));
}
void MOFolder::addToAttachments(const std::shared_ptr<MOAttachmentFile>& object) {
    addObject(QStringLiteral("attachments"), object);
}
void MOFolder::removeFromAttachments(const std::shared_ptr<MOAttachmentFile>& object) {
    removeObject(QStringLiteral("attachments"), object);
}
std::vector<std::shared_ptr<MOStack>> MOAlbum::stacks() const {
    return related<MOStack>(QStringLiteral("stacks"));
}
void MOAlbum::addToStacks(const std::shared_ptr<MOStack>& object) {
    addObject(QStringLiteral("stacks"), object);
}
void MOAlbum::removeFromStacks(const std::shared_ptr<MOStack>& object) {
    removeObject(QStringLiteral("stacks"), object);
}
QByteArray MOSmartAlbum::predicateData() const {
    return value(QStringLiteral("predicateData")).toByteArray();
}
void MOSmartAlbum::setPredicateData(const QByteArray& value) {
    setValue(QStringLiteral("predicateData"), value);
}
int MOSmartAlbum::folderContext() const {
    return value(QStringLiteral("folderContext")).toInt();
}
void MOSmartAlbum::setFolderContext(int value) {
    setValue(QStringLiteral("folderContext"), value);
}
QString MOTag::uuid() const {
    return value(QStringLiteral("uuid")).toString();
}
void MOTag::setUuid(const QString& value) {
    setValue(QStringLiteral("uuid"), value);
}
QString MOTag::name() const {
    return value(QStringLiteral("name")).toString();
}
void MOTag::setName(const QString& value) {
    setValue(QStringLiteral("name"), value);
}
int MOTag::type() const {
    return value(QStringLiteral("type")).toInt();
}
void MOTag::setType(int value) {
    setValue(QStringLiteral("type"), value);
}
std::shared_ptr<MOTag> MOTag::parent() const {
    return object<MOTag>(QStringLiteral("parent"));
}
std::vector<std::shared_ptr<MOTag>> MOTag::children() const {
    return related<MOTag>(QStringLiteral("children"));
}
void MOTag::removeFromChildren(const std::shared_ptr<MOTag>& object) {
    removeObject(QStringLiteral("children"), object);
}
std::vector<std::shared_ptr<MOFolder>> MOFolderTag::folders() const {
    return related<MOFolder>(QStringLiteral("folders"));
}
void MOFolderTag::addToFolders(const std::shared_ptr<MOFolder>& object) {
    addObject(QStringLiteral("folders"), object);
}
void MOFolderTag::removeFromFolders(const std::shared_ptr<MOFolder>& object) {
    removeObject(QStringLiteral("folders"), object);
}
std::vector<std::shared_ptr<MOVersion>> MOVersionTag::versions() const {
    return related<MOVersion>(QStringLiteral("versions"));
}
void MOVersionTag::addToVersions(const std::shared_ptr<MOVersion>& object) {
    addObject(QStringLiteral("versions"), object);
}
void MOVersionTag::removeFromVersions(const std::shared_ptr<MOVersion>& object) {
    removeObject(QStringLiteral("versions"), object);
}
QString MOVersion::uuid() const {
    return value(QStringLiteral("uuid")).toString();
}
void MOVersion::setUuid(const QString& value) {
    setValue(QStringLiteral("uuid"), value);
}
int MOVersion::versionNumber() const {
    return value(QStringLiteral("versionNumber")).toInt();
}
void MOVersion::setVersionNumber(int value) {
    setValue(QStringLiteral("versionNumber"), value);
}
QString MOVersion::name() const {
    return value(QStringLiteral("name")).toString();
}
void MOVersion::setName(const QString& value) {
    setValue(QStringLiteral("name"), value);
}
QString MOVersion::status() const {
    return value(QStringLiteral("status")).toString();
}
void MOVersion::setStatus(const QString& value) {
    setValue(QStringLiteral("status"), value);
}
bool MOVersion::locked() const {
    return value(QStringLiteral("locked")).toBool();
}
void MOVersion::setLocked(bool value) {
    setValue(QStringLiteral("locked"), value);
}
double MOVersion::weight() const {
    return value(QStringLiteral("weight")).toDouble();
}
void MOVersion::setWeight(double value) {
    setValue(QStringLiteral("weight"), value);
}
int MOVersion::versionState() const {
    return value(QStringLiteral("versionState")).toInt();
}
void MOVersion::setVersionState(int value) {
    setValue(QStringLiteral("versionState"), value);
}
int MOVersion::rating() const {
    return value(QStringLiteral("rating")).toInt();
}
void MOVersion::setRating(int value) {
    setValue(QStringLiteral("rating"), value);
}
int MOVersion::colorLabel() const {
    return value(QStringLiteral("colorLabel")).toInt();
}
void MOVersion::setColorLabel(int value) {
    setValue(QStringLiteral("colorLabel"), value);
}
QDateTime MOVersion::createdDate() const {
    return value(QStringLiteral("createdDate")).toDateTime();
}
void MOVersion::setCreatedDate(const QDateTime& value) {
    setValue(QStringLiteral("createdDate"), value);
}
QDateTime MOVersion::modifiedDate() const {
    return value(QStringLiteral("modifiedDate")).toDateTime();
}
void MOVersion::setModifiedDate(const QDateTime& value) {
    setValue(QStringLiteral("modifiedDate"), value);
}
QDateTime MOVersion::exposureDate() const {
    return value(QStringLiteral("exposureDate")).toDateTime();
}
void MOVersion::setExposureDate(const QDateTime& value) {
    setValue(QStringLiteral("exposureDate"), value);
}
double MOVersion::exposureDuration() const {
    return value(QStringLiteral("exposureDuration")).toDouble();
}
void MOVersion::setExposureDuration(double value) {
    setValue(QStringLiteral("exposureDuration"), value);
}
double MOVersion::temperature() const {
    return value(QStringLiteral("temperature")).toDouble();
}
void MOVersion::setTemperature(double value) {
    setValue(QStringLiteral("temperature"), value);
}
QString MOVersion::filterName() const {
    return value(QStringLiteral("filterName")).toString();
}
void MOVersion::setFilterName(const QString& value) {
    setValue(QStringLiteral("filterName"), value);
}
QString MOVersion::imageType() const {
    return value(QStringLiteral("imageType")).toString();
}
void MOVersion::setImageType(const QString& value) {
    setValue(QStringLiteral("imageType"), value);
}
double MOVersion::rightAscension() const {
    return value(QStringLiteral("rightAscension")).toDouble();
}
void MOVersion::setRightAscension(double value) {
    setValue(QStringLiteral("rightAscension"), value);
}
double MOVersion::declination() const {
    return value(QStringLiteral("declination")).toDouble();
}
void MOVersion::setDeclination(double value) {
    setValue(QStringLiteral("declination"), value);
}
double MOVersion::positionAngle() const {
    return value(QStringLiteral("positionAngle")).toDouble();
}
void MOVersion::setPositionAngle(double value) {
    setValue(QStringLiteral("positionAngle"), value);
}
int MOVersion::constellation() const {
    return value(QStringLiteral("constellation")).toInt();
}
void MOVersion::setConstellation(int value) {
    setValue(QStringLiteral("constellation"), value);
}
int MOVersion::canvasWidth() const {
    return value(QStringLiteral("canvasWidth")).toInt();
}
void MOVersion::setCanvasWidth(int value) {
    setValue(QStringLiteral("canvasWidth"), value);
}
int MOVersion::canvasHeight() const {
    return value(QStringLiteral("canvasHeight")).toInt();
}
void MOVersion::setCanvasHeight(int value) {
    setValue(QStringLiteral("canvasHeight"), value);
}
QString MOVersion::wcs() const {
    return value(QStringLiteral("wcs")).toString();
}
void MOVersion::setWcs(const QString& value) {
    // A null text removes the plate solution (nil, as isMatch reads it), an empty one would not.
    setValue(QStringLiteral("wcs"), value.isNull() ? QVariant() : QVariant(value));
}
int MOVersion::binningWidth() const {
    return value(QStringLiteral("binningWidth")).toInt();
}
void MOVersion::setBinningWidth(int value) {
    setValue(QStringLiteral("binningWidth"), value);
}
int MOVersion::binningHeight() const {
    return value(QStringLiteral("binningHeight")).toInt();
}
void MOVersion::setBinningHeight(int value) {
    setValue(QStringLiteral("binningHeight"), value);
}
double MOVersion::pixelWidth() const {
    return value(QStringLiteral("pixelWidth")).toDouble();
}
void MOVersion::setPixelWidth(double value) {
    setValue(QStringLiteral("pixelWidth"), value);
}
double MOVersion::pixelHeight() const {
    return value(QStringLiteral("pixelHeight")).toDouble();
}
void MOVersion::setPixelHeight(double value) {
    setValue(QStringLiteral("pixelHeight"), value);
}
double MOVersion::pixelScaleWidth() const {
    return value(QStringLiteral("pixelScaleWidth")).toDouble();
}
void MOVersion::setPixelScaleWidth(double value) {
    setValue(QStringLiteral("pixelScaleWidth"), value);
}
double MOVersion::pixelScaleHeight() const {
    return value(QStringLiteral("pixelScaleHeight")).toDouble();
}
void MOVersion::setPixelScaleHeight(double value) {
    setValue(QStringLiteral("pixelScaleHeight"), value);
}
double MOVersion::airmass() const {
    return value(QStringLiteral("airmass")).toDouble();
}
void MOVersion::setAirmass(double value) {
    setValue(QStringLiteral("airmass"), value);
}
double MOVersion::azimuth() const {
    return value(QStringLiteral("azimuth")).toDouble();
}
void MOVersion::setAzimuth(double value) {
    setValue(QStringLiteral("azimuth"), value);
}
double MOVersion::altitude() const {
    return value(QStringLiteral("altitude")).toDouble();
}
void MOVersion::setAltitude(double value) {
    setValue(QStringLiteral("altitude"), value);
}
double MOVersion::latitude() const {
    return value(QStringLiteral("latitude")).toDouble();
}
void MOVersion::setLatitude(double value) {
    setValue(QStringLiteral("latitude"), value);
}
double MOVersion::longitude() const {
    return value(QStringLiteral("longitude")).toDouble();
}
void MOVersion::setLongitude(double value) {
    setValue(QStringLiteral("longitude"), value);
}
double MOVersion::focalLength() const {
    return value(QStringLiteral("focalLength")).toDouble();
}
void MOVersion::setFocalLength(double value) {
    setValue(QStringLiteral("focalLength"), value);
}
double MOVersion::apertureDiameter() const {
    return value(QStringLiteral("apertureDiameter")).toDouble();
}
void MOVersion::setApertureDiameter(double value) {
    setValue(QStringLiteral("apertureDiameter"), value);
}
double MOVersion::apertureArea() const {
    return value(QStringLiteral("apertureArea")).toDouble();
}
void MOVersion::setApertureArea(double value) {
    setValue(QStringLiteral("apertureArea"), value);
}
QString MOVersion::objectName() const {
    return value(QStringLiteral("objectName")).toString();
}
void MOVersion::setObjectName(const QString& value) {
    setValue(QStringLiteral("objectName"), value);
}
QString MOVersion::telescopeName() const {
    return value(QStringLiteral("telescopeName")).toString();
}
void MOVersion::setTelescopeName(const QString& value) {
    setValue(QStringLiteral("telescopeName"), value);
}
QString MOVersion::cameraName() const {
    return value(QStringLiteral("cameraName")).toString();
}
void MOVersion::setCameraName(const QString& value) {
    setValue(QStringLiteral("cameraName"), value);
}
QString MOVersion::guiderName() const {
    return value(QStringLiteral("guiderName")).toString();
}
void MOVersion::setGuiderName(const QString& value) {
    setValue(QStringLiteral("guiderName"), value);
}
QString MOVersion::observerName() const {
    return value(QStringLiteral("observerName")).toString();
}
void MOVersion::setObserverName(const QString& value) {
    setValue(QStringLiteral("observerName"), value);
}
QString MOVersion::observatoryName() const {
    return value(QStringLiteral("observatoryName")).toString();
}
void MOVersion::setObservatoryName(const QString& value) {
    setValue(QStringLiteral("observatoryName"), value);
}
double MOVersion::isoSpeed() const {
    return value(QStringLiteral("isoSpeed")).toDouble();
}
void MOVersion::setIsoSpeed(double value) {
    setValue(QStringLiteral("isoSpeed"), value);
}
double MOVersion::pedestal() const {
    return value(QStringLiteral("pedestal")).toDouble();
}
void MOVersion::setPedestal(double value) {
    setValue(QStringLiteral("pedestal"), value);
}
double MOVersion::gain() const {
    return value(QStringLiteral("gain")).toDouble();
}
void MOVersion::setGain(double value) {
    setValue(QStringLiteral("gain"), value);
}
double MOVersion::rotatorAngle() const {
    return value(QStringLiteral("rotatorAngle")).toDouble();
}
void MOVersion::setRotatorAngle(double value) {
    setValue(QStringLiteral("rotatorAngle"), value);
}
bool MOVersion::hasAdjustments() const {
    return value(QStringLiteral("hasAdjustments")).toBool();
}
void MOVersion::setHasAdjustments(bool value) {
    setValue(QStringLiteral("hasAdjustments"), value);
}
double MOVersion::masterMedian() const {
    return value(QStringLiteral("masterMedian")).toDouble();
}
void MOVersion::setMasterMedian(double value) {
    setValue(QStringLiteral("masterMedian"), value);
}
double MOVersion::masterHFD() const {
    return value(QStringLiteral("masterHFD")).toDouble();
}
void MOVersion::setMasterHFD(double value) {
    setValue(QStringLiteral("masterHFD"), value);
}
std::shared_ptr<MOMaster> MOVersion::master() const {
    return object<MOMaster>(QStringLiteral("master"));
}
void MOVersion::setMaster(const std::shared_ptr<MOMaster>& object) {
    setObject(QStringLiteral("master"), object);
}
std::shared_ptr<MOStack> MOVersion::stack() const {
    return object<MOStack>(QStringLiteral("stack"));
}
void MOVersion::setStack(const std::shared_ptr<MOStack>& object) {
    setObject(QStringLiteral("stack"), object);
}
std::shared_ptr<MOStack> MOVersion::pickStack() const {
    return object<MOStack>(QStringLiteral("pickStack"));
}
void MOVersion::setPickStack(const std::shared_ptr<MOStack>& object) {
    setObject(QStringLiteral("pickStack"), object);
}
std::vector<std::shared_ptr<MOVersionTag>> MOVersion::tags() const {
    return related<MOVersionTag>(QStringLiteral("tags"));
}
void MOVersion::addToTags(const std::shared_ptr<MOVersionTag>& object) {
    addObject(QStringLiteral("tags"), object);
}
void MOVersion::removeFromTags(const std::shared_ptr<MOVersionTag>& object) {
    removeObject(QStringLiteral("tags"), object);
}
std::vector<std::shared_ptr<MOAttachmentFile>> MOVersion::attachments() const {
    return related<MOAttachmentFile>(QStringLiteral("attachments"));
}
void MOVersion::addToAttachments(const std::shared_ptr<MOAttachmentFile>& object) {
    addObject(QStringLiteral("attachments"), object);
}
void MOVersion::removeFromAttachments(const std::shared_ptr<MOAttachmentFile>& object) {
    removeObject(QStringLiteral("attachments"), object);
}
std::shared_ptr<MOStack> MOStackVersion::versionStack() const {
    return object<MOStack>(QStringLiteral("versionStack"));
}
void MOStackVersion::setVersionStack(const std::shared_ptr<MOStack>& object) {
    setObject(QStringLiteral("versionStack"), object);
}
QString MOStack::uuid() const {
    return value(QStringLiteral("uuid")).toString();
}
void MOStack::setUuid(const QString& value) {
    setValue(QStringLiteral("uuid"), value);
}
std::shared_ptr<MOAlbum> MOStack::album() const {
    return object<MOAlbum>(QStringLiteral("album"));
}
void MOStack::setAlbum(const std::shared_ptr<MOAlbum>& object) {
    setObject(QStringLiteral("album"), object);
}
std::vector<std::shared_ptr<MOVersion>> MOStack::versions() const {
    return related<MOVersion>(QStringLiteral("versions"));
}
void MOStack::addToVersions(const std::shared_ptr<MOVersion>& object) {
    addObject(QStringLiteral("versions"), object);
}
void MOStack::removeFromVersions(const std::shared_ptr<MOVersion>& object) {
    removeObject(QStringLiteral("versions"), object);
}
std::shared_ptr<MOVersion> MOStack::pickVersion() const {
    return object<MOVersion>(QStringLiteral("pickVersion"));
}
void MOStack::setPickVersion(const std::shared_ptr<MOVersion>& object) {
    setObject(QStringLiteral("pickVersion"), object);
}
std::shared_ptr<MOStackVersion> MOStack::stackVersion() const {
    return object<MOStackVersion>(QStringLiteral("stackVersion"));
}
void MOStack::setStackVersion(const std::shared_ptr<MOStackVersion>& object) {
    setObject(QStringLiteral("stackVersion"), object);
}

namespace schema {

namespace {

// Derived keys of versions. In SQL the album is that of the stack, else of the version stack,
// through LEFT JOINs that "album" and "folderState" share.
QVariant albumOfVersion(const ManagedObject& object) {
    const auto* version = dynamic_cast<const MOVersion*>(&object);
    auto album = version ? version->album() : nullptr;
    return album ? QVariant::fromValue(album->objectID()) : QVariant();
}

QVariant folderStateOfVersion(const ManagedObject& object) {
    const auto* version = dynamic_cast<const MOVersion*>(&object);
    auto album = version ? version->album() : nullptr;
    const QVariant state = album ? album->value(QStringLiteral("folderState")) : QVariant();
    return state.isNull() ? QVariant(qint64(1)) : state;
}

QVariant isMatchOfVersion(const ManagedObject& object) {
    return !object.value(QStringLiteral("wcs")).isNull();
}

std::vector<DerivedKeyJoin> stackJoins() {
    return {
        {QStringLiteral("stack"), QStringLiteral("MOStack"), QStringLiteral("$stack.\"pk\" = $t.\"stack\"")},
        {QStringLiteral("versionStack"), QStringLiteral("MOStack"),
         QStringLiteral("$versionStack.\"pk\" = $t.\"versionStack\"")}};
}

const QString albumSql = QStringLiteral("COALESCE($stack.\"album\", $versionStack.\"album\")");

} // namespace

std::shared_ptr<graph::Model> makeLibraryModel() {
    auto model = std::make_shared<Model>(libraryModelVersion);
    {
        auto& e = model->addEntity(QStringLiteral("MOFile")).setClass<MOFile>();
        e.setAbstract(true);
        e.addAttribute(QStringLiteral("uuid"), AttributeType::String, {.indexed = true});
        e.addAttribute(QStringLiteral("createdDate"), AttributeType::Date);
        e.addAttribute(QStringLiteral("bookmarkData"), AttributeType::Binary);
        e.addAttribute(QStringLiteral("isManaged"), AttributeType::Boolean, {.defaultValue = false});
        e.addAttribute(QStringLiteral("dataHash"), AttributeType::String);
        e.addAttribute(QStringLiteral("fileSize"), AttributeType::Integer64, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("fileModifiedDate"), AttributeType::Date);
        e.addAttribute(QStringLiteral("fileCreatedDate"), AttributeType::Date);
    }
    {
        auto& e = model->addEntity(QStringLiteral("MOMasterFile")).setClass<MOMasterFile>();
        e.setParent(QStringLiteral("MOFile"));
        e.addRelationship(QStringLiteral("master"), QStringLiteral("MOMaster"), QStringLiteral("file"));
    }
    {
        auto& e = model->addEntity(QStringLiteral("MOAttachmentFile")).setClass<MOAttachmentFile>();
        e.setParent(QStringLiteral("MOFile"));
        e.addRelationship(QStringLiteral("folders"), QStringLiteral("MOFolder"),
                          QStringLiteral("attachments"), {.toMany = true});
        e.addRelationship(QStringLiteral("versions"), QStringLiteral("MOVersion"),
                          QStringLiteral("attachments"), {.toMany = true});
    }
    {
        auto& e = model->addEntity(QStringLiteral("MOMaster")).setClass<MOMaster>();
        e.addAttribute(QStringLiteral("uuid"), AttributeType::String, {.indexed = true});
        e.addAttribute(QStringLiteral("masterType"), AttributeType::Integer16, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("layerType"), AttributeType::Integer16, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("layerCount"), AttributeType::Integer16, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("sourceId"), AttributeType::Integer16, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("dataId"), AttributeType::String);
        e.addRelationship(QStringLiteral("file"), QStringLiteral("MOMasterFile"), QStringLiteral("master"),
                          {.deleteRule = DeleteRule::Cascade});
        e.addRelationship(QStringLiteral("sourceFolder"), QStringLiteral("MOSourceFolder"),
                          QStringLiteral("masters"));
        e.addRelationship(QStringLiteral("versions"), QStringLiteral("MOVersion"), QStringLiteral("master"),
                          {.toMany = true, .deleteRule = DeleteRule::Cascade});
    }
    {
        auto& e = model->addEntity(QStringLiteral("MOSourceFolder")).setClass<MOSourceFolder>();
        e.addAttribute(QStringLiteral("uuid"), AttributeType::String, {.indexed = true});
        e.addAttribute(QStringLiteral("createdDate"), AttributeType::Date);
        e.addAttribute(QStringLiteral("bookmarkData"), AttributeType::Binary);
        e.addAttribute(QStringLiteral("options"), AttributeType::Integer16, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("autoImportDate"), AttributeType::Date);
        e.addAttribute(QStringLiteral("autoImportAlbumUUID"), AttributeType::String);
        e.addAttribute(QStringLiteral("autoImportStackUUID"), AttributeType::String);
        e.addAttribute(QStringLiteral("autoImportFolderUUID"), AttributeType::String);
        e.addRelationship(QStringLiteral("masters"), QStringLiteral("MOMaster"),
                          QStringLiteral("sourceFolder"), {.toMany = true});
    }
    {
        auto& e = model->addEntity(QStringLiteral("MOFolder")).setClass<MOFolder>();
        e.addAttribute(QStringLiteral("uuid"), AttributeType::String, {.indexed = true});
        e.addAttribute(QStringLiteral("createdDate"), AttributeType::Date);
        e.addAttribute(QStringLiteral("name"), AttributeType::String);
        e.addAttribute(QStringLiteral("folderType"), AttributeType::Integer16, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("folderSubtype"), AttributeType::Integer16, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("folderState"), AttributeType::Integer16, {.defaultValue = 1});
        e.addAttribute(QStringLiteral("sequence"), AttributeType::Integer16, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("locked"), AttributeType::Boolean, {.defaultValue = false});
        e.addAttribute(QStringLiteral("rating"), AttributeType::Integer16, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("colorLabel"), AttributeType::Integer16, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("status"), AttributeType::String);
        e.addAttribute(QStringLiteral("favoriteVersions"), AttributeType::Integer32, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("archivedVersions"), AttributeType::Integer32, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("deletedVersions"), AttributeType::Integer32, {.defaultValue = 0});
        e.addRelationship(QStringLiteral("parent"), QStringLiteral("MOFolder"), QStringLiteral("children"));
        e.addRelationship(QStringLiteral("children"), QStringLiteral("MOFolder"), QStringLiteral("parent"),
                          {.toMany = true});
        e.addRelationship(QStringLiteral("tags"), QStringLiteral("MOFolderTag"), QStringLiteral("folders"),
                          {.toMany = true});
        e.addRelationship(QStringLiteral("attachments"), QStringLiteral("MOAttachmentFile"),
                          QStringLiteral("folders"), {.toMany = true});
    }
    {
        auto& e = model->addEntity(QStringLiteral("MOAlbum")).setClass<MOAlbum>();
        e.setParent(QStringLiteral("MOFolder"));
        e.addRelationship(QStringLiteral("stacks"), QStringLiteral("MOStack"), QStringLiteral("album"),
                          {.toMany = true, .deleteRule = DeleteRule::Cascade});
    }
    {
        auto& e = model->addEntity(QStringLiteral("MOSmartAlbum")).setClass<MOSmartAlbum>();
        e.setParent(QStringLiteral("MOFolder"));
        e.addAttribute(QStringLiteral("predicateData"), AttributeType::Binary);
        e.addAttribute(QStringLiteral("folderContext"), AttributeType::Integer16, {.defaultValue = 0});
    }
    {
        auto& e = model->addEntity(QStringLiteral("MOTag")).setClass<MOTag>();
        e.setAbstract(true);
        e.addAttribute(QStringLiteral("uuid"), AttributeType::String, {.indexed = true});
        e.addAttribute(QStringLiteral("name"), AttributeType::String);
        e.addAttribute(QStringLiteral("type"), AttributeType::Integer16, {.defaultValue = 0});
        e.addRelationship(QStringLiteral("parent"), QStringLiteral("MOTag"), QStringLiteral("children"));
        e.addRelationship(QStringLiteral("children"), QStringLiteral("MOTag"), QStringLiteral("parent"),
                          {.toMany = true, .deleteRule = DeleteRule::Cascade});
    }
    {
        auto& e = model->addEntity(QStringLiteral("MOFolderTag")).setClass<MOFolderTag>();
        e.setParent(QStringLiteral("MOTag"));
        e.addRelationship(QStringLiteral("folders"), QStringLiteral("MOFolder"), QStringLiteral("tags"),
                          {.toMany = true});
    }
    {
        auto& e = model->addEntity(QStringLiteral("MOVersionTag")).setClass<MOVersionTag>();
        e.setParent(QStringLiteral("MOTag"));
        e.addRelationship(QStringLiteral("versions"), QStringLiteral("MOVersion"), QStringLiteral("tags"),
                          {.toMany = true});
    }
    {
        auto& e = model->addEntity(QStringLiteral("MOVersion")).setClass<MOVersion>();
        e.addAttribute(QStringLiteral("uuid"), AttributeType::String, {.indexed = true});
        e.addAttribute(QStringLiteral("versionNumber"), AttributeType::Integer32, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("name"), AttributeType::String);
        e.addAttribute(QStringLiteral("status"), AttributeType::String);
        e.addAttribute(QStringLiteral("locked"), AttributeType::Boolean, {.defaultValue = false});
        e.addAttribute(QStringLiteral("weight"), AttributeType::Double, {.defaultValue = 1.0});
        e.addAttribute(QStringLiteral("versionState"), AttributeType::Integer16, {.defaultValue = 1});
        e.addAttribute(QStringLiteral("rating"), AttributeType::Integer16, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("colorLabel"), AttributeType::Integer16, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("createdDate"), AttributeType::Date);
        e.addAttribute(QStringLiteral("modifiedDate"), AttributeType::Date);
        e.addAttribute(QStringLiteral("exposureDate"), AttributeType::Date);
        e.addAttribute(QStringLiteral("exposureDuration"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("temperature"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("filterName"), AttributeType::String);
        e.addAttribute(QStringLiteral("imageType"), AttributeType::String);
        e.addAttribute(QStringLiteral("rightAscension"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("declination"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("positionAngle"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("constellation"), AttributeType::Integer16, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("canvasWidth"), AttributeType::Integer32, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("canvasHeight"), AttributeType::Integer32, {.defaultValue = 0});
        e.addAttribute(QStringLiteral("wcs"), AttributeType::String);
        e.addAttribute(QStringLiteral("binningWidth"), AttributeType::Integer32, {.defaultValue = 1});
        e.addAttribute(QStringLiteral("binningHeight"), AttributeType::Integer32, {.defaultValue = 1});
        e.addAttribute(QStringLiteral("pixelWidth"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("pixelHeight"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("pixelScaleWidth"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("pixelScaleHeight"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("airmass"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("azimuth"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("altitude"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("latitude"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("longitude"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("focalLength"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("apertureDiameter"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("apertureArea"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("objectName"), AttributeType::String);
        e.addAttribute(QStringLiteral("telescopeName"), AttributeType::String);
        e.addAttribute(QStringLiteral("cameraName"), AttributeType::String);
        e.addAttribute(QStringLiteral("guiderName"), AttributeType::String);
        e.addAttribute(QStringLiteral("observerName"), AttributeType::String);
        e.addAttribute(QStringLiteral("observatoryName"), AttributeType::String);
        e.addAttribute(QStringLiteral("isoSpeed"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("pedestal"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("gain"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("rotatorAngle"), AttributeType::Double, {.defaultValue = -999.0});
        e.addAttribute(QStringLiteral("hasAdjustments"), AttributeType::Boolean, {.defaultValue = false});
        e.addAttribute(QStringLiteral("masterMedian"), AttributeType::Double);
        e.addAttribute(QStringLiteral("masterHFD"), AttributeType::Double);
        e.addRelationship(QStringLiteral("master"), QStringLiteral("MOMaster"), QStringLiteral("versions"));
        e.addRelationship(QStringLiteral("stack"), QStringLiteral("MOStack"), QStringLiteral("versions"));
        e.addRelationship(QStringLiteral("pickStack"), QStringLiteral("MOStack"),
                          QStringLiteral("pickVersion"));
        e.addRelationship(QStringLiteral("tags"), QStringLiteral("MOVersionTag"), QStringLiteral("versions"),
                          {.toMany = true});
        e.addRelationship(QStringLiteral("attachments"), QStringLiteral("MOAttachmentFile"),
                          QStringLiteral("versions"), {.toMany = true});
        e.addDerivedKey({.name = QStringLiteral("album"),
                         .evaluate = albumOfVersion,
                         .sqlExpression = albumSql,
                         .sqlJoins = stackJoins(),
                         .destinationName = QStringLiteral("MOAlbum")});
        auto folderJoins = stackJoins();
        folderJoins.push_back({QStringLiteral("album"), QStringLiteral("MOFolder"),
                               QStringLiteral("$album.\"pk\" = ") + albumSql});
        e.addDerivedKey({.name = QStringLiteral("folderState"),
                         .evaluate = folderStateOfVersion,
                         .sqlExpression = QStringLiteral("COALESCE($album.\"folderState\", 1)"),
                         .sqlJoins = std::move(folderJoins),
                         .type = AttributeType::Integer16,
                         .destinationName = {}});
        e.addDerivedKey({.name = QStringLiteral("isMatch"),
                         .evaluate = isMatchOfVersion,
                         .sqlExpression = QStringLiteral("$t.\"wcs\" IS NOT NULL"),
                         .sqlJoins = {},
                         .sqlReadsOnlyRow = true,
                         .type = AttributeType::Boolean,
                         .destinationName = {}});
    }
    {
        auto& e = model->addEntity(QStringLiteral("MOStackVersion")).setClass<MOStackVersion>();
        e.setParent(QStringLiteral("MOVersion"));
        e.addRelationship(QStringLiteral("versionStack"), QStringLiteral("MOStack"),
                          QStringLiteral("stackVersion"));
    }
    {
        auto& e = model->addEntity(QStringLiteral("MOStack")).setClass<MOStack>();
        e.addAttribute(QStringLiteral("uuid"), AttributeType::String, {.indexed = true});
        e.addRelationship(QStringLiteral("album"), QStringLiteral("MOAlbum"), QStringLiteral("stacks"));
        e.addRelationship(QStringLiteral("versions"), QStringLiteral("MOVersion"), QStringLiteral("stack"),
                          {.toMany = true});
        e.addRelationship(QStringLiteral("pickVersion"), QStringLiteral("MOVersion"),
                          QStringLiteral("pickStack"));
        e.addRelationship(QStringLiteral("stackVersion"), QStringLiteral("MOStackVersion"),
                          QStringLiteral("versionStack"), {.deleteRule = DeleteRule::Cascade});
    }
    auto finalized = model->finalize();
    assert(finalized.has_value());
    (void)finalized;
    return model;
}

std::shared_ptr<const graph::Model> libraryModel() {
    static const std::shared_ptr<const graph::Model> model = makeLibraryModel();
    return model;
}

} // namespace schema

} // namespace nl
