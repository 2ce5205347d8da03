#include "archive/IPACSources.h"

#include "archive/RowConversions.h"
#include "catalogs/JulianDate.h"
#include "foundation/text/DateExtensions.h"
#include "foundation/values/NumberValue.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantType.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace nl::archive {

using namespace Qt::StringLiterals;

namespace {

bool allOf(const QString& text, bool (*test)(char16_t)) {
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [test](QChar c) { return test(c.unicode()); });
}

bool isDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}

bool isLetter(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

QString lastComponentWithoutExtension(const QString& text) {
    QString last = text.section(u'/', -1);
    if (const qsizetype dot = last.lastIndexOf(u'.'); dot >= 0)
        last.truncate(dot);
    return last;
}

// A file name of the table with its folders ("proc/2012/f2/x.fits"): each level becomes its own
// path segment, so an empty, "." or ".." level names no file.
std::optional<QString> fileAddress(const FileFolder& files, QStringView name) {
    std::vector<QStringView> levels;
    for (const QStringView level : name.tokenize(u'/'))
        levels.push_back(level);
    return files.address(levels);
}

template <typename Parser, typename... Args>
Expected<std::vector<ArchiveRow>> parseRows(const QByteArray& data, Args&&... args) {
    Parser reader(std::forward<Args>(args)...);
    // At most a row a line (room for the usual replies made at once, not for any number of lines).
    reader.results.reserve(std::size_t(std::min<qsizetype>(data.count('\n') + 1, 50000)));
    IPACTableParser parser(data);
    parser.setMaximumRows(ArchiveEndpoints::maximumRows());
    parser.setDelegate(&reader);
    parser.setCellReader(&reader);
    if (auto parsed = parser.parse(); !parsed)
        return fail(parsed.error());
    return std::move(reader.results);
}

// A column's key: its index in the reader's list of names.
template <std::size_t N>
int keyIn(const std::array<QLatin1StringView, N>& names, QStringView name) {
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i])
            return int(i);
    return -1;
}

// The reads of a cell as those of Variant(type, value) (doubleValue, floatValue, stringValue).
double numberOf(const IPACCell& cell) {
    return number_value::toDouble(cell.value);
}

QString textOf(const IPACCell& cell) {
    const bool number = number_value::isNumber(cell.value);
    if (cell.type == VariantTypeInt32 && number)
        return QString::number(number_value::to<std::int32_t>(cell.value));
    if (cell.type == VariantTypeInt64 && number)
        return QString::number(qlonglong(number_value::toInt64(cell.value)));
    if (cell.type == VariantTypeString && cell.value.metaType().id() == QMetaType::QString)
        return cell.value.toString();
    return Variant(cell.type, cell.value).stringValue();
}

// The last `width` characters of `width` zeros followed by the digits.
void appendPadded(QString& text, QStringView digits, qsizetype width) {
    for (qsizetype i = digits.size(); i < width; ++i)
        text += u'0';
    text += digits.right(width);
}

// Readers of the three archives' replies for ArchiveSource.
class ZTFReader final : public ReplyReader {
public:
    Expected<std::vector<ArchiveRow>> read(const QByteArray& body, const SearchArea&) const override {
        return ZTFTableParser::rowsFromData(body, ArchiveEndpoints::base(ArchiveService::ZTF));
    }
};

class PTFReader final : public ReplyReader {
public:
    Expected<std::vector<ArchiveRow>> read(const QByteArray& body, const SearchArea&) const override {
        return PTFTableParser::rowsFromData(body, ArchiveEndpoints::base(ArchiveService::PTF));
    }
};

class SHAReader final : public ReplyReader {
public:
    Expected<std::vector<ArchiveRow>> read(const QByteArray& body, const SearchArea&) const override {
        return SHATableParser::rowsFromData(body);
    }
};

// Each reader's columns: the enumeration and the names in the same order.
enum ZTFColumn {
    ZTFObsDate,
    ZTFRA,
    ZTFDec,
    ZTFFilterCode,
    ZTFAirmass,
    ZTFExpTime,
    ZTFFileFracDay,
    ZTFField,
    ZTFCCDId,
    ZTFImgTypeCode,
    ZTFQId
};
constexpr std::array ztfColumns = {"obsdate"_L1, "ra"_L1,          "dec"_L1,         "filtercode"_L1,
                                   "airmass"_L1, "exptime"_L1,     "filefracday"_L1, "field"_L1,
                                   "ccdid"_L1,   "imgtypecode"_L1, "qid"_L1};
static_assert(ztfColumns.size() == ZTFQId + 1);

enum PTFColumn {
    PTFObsDate,
    PTFCrval1,
    PTFRA1,
    PTFCrval2,
    PTFDec1,
    PTFFilter,
    PTFAirmass,
    PTFPFileName,
    PTFAFileName2,
    PTFExpTime,
    PTFPI,
    PTFCCDTemperature,
    PTFCdelt1,
    PTFCdelt2,
    PTFCrota2
};
constexpr std::array ptfColumns = {"obsdate"_L1,    "crval1"_L1,   "ra1"_L1,     "crval2"_L1,
                                   "dec1"_L1,       "filter"_L1,   "airmass"_L1, "pfilename"_L1,
                                   "afilename2"_L1, "aexptime"_L1, "ptfprpi"_L1, "ccd0temp"_L1,
                                   "cdelt1"_L1,     "cdelt2"_L1,   "crota2"_L1};
static_assert(ptfColumns.size() == PTFCrota2 + 1);

enum SHAColumn {
    SHAMJD,
    SHACrval1,
    SHACrval2,
    SHAWavelength,
    SHARefWL,
    SHAMinWL,
    SHAMaxWL,
    SHAAccessURL,
    SHAExternalName,
    SHANaxis1,
    SHANaxis2,
    SHACdelt1,
    SHACdelt2,
    SHACrota2
};
constexpr std::array shaColumns = {"mjDateObs"_L1,    "crval1"_L1,      "crval2"_L1,      "wavelength"_L1,
                                   "refWLMeters"_L1,  "minWLMeters"_L1, "maxWLMeters"_L1, "accessUrl"_L1,
                                   "externalname"_L1, "naxis1"_L1,      "naxis2"_L1,      "cdelt1"_L1,
                                   "cdelt2"_L1,       "crota2"_L1};
static_assert(shaColumns.size() == SHACrota2 + 1);

} // namespace

void IPACRowParser::foundRow(IPACTableParser&, std::size_t,
                             const std::vector<std::shared_ptr<VariantProperty>>& properties) {
    beginRow();
    for (const auto& property : properties) {
        const int key = keyOfColumn(property->name());
        if (key < 0)
            continue;
        const auto variant = property->variant();
        take(key,
             IPACCell{variant ? variant->type() : VariantTypeNone, variant ? variant->value() : QVariant()});
    }
    endRow();
}

void IPACRowParser::foundColumns(const std::vector<QString>& names) {
    m_keys.clear();
    for (const QString& name : names)
        m_keys.push_back(keyOfColumn(name));
}

void IPACRowParser::foundCells(std::span<const IPACCell> cells) {
    beginRow();
    for (std::size_t i = 0; i < cells.size() && i < m_keys.size(); ++i)
        if (m_keys[i] >= 0 && cells[i].type != VariantTypeNone)
            take(m_keys[i], cells[i]);
    endRow();
}

ZTFTableParser::ZTFTableParser(const std::optional<QUrl>& dataBase)
    : m_files(dataBase, QStringLiteral("/ibe/data/ztf/products/sci")) {}

PTFTableParser::PTFTableParser(const std::optional<QUrl>& dataBase)
    : m_files(dataBase, QStringLiteral("/ibe/data/ptf/images/level1")) {}

int ZTFTableParser::keyOfColumn(QStringView name) const {
    return keyIn(ztfColumns, name);
}

void ZTFTableParser::beginRow() {
    results.emplace_back();
    for (QString* text : {&m_filefracday, &m_field, &m_filtercode, &m_ccdid, &m_imgtypecode, &m_qid})
        *text = QString();
}

void ZTFTableParser::take(int key, const IPACCell& value) {
    ArchiveRow& row = results.back();
    switch (ZTFColumn(key)) {
    case ZTFObsDate:
        if (auto date = astronomy::dateFromStringValue(textOf(value)))
            row.exposureDate = *date;
        break;
    case ZTFRA:
        row.rightAscension = numberOf(value);
        break;
    case ZTFDec:
        row.declination = numberOf(value);
        break;
    case ZTFFilterCode:
        m_filtercode = textOf(value);
        row.filterName = m_filtercode;
        break;
    case ZTFAirmass:
        row.airmass = double(number_value::toFloat(value.value));
        break;
    case ZTFExpTime:
        row.exposureDuration = double(number_value::toFloat(value.value));
        break;
    case ZTFFileFracDay:
        m_filefracday = textOf(value);
        break;
    case ZTFField:
        m_field = textOf(value);
        break;
    case ZTFCCDId:
        m_ccdid = textOf(value);
        break;
    case ZTFImgTypeCode:
        m_imgtypecode = textOf(value);
        break;
    case ZTFQId:
        m_qid = textOf(value);
        break;
    }
}

void ZTFTableParser::endRow() {
    ArchiveRow& row = results.back();
    if (row.isEmpty()) {
        results.pop_back();
        return;
    }
    // Only texts of the expected form name a file.
    if (m_filefracday.size() == 14 && allOf(m_filefracday, isDigit) && allOf(m_field, isDigit) &&
        allOf(m_ccdid, isDigit) && allOf(m_qid, isDigit) && allOf(m_filtercode, isLetter) &&
        allOf(m_imgtypecode, isLetter)) {
        QString dataId;
        dataId.reserve(32 + m_filefracday.size() + m_field.size() + m_filtercode.size() + m_ccdid.size() +
                       m_imgtypecode.size() + m_qid.size());
        dataId += "ztf_"_L1;
        dataId += m_filefracday;
        dataId += u'_';
        appendPadded(dataId, m_field, 6);
        dataId += u'_';
        dataId += m_filtercode;
        dataId += "_c"_L1;
        appendPadded(dataId, m_ccdid, 2);
        dataId += u'_';
        dataId += m_imgtypecode;
        dataId += "_q"_L1;
        dataId += m_qid;
        const QString file = dataId + "_sciimg.fits"_L1;
        const QStringView day(m_filefracday);
        row.url = m_files.address({day.left(4), day.mid(4, 4), day.mid(8), file});
        row.dataId = std::move(dataId);
    }
    row.size = QSizeF(3072, 3080);
    row.pixelScaleSize = QSizeF(0.00028055555555555554, 0.00028055555555555554);
    row.cameraName = QStringLiteral("ZTF/MOSAIC");
    row.observatoryName = QStringLiteral("Palomar Observatory");
    row.telescopeName = QStringLiteral("Palomar 48-inch");
    row.longitude = -116.8597;
    row.latitude = 33.3483;
}

Expected<std::vector<ArchiveRow>> ZTFTableParser::rowsFromData(const QByteArray& data,
                                                               std::optional<QUrl> dataBase) {
    return parseRows<ZTFTableParser>(data, std::move(dataBase));
}

int PTFTableParser::keyOfColumn(QStringView name) const {
    return keyIn(ptfColumns, name);
}

void PTFTableParser::beginRow() {
    results.emplace_back();
    m_cdelt1 = m_cdelt2 = 0;
}

void PTFTableParser::take(int key, const IPACCell& value) {
    ArchiveRow& row = results.back();
    switch (PTFColumn(key)) {
    case PTFObsDate:
        if (auto date = astronomy::dateFromStringValue(textOf(value)))
            row.exposureDate = *date;
        break;
    case PTFCrval1:
    case PTFRA1:
        row.rightAscension = numberOf(value);
        break;
    case PTFCrval2:
    case PTFDec1:
        row.declination = numberOf(value);
        break;
    case PTFFilter:
        row.filterName = textOf(value);
        break;
    case PTFAirmass:
        row.airmass = numberOf(value);
        break;
    case PTFPFileName: {
        const QString file = textOf(value);
        row.url = fileAddress(m_files, file);
        row.dataId = lastComponentWithoutExtension(file);
        break;
    }
    case PTFAFileName2:
        row.previewURL = fileAddress(m_files, textOf(value));
        break;
    case PTFExpTime:
        row.exposureDuration = numberOf(value);
        break;
    case PTFPI:
        row.observerName = textOf(value);
        break;
    case PTFCCDTemperature:
        row.temperature = numberOf(value) + 273.15;
        break;
    case PTFCdelt1:
        m_cdelt1 = std::abs(numberOf(value));
        break;
    case PTFCdelt2:
        m_cdelt2 = std::abs(numberOf(value));
        break;
    case PTFCrota2:
        row.positionAngle = numberOf(value);
        break;
    }
}

void PTFTableParser::endRow() {
    ArchiveRow& row = results.back();
    if (row.isEmpty() && m_cdelt1 == 0 && m_cdelt2 == 0) {
        results.pop_back();
        return;
    }
    row.size = QSizeF(2048, 4096);
    if (m_cdelt1 != 0 || m_cdelt2 != 0)
        row.pixelScaleSize = QSizeF(m_cdelt1, m_cdelt2);
}

Expected<std::vector<ArchiveRow>> PTFTableParser::rowsFromData(const QByteArray& data,
                                                               std::optional<QUrl> dataBase) {
    return parseRows<PTFTableParser>(data, std::move(dataBase));
}

int SHATableParser::keyOfColumn(QStringView name) const {
    return keyIn(shaColumns, name);
}

void SHATableParser::beginRow() {
    results.emplace_back();
    m_width = m_height = m_cdelt1 = m_cdelt2 = 0;
}

void SHATableParser::take(int key, const IPACCell& value) {
    ArchiveRow& row = results.back();
    switch (SHAColumn(key)) {
    case SHAMJD:
        row.exposureDate = astronomy::dateFromMJD(numberOf(value));
        break;
    case SHACrval1:
        row.rightAscension = numberOf(value);
        break;
    case SHACrval2:
        row.declination = numberOf(value);
        break;
    case SHAWavelength: {
        const QString text = textOf(value);
        const qsizetype space = text.lastIndexOf(u' ');
        if (space < 0 || space == text.size() - 1) {
            row.cameraName = text;
        } else {
            row.cameraName = text.left(space);
            row.filterName = text.mid(space + 1);
        }
        break;
    }
    case SHARefWL:
        row.bandpassReferenceValue = numberOf(value);
        break;
    case SHAMinWL:
        row.bandpassLowValue = numberOf(value);
        break;
    case SHAMaxWL:
        row.bandpassHighValue = numberOf(value);
        break;
    case SHAAccessURL: {
        const QUrl url(textOf(value), QUrl::StrictMode);
        if (url.isValid() && !url.isRelative())
            row.url = url.toString(QUrl::FullyEncoded);
        break;
    }
    case SHAExternalName:
        row.name = textOf(value);
        row.dataId = lastComponentWithoutExtension(*row.name);
        break;
    case SHANaxis1:
        m_width = std::abs(double(number_value::to<std::int32_t>(value.value)));
        break;
    case SHANaxis2:
        m_height = std::abs(double(number_value::to<std::int32_t>(value.value)));
        break;
    case SHACdelt1:
        m_cdelt1 = std::abs(numberOf(value));
        break;
    case SHACdelt2:
        m_cdelt2 = std::abs(numberOf(value));
        break;
    case SHACrota2:
        row.positionAngle = numberOf(value);
        break;
    }
}

void SHATableParser::endRow() {
    ArchiveRow& row = results.back();
    if (m_width != 0 || m_height != 0)
        row.size = QSizeF(m_width, m_height);
    if (m_cdelt1 != 0 || m_cdelt2 != 0)
        row.pixelScaleSize = QSizeF(m_cdelt1, m_cdelt2);
    if (row.isEmpty())
        results.pop_back();
}

Expected<std::vector<ArchiveRow>> SHATableParser::rowsFromData(const QByteArray& data) {
    return parseRows<SHATableParser>(data);
}

ZTFSearch::ZTFSearch()
    : IPACSearch({.service = ArchiveService::ZTF,
                  .imageSearchType = ZTFSearchType,
                  .pathAndQuery = QStringLiteral(
                      "/ibe/search/ztf/products/sci?POS={ra_deg},{dec_deg}&SIZE={r_deg}&CT=ipac_table")},
                 std::make_shared<ZTFReader>()) {}

PTFSearch::PTFSearch()
    : IPACSearch({.service = ArchiveService::PTF,
                  .imageSearchType = PTFSearchType,
                  .pathAndQuery =
                      QStringLiteral("/ibe/search/ptf/images/level1?POS={ra_deg},{dec_deg}&SIZE={r_deg}")},
                 std::make_shared<PTFReader>()) {}

SHASearch::SHASearch()
    : IPACSearch({.service = ArchiveService::SHA,
                  .imageSearchType = SHASearchType,
                  .pathAndQuery =
                      QStringLiteral("/applications/Spitzer/SHA/servlet/DataService?SERVICE=SIAP&DATASET="
                                     "ivo%3A%2F%2Firsa.ipac%2Fspitzer.level2"
                                     "&FORMAT=image%2Ffits&POS={ra_deg},{dec_deg}&SIZE={r_deg}")},
                 std::make_shared<SHAReader>()) {}

} // namespace nl::archive
