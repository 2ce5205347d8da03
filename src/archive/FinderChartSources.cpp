#include "archive/FinderChartSources.h"

#include "archive/RowConversions.h"
#include "foundation/text/DateExtensions.h"
#include "foundation/text/StringExtensions.h"

#include <algorithm>

namespace nl::archive {

namespace {

namespace conv = conversions;

// The text without its last extension.
QString withoutExtension(const QString& text) {
    const qsizetype dot = text.lastIndexOf(u'.');
    return dot < 0 ? text : text.left(dot);
}

QString lastPathComponent(const QString& address) {
    const QUrl url(address);
    const QString path = url.isValid() ? url.path() : address;
    return path.section(u'/', -1);
}

// The finder chart of the search centre, on the same base as the source's query.
std::optional<QString> finderChart(ArchiveService service, const SearchArea& area, const QString& survey,
                                   const QString& bandKey, const QString& band) {
    const double subset = std::clamp(2 * 60 * area.radius, 0.1, 60.0);
    const QString query =
        QStringLiteral("mode=getImage&RA=%1&DEC=%2&subsetsize=%3&thumbnail_size=large&survey=%4&%5=%6"
                       "&type=jpgurl")
            .arg(QString::number(area.centre.x(), 'f', 6), QString::number(area.centre.y(), 'f', 6),
                 QString::number(subset, 'f', 6), survey, bandKey, foundation::urlEncodeQueryValue(band));
    return ArchiveEndpoints::address(service, QStringLiteral("/applications/finderchart/servlet/api"), query);
}

class MASSMapping final : public SIAMapping {
public:
    void map(ArchiveRow& row, const VOTableField& field, const QString& text,
             const SearchArea& area) const override {
        const QString& ucd = field.ucdAttribute;
        const QString& id = field.idAttribute;
        if (ucd == u"VOX:Image_AccessReference") {
            row.url = text;
            const qsizetype at = text.indexOf(QStringLiteral("name="));
            // Without "name=" the file is the address's last path component.
            row.dataId = withoutExtension(at >= 0 ? text.mid(at + 5) : lastPathComponent(text));
        } else if (ucd == u"VOX:Image_Scale") {
            row.pixelScaleSize = conv::scalePair(text);
        } else if (ucd == u"VOX:BandPass_ID") {
            row.filterName = text;
            row.previewURL = finderChart(ArchiveService::MASS, area, QStringLiteral("2MASS"),
                                         QStringLiteral("twomass_bands"), text.toLower());
        } else if (mapCommon(row, ucd, text,
                             TitleCell | PositionCells | NaxisCell | ReferenceCells | BandPassValueCells |
                                 PixFlagsCell)) {
        } else if (id == u"crota2") {
            row.positionAngle = conv::number(text);
        } else if (id == u"dataset") {
            row.objectName = text;
        } else if (id == u"ut_date") {
            if (auto date = MASSSearch::dateFromTwoDigitYear(text))
                row.exposureDate = *date;
        }
    }
};

class WISEMapping final : public SIAMapping {
public:
    void map(ArchiveRow& row, const VOTableField& field, const QString& text,
             const SearchArea& area) const override {
        const QString& ucd = field.ucdAttribute;
        if (ucd == u"VOX:Image_AccessReference") {
            row.url = text;
            row.dataId = withoutExtension(lastPathComponent(text));
        } else if (ucd == u"VOX:Image_Scale") {
            row.pixelScaleSize = conv::scalePair(text);
        } else if (ucd == u"VOX:BandPass_ID") {
            row.filterName = text;
            row.previewURL = finderChart(ArchiveService::WISE, area, QStringLiteral("WISE"),
                                         QStringLiteral("wise_bands"), text.mid(1));
        } else {
            mapCommon(row, ucd, text,
                      TitleCell | PositionCells | NaxisCell | ReferenceCells | BandPassValueCells);
        }
    }
};

class HLAMapping final : public SIAMapping {
public:
    void map(ArchiveRow& row, const VOTableField& field, const QString& text,
             const SearchArea&) const override {
        const QString& ucd = field.ucdAttribute;
        const QString& name = field.nameAttribute;
        if (ucd == u"PRODUCT_LEVEL") {
            row.processing = text;
        } else if (ucd == u"ID_TARGET") {
            row.objectName = text;
        } else if (ucd == u"INST_ID") {
            row.cameraName = text;
        } else if (ucd == u"INST_APERT") {
            row.instrumentAperture = text;
        } else if (ucd == u"MAIN_FILTER") {
            row.filterName = text;
        } else if (ucd == u"NUM_EXPOSURES") {
            row.numberOfExposures = conv::integer(text);
        } else if (ucd == u"EXPOSURE_TIME") {
            row.exposureDuration = conv::number(text);
        } else if (ucd == u"TIME_EPOCH" && name == u"StartTime") {
            if (auto date = astronomy::dateFromStringValue(text))
                row.exposureDate = *date;
        } else if (ucd == u"ID_MAIN") {
            row.dataId = text;
            // The data set's identifier is one query value, whatever it holds.
            row.previewURL =
                ArchiveEndpoints::address(ArchiveService::HLA, QStringLiteral("/cgi-bin/fitscut.cgi"),
                                          "red=" + foundation::urlEncodeQueryValue(text) +
                                              "&size=ALL&format=jpeg&asinh=1&autoscale=99.50&qext=4");
        } else if (ucd == u"INST_WAVELENGTH") {
            row.bandpassReferenceValue = text;
        } else if (ucd == u"VOX:Image_Scale") {
            row.pixelScaleSize = conv::singleScale(text);
        } else if (mapCommon(row, ucd, text,
                             AccessReferenceCell | PositionCells | TitleCell | NaxisCell | ReferenceCells |
                                 CDMatrixCell)) {
        } else if (name == u"filename") {
            row.fileName = text;
        }
    }
};

} // namespace

std::optional<QDateTime> MASSSearch::dateFromTwoDigitYear(const QString& text) {
    if (text.size() != 6 ||
        !std::all_of(text.begin(), text.end(), [](QChar c) { return c.isDigit() && c.unicode() < 128; }))
        return std::nullopt;
    const int yy = QStringView(text).left(2).toInt();
    const QDate date(yy < 50 ? 2000 + yy : 1900 + yy, QStringView(text).mid(2, 2).toInt(),
                     QStringView(text).mid(4, 2).toInt());
    if (!date.isValid())
        return std::nullopt;
    return QDateTime(date, QTime(0, 0), Qt::UTC);
}

MASSSearch::MASSSearch()
    : SIASearch({.service = ArchiveService::MASS,
                 .imageSearchType = MASSSearchType,
                 .pathAndQuery = QStringLiteral(
                     "/cgi-bin/2MASS/IM/nph-im_sia?FORMAT=image%2Ffits&POS={ra_deg},{dec_deg}&SIZE={r_deg}")},
                std::make_shared<MASSMapping>()) {}

WISESearch::WISESearch()
    : SIASearch({.service = ArchiveService::WISE,
                 .imageSearchType = WISESearchType,
                 .pathAndQuery =
                     QStringLiteral("/ibe/sia/wise/allwise/p3am_cdd?POS={ra_deg},{dec_deg}&SIZE={r_deg}")},
                std::make_shared<WISEMapping>()) {}

HLASearch::HLASearch()
    : SIASearch({.service = ArchiveService::HLA,
                 .imageSearchType = HLASearchType,
                 .pathAndQuery =
                     QStringLiteral("/cgi-bin/hlaSIAP.cgi?FORMAT=image%2Ffits&asinh=0&POS={ra_deg},{dec_deg}"
                                    "&SIZE={r_deg}&inst={instrument}"),
                 .fixedValues = {{QStringLiteral("{instrument}"), QStringLiteral("ALL")}}},
                std::make_shared<HLAMapping>()) {}

} // namespace nl::archive
