#include "archive/IPACSources.h"

#include "archive/RowConversions.h"
#include "catalogs/JulianDate.h"
#include "foundation/text/DateExtensions.h"
#include "foundation/values/Variant.h"

#include <algorithm>
#include <cmath>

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

template <typename Parser, typename... Args>
Expected<std::vector<ArchiveRow>> parseRows(const QByteArray& data, Args&&... args) {
    Parser reader(std::forward<Args>(args)...);
    // At most a row a line (room for the usual replies made at once, not for any number of lines).
    reader.results.reserve(std::size_t(std::min<qsizetype>(data.count('\n') + 1, 50000)));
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

ZTFTableParser::ZTFTableParser(const std::optional<QUrl>& dataBase)
    : m_files(dataBase, QStringLiteral("/ibe/data/ztf/products/sci")) {}

PTFTableParser::PTFTableParser(const std::optional<QUrl>& dataBase)
    : m_files(dataBase, QStringLiteral("/ibe/data/ptf/images/level1")) {}

void ZTFTableParser::foundRow(IPACTableParser&, std::size_t,
                              const std::vector<std::shared_ptr<VariantProperty>>& properties) {
    ArchiveRow& row = results.emplace_back();
    QString filefracday, field, filtercode, ccdid, imgtypecode, qid;
    for (const auto& property : properties) {
        const QString name = property->name();
        const auto value = property->variant();
        if (name == "obsdate"_L1) {
            if (auto date = astronomy::dateFromStringValue(value->stringValue()))
                row.exposureDate = *date;
        } else if (name == "ra"_L1) {
            row.rightAscension = value->doubleValue();
        } else if (name == "dec"_L1) {
            row.declination = value->doubleValue();
        } else if (name == "filtercode"_L1) {
            filtercode = value->stringValue();
            row.filterName = filtercode;
        } else if (name == "airmass"_L1) {
            row.airmass = double(value->floatValue());
        } else if (name == "exptime"_L1) {
            row.exposureDuration = double(value->floatValue());
        } else if (name == "filefracday"_L1) {
            filefracday = value->stringValue();
        } else if (name == "field"_L1) {
            field = value->stringValue();
        } else if (name == "ccdid"_L1) {
            ccdid = value->stringValue();
        } else if (name == "imgtypecode"_L1) {
            imgtypecode = value->stringValue();
        } else if (name == "qid"_L1) {
            qid = value->stringValue();
        }
    }
    if (row.isEmpty()) {
        results.pop_back();
        return;
    }
    // Only texts of the expected form name a file.
    if (filefracday.size() == 14 && allOf(filefracday, isDigit) && allOf(field, isDigit) &&
        allOf(ccdid, isDigit) && allOf(qid, isDigit) && allOf(filtercode, isLetter) &&
        allOf(imgtypecode, isLetter)) {
        const QString paddedField = (QStringLiteral("000000") + field).right(6);
        const QString paddedCCD = (QStringLiteral("00") + ccdid).right(2);
        const QString dataId = u"ztf_"_s + filefracday + u'_' + paddedField + u'_' + filtercode + u"_c"_s +
                               paddedCCD + u'_' + imgtypecode + u"_q"_s + qid;
        row.url = m_files.address(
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
}

Expected<std::vector<ArchiveRow>> ZTFTableParser::rowsFromData(const QByteArray& data,
                                                               std::optional<QUrl> dataBase) {
    return parseRows<ZTFTableParser>(data, std::move(dataBase));
}

void PTFTableParser::foundRow(IPACTableParser&, std::size_t,
                              const std::vector<std::shared_ptr<VariantProperty>>& properties) {
    ArchiveRow& row = results.emplace_back();
    double cdelt1 = 0, cdelt2 = 0;
    for (const auto& property : properties) {
        const QString name = property->name();
        const auto value = property->variant();
        if (name == "obsdate"_L1) {
            if (auto date = astronomy::dateFromStringValue(value->stringValue()))
                row.exposureDate = *date;
        } else if (name == "crval1"_L1 || name == "ra1"_L1) {
            row.rightAscension = value->doubleValue();
        } else if (name == "crval2"_L1 || name == "dec1"_L1) {
            row.declination = value->doubleValue();
        } else if (name == "filter"_L1) {
            row.filterName = value->stringValue();
        } else if (name == "airmass"_L1) {
            row.airmass = value->doubleValue();
        } else if (name == "pfilename"_L1) {
            const QString file = value->stringValue();
            row.url = m_files.address({file});
            row.dataId = lastComponentWithoutExtension(file);
        } else if (name == "afilename2"_L1) {
            row.previewURL = m_files.address({value->stringValue()});
        } else if (name == "aexptime"_L1) {
            row.exposureDuration = value->doubleValue();
        } else if (name == "ptfprpi"_L1) {
            row.observerName = value->stringValue();
        } else if (name == "ccd0temp"_L1) {
            row.temperature = value->doubleValue() + 273.15;
        } else if (name == "cdelt1"_L1) {
            cdelt1 = std::abs(value->doubleValue());
        } else if (name == "cdelt2"_L1) {
            cdelt2 = std::abs(value->doubleValue());
        } else if (name == "crota2"_L1) {
            row.positionAngle = value->doubleValue();
        }
    }
    if (row.isEmpty() && cdelt1 == 0 && cdelt2 == 0) {
        results.pop_back();
        return;
    }
    row.size = QSizeF(2048, 4096);
    if (cdelt1 != 0 || cdelt2 != 0)
        row.pixelScaleSize = QSizeF(cdelt1, cdelt2);
}

Expected<std::vector<ArchiveRow>> PTFTableParser::rowsFromData(const QByteArray& data,
                                                               std::optional<QUrl> dataBase) {
    return parseRows<PTFTableParser>(data, std::move(dataBase));
}

void SHATableParser::foundRow(IPACTableParser&, std::size_t,
                              const std::vector<std::shared_ptr<VariantProperty>>& properties) {
    ArchiveRow& row = results.emplace_back();
    double width = 0, height = 0, cdelt1 = 0, cdelt2 = 0;
    for (const auto& property : properties) {
        const QString name = property->name();
        const auto value = property->variant();
        if (name == "mjDateObs"_L1) {
            row.exposureDate = astronomy::dateFromMJD(value->doubleValue());
        } else if (name == "crval1"_L1) {
            row.rightAscension = value->doubleValue();
        } else if (name == "crval2"_L1) {
            row.declination = value->doubleValue();
        } else if (name == "wavelength"_L1) {
            const QString text = value->stringValue();
            const qsizetype space = text.lastIndexOf(u' ');
            if (space < 0 || space == text.size() - 1) {
                row.cameraName = text;
            } else {
                row.cameraName = text.left(space);
                row.filterName = text.mid(space + 1);
            }
        } else if (name == "refWLMeters"_L1) {
            row.bandpassReferenceValue = value->doubleValue();
        } else if (name == "minWLMeters"_L1) {
            row.bandpassLowValue = value->doubleValue();
        } else if (name == "maxWLMeters"_L1) {
            row.bandpassHighValue = value->doubleValue();
        } else if (name == "accessUrl"_L1) {
            const QUrl url(value->stringValue(), QUrl::StrictMode);
            if (url.isValid() && !url.isRelative())
                row.url = url.toString(QUrl::FullyEncoded);
        } else if (name == "externalname"_L1) {
            row.name = value->stringValue();
            row.dataId = lastComponentWithoutExtension(*row.name);
        } else if (name == "naxis1"_L1) {
            width = std::abs(double(value->int32Value()));
        } else if (name == "naxis2"_L1) {
            height = std::abs(double(value->int32Value()));
        } else if (name == "cdelt1"_L1) {
            cdelt1 = std::abs(value->doubleValue());
        } else if (name == "cdelt2"_L1) {
            cdelt2 = std::abs(value->doubleValue());
        } else if (name == "crota2"_L1) {
            row.positionAngle = value->doubleValue();
        }
    }
    if (width != 0 || height != 0)
        row.size = QSizeF(width, height);
    if (cdelt1 != 0 || cdelt2 != 0)
        row.pixelScaleSize = QSizeF(cdelt1, cdelt2);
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
