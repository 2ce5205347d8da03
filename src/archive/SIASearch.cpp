#include "archive/SIASearch.h"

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

} // namespace nl::archive
