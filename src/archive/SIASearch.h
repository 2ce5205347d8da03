#pragma once

// SIASearch: the archive sources that answer a Simple Image Access style query, a VOTable
// listing one image per row. The reply is read with the VOTable reader (at most the configured
// rows) and judged by the status rule; then each TR becomes a row through the member's mapping of
// cells to row keys.

#include "archive/ArchiveSource.h"
#include "archive/VOTable.h"

namespace nl::archive {

class SIAMapping : public ReplyReader {
public:
    [[nodiscard]] Expected<std::vector<ArchiveRow>> read(const QByteArray& body,
                                                         const SearchArea& area) const override;
    // The reply status (by default the rule of every source: QUERY_STATUS and WARNING).
    [[nodiscard]] virtual Expected<void> status(const VOTable& table) const;
    // The rows of the table. By default one per TR through `map`.
    virtual std::vector<ArchiveRow> rows(const VOTable& table, const SearchArea& area) const;
    // One cell with text and its field into the row under construction.
    virtual void map(ArchiveRow& row, const VOTableField& field, const QString& text,
                     const SearchArea& area) const = 0;
    // Done with each row.
    virtual void finish(ArchiveRow&) const {}

    // The cells the archives' replies name alike (by UCD) and read alike, as flags of `mapCommon`.
    enum CommonCells : unsigned {
        TitleCell = 1u << 0,           // VOX:Image_Title: the name
        AccessReferenceCell = 1u << 1, // VOX:Image_AccessReference: the file's address
        PositionCells = 1u << 2,       // POS_EQ_RA_MAIN, POS_EQ_DEC_MAIN: degrees
        NaxisCell = 1u << 3,           // VOX:Image_Naxis: the size ("width height")
        ReferenceCells = 1u << 4,      // VOX:WCS_CoordRefPixel, VOX:WCS_CoordRefValue: their texts
        CDMatrixCell = 1u << 5,        // VOX:WCS_CDMatrix: its text
        ProjectionCell = 1u << 6,      // VOX:WCS_CoordProjection: its text
        BandPassCell = 1u << 7,        // VOX:BandPass_ID: the filter
        BandPassValueCells = 1u << 8,  // VOX:BandPass_RefValue, _HiLimit, _LoLimit: their texts
        PixFlagsCell = 1u << 9,        // VOX:Image_PixFlags: the processing
    };
    // Reads the cell into the row when its UCD is one of `cells`; false when it is none of them.
    static bool mapCommon(ArchiveRow& row, const QString& ucd, const QString& text, unsigned cells);
};

class SIASearch : public ArchiveSource {
protected:
    SIASearch(Configuration configuration, std::shared_ptr<const SIAMapping> mapping)
        : ArchiveSource(std::move(configuration), std::move(mapping)) {}
};

} // namespace nl::archive
