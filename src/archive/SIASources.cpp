#include "archive/SIASources.h"

#include "archive/RowConversions.h"
#include "foundation/system/FileOperations.h"
#include "foundation/text/StringExtensions.h"

using namespace std::chrono_literals;

namespace nl::archive {

namespace {

namespace conv = conversions;

class HSTMapping final : public SIAMapping {
public:
    void map(ArchiveRow& row, const VOTableField& field, const QString& text,
             const SearchArea&) const override {
        const QString& ucd = field.ucdAttribute;
        if (ucd == u"VOX:Image_Title") {
            row.name = text;
            row.dataId = text;
            row.previewURL =
                ArchiveEndpoints::address(ArchiveService::HST, QStringLiteral("/cgi-bin/hst_preview_search"),
                                          "imfmt=gif&name=" + foundation::urlEncodeQueryValue(text));
        } else if (ucd == u"INST_ID") {
            row.cameraName = QString(text).remove(QStringLiteral("MAST.HST."));
        } else if (ucd == u"VOX:Image_FileSize") {
            row.fileSize = text;
        } else if (ucd == u"VOX:Image_MJDateObs") {
            row.exposureDate = conv::mjdDate(text);
        } else if (ucd == u"VOX:Image_Scale") {
            row.pixelScaleSize = conv::scalePair(text);
        } else if (ucd == u"VOX:STC_CoordRefFrame") {
            row.coordinateReferenceFrame = text;
        } else if (ucd == u"VOX:STC_CoordEquinox") {
            row.equinox = text;
        } else if (ucd == u"ID_FIELD" && field.nameAttribute == u"ctype") {
            row.ctype = text;
        } else if (ucd == u"VOX:BandPass_Unit") {
            row.bandpassReferenceValueUnit = text;
        } else if (ucd == u"ID_TARGET" && field.nameAttribute == u"object_id") {
            row.objectName = text;
        } else {
            mapCommon(row, ucd, text,
                      AccessReferenceCell | PositionCells | NaxisCell | ReferenceCells | CDMatrixCell |
                          ProjectionCell | BandPassCell | BandPassValueCells | PixFlagsCell);
        }
    }
};

class SDSSMapping final : public SIAMapping {
public:
    static constexpr qsizetype longestStatus = 256;

    Expected<void> status(const VOTable& table) const override {
        auto status = votableStatus(table, false);
        if (!status && status.error().localizedDescription().size() > longestStatus)
            return fail(Error::cocoa(status.error().code(),
                                     status.error().localizedDescription().left(longestStatus) + u'…'));
        return status;
    }

    // The JPEG mark and the remembered preview carry over from row to row.
    std::vector<ArchiveRow> rows(const VOTable& table, const SearchArea&) const override {
        std::vector<ArchiveRow> rows;
        bool jpeg = false;
        std::optional<QString> preview;
        const VOTableDataRow* current = nullptr;
        std::optional<ArchiveRow> building;
        auto finishRow = [&] {
            if (building && !jpeg)
                rows.push_back(std::move(*building));
        };
        table.enumerateDataCells(
            [&](const VOTableField* field, const VOTableDataCell& cell, const VOTableDataRow& tr) {
                if (&tr != current) {
                    finishRow();
                    building.emplace();
                    current = &tr;
                }
                if (!cell.text || !field)
                    return true;
                const QString& text = *cell.text;
                ArchiveRow& row = *building;
                const QString& ucd = field->ucdAttribute;
                if (ucd == u"VOX:Image_Title") {
                    row.name = text;
                    if (const qsizetype at = text.indexOf(QStringLiteral("Filter ")); at >= 0)
                        row.filterName = text.mid(at + 7);
                } else if (ucd == u"VOX:Image_Scale") {
                    row.pixelScaleSize = conversions::singleScale(text);
                } else if (ucd == u"VOX:Image_Format") {
                    jpeg = text == u"image/jpeg";
                } else if (ucd == u"VOX:Image_AccessReference") {
                    row.url = text;
                    if (jpeg)
                        preview = text;
                    else if (preview)
                        row.previewURL = preview;
                    QString file = QUrl(text).path().section(u'/', -1);
                    for (int i = 0; i < 2; ++i)
                        if (const qsizetype dot = file.lastIndexOf(u'.'); dot >= 0)
                            file.truncate(dot);
                    row.dataId = file.remove(QStringLiteral("frame-"));
                } else {
                    mapCommon(row, ucd, text,
                              PositionCells | NaxisCell | ProjectionCell | ReferenceCells | CDMatrixCell);
                }
                return true;
            });
        if (building && !building->isEmpty())
            finishRow();
        return rows;
    }

    void map(ArchiveRow&, const VOTableField&, const QString&, const SearchArea&) const override {}
};

class DSSMapping final : public SIAMapping {
public:
    void map(ArchiveRow& row, const VOTableField& field, const QString& text,
             const SearchArea&) const override {
        const QString& ucd = field.ucdAttribute;
        if (ucd == u"meta.title") {
            // The survey's title of the plate is the image's name as well.
            row.objectName = text;
            row.name = text;
        } else if (ucd == u"pos.eq.ra;meta.main") {
            row.rightAscension = conv::number(text);
        } else if (ucd == u"pos.eq.dec;meta.main") {
            row.declination = conv::number(text);
        } else if (ucd == u"pos.wcs.naxis") {
            row.size = conv::sizeText(text);
        } else if (ucd == u"pos.wcs.scale") {
            row.pixelScaleSize = conv::scalePair(text);
        } else if (ucd == u"meta.ref.url") {
            row.url = text;
            const QString preview =
                QString(text).replace(QStringLiteral("download-gz-fits"), QStringLiteral("download-gif"));
            row.previewURL = preview;
            // The identity of the image: the digest of its preview address, the same in every
            // search.
            row.dataId = hash::sha1String(preview.toUtf8());
        } else if (ucd == u"time.equinox") {
            row.equinox = text;
        } else if (ucd == u"instr.bandpass") {
            row.filterName = text;
        } else if (ucd == u"survey") {
            row.cameraName = text;
        }
    }
    void finish(ArchiveRow& row) const override { row.imageType = QStringLiteral("Light"); }
};

class KOAMapping final : public SIAMapping {
public:
    void map(ArchiveRow& row, const VOTableField& field, const QString& text,
             const SearchArea&) const override {
        const QString& ucd = field.ucdAttribute;
        const QString& name = field.nameAttribute;
        if (ucd == u"pos.eq.ra") {
            row.rightAscension = conv::number(text);
        } else if (ucd == u"pos.eq.dec") {
            row.declination = conv::number(text);
        } else if (name == u"naxis1") {
            row.size = QSizeF(double(conv::integer(text)), row.size ? row.size->height() : 0);
        } else if (name == u"naxis2") {
            row.size = QSizeF(row.size ? row.size->width() : 0, double(conv::integer(text)));
        } else if (name == u"crota2") {
            row.positionAngle = conv::number(text);
        } else if (name == u"instrume") {
            row.cameraName = text;
        } else if (name == u"elaptime") {
            row.exposureDuration = conv::number(text);
        } else if (name == u"targname" || name == u"object") {
            row.objectName = text;
        } else if (name == u"waveblue") {
            row.bandpassHighValue = text;
        } else if (name == u"wavered") {
            row.bandpassLowValue = text;
        } else if (name == u"koaid") {
            row.dataId = text;
        } else if (name == u"filter") {
            row.filterName = text;
        } else if (name == u"MJD_OBS") {
            row.exposureDate = conv::mjdDate(text);
        } else if (name == u"SPATRES") {
            const double scale = conv::number(text) / 3600;
            row.pixelScaleSize = QSizeF(scale, scale);
        } else if (name == u"FACILITY") {
            row.telescopeName = text;
        } else if (name == u"url") {
            row.url = text;
        }
    }
};

class SMSSSMapping final : public SIAMapping {
public:
    void map(ArchiveRow& row, const VOTableField& field, const QString& text,
             const SearchArea&) const override {
        const QString& ucd = field.ucdAttribute;
        const QString& name = field.nameAttribute;
        if (ucd == u"VOX:Image_Title") {
            row.name = text;
            row.dataId = text;
        } else if (ucd == u"VOX:Image_Format") {
        } else if (mapCommon(row, ucd, text, BandPassCell | AccessReferenceCell)) {
        } else if (name == u"preview") {
            row.previewURL = text;
        } else if (name == u"get_fits" || name == u"get_mask") {
        } else if (ucd == u"time.duration;obs.exposure") {
            row.exposureDuration = conv::number(text);
        } else if (ucd == u"VOX:Image_MJDateObs") {
            row.exposureDate = conv::mjdDate(text);
        } else if (ucd == u"VOX:Image_Scale") {
            row.pixelScaleSize = conv::scalePair(text, 3600);
        } else {
            mapCommon(row, ucd, text, PositionCells | NaxisCell);
        }
    }
};

} // namespace

DSSSearch::DSSSearch()
    : SIASearch(
          {.service = ArchiveService::DSS,
           .imageSearchType = DSSSearchType,
           .pathAndQuery = QStringLiteral("/bin/dss_sia/dss.sia?VERSION=1.1&FORMAT=image%2Fgz-fits"
                                          "&POS={ra_deg},{dec_deg}&SIZE={r_deg}&band={band}&survey={survey}"),
           .fixedValues = {{QStringLiteral("{band}"), QStringLiteral("ALL")},
                           {QStringLiteral("{survey}"), QStringLiteral("ALL")}}},
          std::make_shared<DSSMapping>()) {}

SDSSSearch::SDSSSearch()
    : SIASearch(
          {.service = ArchiveService::SDSS,
           .imageSearchType = SDSSSearchType,
           .pathAndQuery = QStringLiteral("/vo/dr12siap/SIAP.asmx/getSiap?FORMAT=all&POS={ra_deg},{dec_deg}"
                                          "&SIZE={r_deg}&bandpass={bandpass}"),
           .fixedValues = {{QStringLiteral("{bandpass}"), QStringLiteral("*")}}},
          std::make_shared<SDSSMapping>()) {}

HSTSearch::HSTSearch()
    : SIASearch(
          {.service = ArchiveService::HST,
           .imageSearchType = HSTSearchType,
           .pathAndQuery = QStringLiteral(
               "/siap/search.php?FORMAT=image%2Ffits&POS={ra_deg},{dec_deg}&SIZE={r_deg}&ID={instrument}"),
           .fixedValues = {{QStringLiteral("{instrument}"), QStringLiteral("HST")}}},
          std::make_shared<HSTMapping>()) {}

KOASearch::KOASearch()
    : SIASearch({.service = ArchiveService::KOA,
                 .imageSearchType = KOASearchType,
                 .pathAndQuery = QStringLiteral(
                     "/cgi-bin/VOServ/"
                     "nph-searchImage?POS=CIRCLE+{ra_deg}+{dec_deg}+{r_deg}&INSTRUMENT={instrument}"),
                 .fixedValues = {{QStringLiteral("{instrument}"), QStringLiteral("NIRC2")}},
                 .timeout = 180s},
                std::make_shared<KOAMapping>()) {}

SMSSSSearch::SMSSSSearch()
    : SIASearch({.service = ArchiveService::SkyMapper,
                 .imageSearchType = SMSSSSearchType,
                 .pathAndQuery = QStringLiteral("/public/siap/dr1/query?POS={ra_deg},{dec_deg}&SIZE={r_deg}"
                                                "&FORMAT=image/fits&INTERSECT=center&RESPONSEFORMAT=votable"),
                 .maximumRadius = 1.0 / 12},
                std::make_shared<SMSSSMapping>()) {}

} // namespace nl::archive
