#include "archive/IPACSources.h"

#include "archive/RowConversions.h"
#include "catalogs/JulianDate.h"
#include "foundation/text/DateExtensions.h"
#include "foundation/values/Variant.h"

#include <algorithm>
#include <cmath>

namespace nl::archive {

namespace {

// The base with the folder path and the segments appended, each percent-encoded whole.
std::optional<QString> fileAddress(const std::optional<QUrl>& base, const QString& folder,
                                   const QStringList& segments) {
    if (!base)
        return std::nullopt;
    QUrl url = *base;
    QString path = url.path(QUrl::FullyEncoded);
    while (path.endsWith(u'/'))
        path.chop(1);
    path += folder;
    for (const QString& segment : segments)
        path += u'/' + QString::fromLatin1(QUrl::toPercentEncoding(segment));
    url.setPath(path, QUrl::TolerantMode);
    url.setQuery(QString());
    return url.toString(QUrl::FullyEncoded);
}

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

template <typename Parser, typename... Args>
Expected<std::vector<ArchiveRow>> parseRows(const QByteArray& data, Args&&... args) {
    Parser reader(std::forward<Args>(args)...);
    IPACTableParser parser(data);
    parser.setMaximumRows(ArchiveEndpoints::maximumRows());
    parser.setDelegate(&reader);
    if (auto parsed = parser.parse(); !parsed)
        return fail(parsed.error());
    return std::move(reader.results);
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

} // namespace

void ZTFTableParser::foundRow(IPACTableParser&, std::size_t,
                              const std::vector<std::shared_ptr<VariantProperty>>& properties) {
    ArchiveRow row;
    QString filefracday, field, filtercode, ccdid, imgtypecode, qid;
    for (const auto& property : properties) {
        const QString name = property->name();
        const auto value = property->variant();
        if (name == u"obsdate") {
            if (auto date = astronomy::dateFromStringValue(value->stringValue()))
                row.exposureDate = *date;
        } else if (name == u"ra") {
            row.rightAscension = value->doubleValue();
        } else if (name == u"dec") {
            row.declination = value->doubleValue();
        } else if (name == u"filtercode") {
            filtercode = value->stringValue();
            row.filterName = filtercode;
        } else if (name == u"airmass") {
            row.airmass = double(value->floatValue());
        } else if (name == u"exptime") {
            row.exposureDuration = double(value->floatValue());
        } else if (name == u"filefracday") {
            filefracday = value->stringValue();
        } else if (name == u"field") {
            field = value->stringValue();
        } else if (name == u"ccdid") {
            ccdid = value->stringValue();
        } else if (name == u"imgtypecode") {
            imgtypecode = value->stringValue();
        } else if (name == u"qid") {
            qid = value->stringValue();
        }
    }
    if (row.isEmpty())
        return;
    // Only texts of the expected form name a file.
    if (filefracday.size() == 14 && allOf(filefracday, isDigit) && allOf(field, isDigit) &&
        allOf(ccdid, isDigit) && allOf(qid, isDigit) && allOf(filtercode, isLetter) &&
        allOf(imgtypecode, isLetter)) {
        const QString paddedField = (QStringLiteral("000000") + field).right(6);
        const QString paddedCCD = (QStringLiteral("00") + ccdid).right(2);
        const QString dataId = QStringLiteral("ztf_%1_%2_%3_c%4_%5_q%6")
                                   .arg(filefracday, paddedField, filtercode, paddedCCD, imgtypecode, qid);
        row.url = fileAddress(
            m_dataBase, QStringLiteral("/ibe/data/ztf/products/sci"),
            {filefracday.left(4), filefracday.mid(4, 4), filefracday.mid(8), dataId + "_sciimg.fits"});
        row.dataId = dataId;
    }
    row.size = QSizeF(3072, 3080);
    row.pixelScaleSize = QSizeF(0.00028055555555555554, 0.00028055555555555554);
    row.cameraName = QStringLiteral("ZTF/MOSAIC");
    row.observatoryName = QStringLiteral("Palomar Observatory");
    row.telescopeName = QStringLiteral("Palomar 48-inch");
    row.longitude = -116.8597;
    row.latitude = 33.3483;
    results.push_back(std::move(row));
}

Expected<std::vector<ArchiveRow>> ZTFTableParser::rowsFromData(const QByteArray& data,
                                                               std::optional<QUrl> dataBase) {
    return parseRows<ZTFTableParser>(data, std::move(dataBase));
}

void PTFTableParser::foundRow(IPACTableParser&, std::size_t,
                              const std::vector<std::shared_ptr<VariantProperty>>& properties) {
    ArchiveRow row;
    double cdelt1 = 0, cdelt2 = 0;
    for (const auto& property : properties) {
        const QString name = property->name();
        const auto value = property->variant();
        if (name == u"obsdate") {
            if (auto date = astronomy::dateFromStringValue(value->stringValue()))
                row.exposureDate = *date;
        } else if (name == u"crval1" || name == u"ra1") {
            row.rightAscension = value->doubleValue();
        } else if (name == u"crval2" || name == u"dec1") {
            row.declination = value->doubleValue();
        } else if (name == u"filter") {
            row.filterName = value->stringValue();
        } else if (name == u"airmass") {
            row.airmass = value->doubleValue();
        } else if (name == u"pfilename") {
            const QString file = value->stringValue();
            row.url = fileAddress(m_dataBase, QStringLiteral("/ibe/data/ptf/images/level1"), {file});
            row.dataId = lastComponentWithoutExtension(file);
        } else if (name == u"afilename2") {
            row.previewURL = fileAddress(m_dataBase, QStringLiteral("/ibe/data/ptf/images/level1"),
                                         {value->stringValue()});
        } else if (name == u"aexptime") {
            row.exposureDuration = value->doubleValue();
        } else if (name == u"ptfprpi") {
            row.observerName = value->stringValue();
        } else if (name == u"ccd0temp") {
            row.temperature = value->doubleValue() + 273.15;
        } else if (name == u"cdelt1") {
            cdelt1 = std::abs(value->doubleValue());
        } else if (name == u"cdelt2") {
            cdelt2 = std::abs(value->doubleValue());
        } else if (name == u"crota2") {
            row.positionAngle = value->doubleValue();
        }
    }
    if (row.isEmpty() && cdelt1 == 0 && cdelt2 == 0)
        return;
    row.size = QSizeF(2048, 4096);
    if (cdelt1 != 0 || cdelt2 != 0)
        row.pixelScaleSize = QSizeF(cdelt1, cdelt2);
    results.push_back(std::move(row));
}

Expected<std::vector<ArchiveRow>> PTFTableParser::rowsFromData(const QByteArray& data,
                                                               std::optional<QUrl> dataBase) {
    return parseRows<PTFTableParser>(data, std::move(dataBase));
}

void SHATableParser::foundRow(IPACTableParser&, std::size_t,
                              const std::vector<std::shared_ptr<VariantProperty>>& properties) {
    ArchiveRow row;
    double width = 0, height = 0, cdelt1 = 0, cdelt2 = 0;
    for (const auto& property : properties) {
        const QString name = property->name();
        const auto value = property->variant();
        if (name == u"mjDateObs") {
            row.exposureDate = astronomy::dateFromMJD(value->doubleValue());
        } else if (name == u"crval1") {
            row.rightAscension = value->doubleValue();
        } else if (name == u"crval2") {
            row.declination = value->doubleValue();
        } else if (name == u"wavelength") {
            const QString text = value->stringValue();
            const qsizetype space = text.lastIndexOf(u' ');
            if (space < 0 || space == text.size() - 1) {
                row.cameraName = text;
            } else {
                row.cameraName = text.left(space);
                row.filterName = text.mid(space + 1);
            }
        } else if (name == u"refWLMeters") {
            row.bandpassReferenceValue = value->doubleValue();
        } else if (name == u"minWLMeters") {
            row.bandpassLowValue = value->doubleValue();
        } else if (name == u"maxWLMeters") {
            row.bandpassHighValue = value->doubleValue();
        } else if (name == u"accessUrl") {
            const QUrl url(value->stringValue(), QUrl::StrictMode);
            if (url.isValid() && !url.isRelative())
                row.url = url.toString(QUrl::FullyEncoded);
        } else if (name == u"externalname") {
            row.name = value->stringValue();
            row.dataId = lastComponentWithoutExtension(*row.name);
        } else if (name == u"naxis1") {
            width = std::abs(double(value->int32Value()));
        } else if (name == u"naxis2") {
            height = std::abs(double(value->int32Value()));
        } else if (name == u"cdelt1") {
            cdelt1 = std::abs(value->doubleValue());
        } else if (name == u"cdelt2") {
            cdelt2 = std::abs(value->doubleValue());
        } else if (name == u"crota2") {
            row.positionAngle = value->doubleValue();
        }
    }
    if (width != 0 || height != 0)
        row.size = QSizeF(width, height);
    if (cdelt1 != 0 || cdelt2 != 0)
        row.pixelScaleSize = QSizeF(cdelt1, cdelt2);
    if (row.isEmpty())
        return;
    results.push_back(std::move(row));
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
