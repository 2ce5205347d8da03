#include "archive/SIASearch.h"

#include "archive/RowConversions.h"

namespace nl::archive {

Expected<std::vector<ArchiveRow>> SIAMapping::read(const QByteArray& body, const SearchArea& area) const {
    auto table = VOTable::read(body, {.maximumRows = ArchiveEndpoints::maximumRows()});
    if (!table)
        return fail(table.error());
    if (auto accepted = status(*table); !accepted)
        return fail(accepted.error());
    std::vector<ArchiveRow> result = rows(*table, area);
    for (ArchiveRow& row : result)
        finish(row);
    return result;
}

Expected<void> SIAMapping::status(const VOTable& table) const {
    return votableStatus(table);
}

std::vector<ArchiveRow> SIAMapping::rows(const VOTable& table, const SearchArea& area) const {
    return votableRows<ArchiveRow>(
        table,
        [&](ArchiveRow& row, const VOTableField* field, const QString& text) {
            if (field)
                map(row, *field, text, area);
        },
        [](const ArchiveRow& row) { return row.isEmpty(); });
}

bool SIAMapping::mapCommon(ArchiveRow& row, const QString& ucd, const QString& text, unsigned cells) {
    if (!ucd.startsWith(u"VOX:") && !ucd.startsWith(u"POS_EQ_"))
        return false;
    const auto is = [&](CommonCells cell, QStringView name) { return (cells & cell) && ucd == name; };
    if (is(TitleCell, u"VOX:Image_Title"))
        row.name = text;
    else if (is(AccessReferenceCell, u"VOX:Image_AccessReference"))
        row.url = text;
    else if (is(PositionCells, u"POS_EQ_RA_MAIN"))
        row.rightAscension = conversions::number(text);
    else if (is(PositionCells, u"POS_EQ_DEC_MAIN"))
        row.declination = conversions::number(text);
    else if (is(NaxisCell, u"VOX:Image_Naxis"))
        row.size = conversions::sizeText(text);
    else if (is(ReferenceCells, u"VOX:WCS_CoordRefPixel"))
        row.crpix = text;
    else if (is(ReferenceCells, u"VOX:WCS_CoordRefValue"))
        row.crval = text;
    else if (is(CDMatrixCell, u"VOX:WCS_CDMatrix"))
        row.cd = text;
    else if (is(ProjectionCell, u"VOX:WCS_CoordProjection"))
        row.coordinateProjection = text;
    else if (is(BandPassCell, u"VOX:BandPass_ID"))
        row.filterName = text;
    else if (is(BandPassValueCells, u"VOX:BandPass_RefValue"))
        row.bandpassReferenceValue = text;
    else if (is(BandPassValueCells, u"VOX:BandPass_HiLimit"))
        row.bandpassHighValue = text;
    else if (is(BandPassValueCells, u"VOX:BandPass_LoLimit"))
        row.bandpassLowValue = text;
    else if (is(PixFlagsCell, u"VOX:Image_PixFlags"))
        row.processing = text;
    else
        return false;
    return true;
}

} // namespace nl::archive
