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
};

class SIASearch : public ArchiveSource {
protected:
    SIASearch(Configuration configuration, std::shared_ptr<const SIAMapping> mapping)
        : ArchiveSource(std::move(configuration), std::move(mapping)) {}
};

} // namespace nl::archive
