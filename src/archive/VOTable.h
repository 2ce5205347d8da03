#pragma once

// VOTable: the XML table format in which most archives and both name resolvers answer (the
// TABLEDATA serialization). `VOTable::read` reads a reply in one pass into a tree of plain element
// structs; three walks visit the INFO elements (the reply's status), the PARAM elements and the
// data cells of every table with their column description.
//
// Reading is strict about what it trusts: every attribute is copied through a fixed table of the
// element's own attributes (names compared ignoring case; anything else is dropped), element
// names are compared exactly ("vot:TABLE" is not TABLE), no external entity is ever resolved and
// no DTD is fetched, a document type with declarations of its own (internal entities) fails the
// read, CDATA sections add no text, and a reply whose root is not VOTABLE fails. A table with
// more rows than the reader's limit fails rather than being cut short, and so do elements nested
// deeper than `maximumDepth`. A TD with an encoding (base64, gzip) holds the value in the binary
// serialization, which is not read: the cell has no text.
//
// A document is read and then used by one thread.

#include "platform/Error.h"

#include <functional>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QString>

namespace nl::archive {

struct VOTableDescription;
struct VOTableResource;

struct VOTableInfo {
    QString nameAttribute, valueAttribute;
    std::optional<QString> text;
};

struct VOTableLink {
    QString idAttribute, valueAttribute, hrefAttribute;
};

struct VOTableOption {
    QString valueAttribute;
};

struct VOTableValues {
    std::vector<VOTableOption> optionArray;
};

struct VOTableCoosys {
    QString idAttribute, systemAttribute, equinoxAttribute, epochAttribute;
};

struct VOTableField {
    QString idAttribute, unitAttribute, datatypeAttribute, precisionAttribute, widthAttribute, refAttribute,
        nameAttribute, ucdAttribute, arraysizeAttribute, typeAttribute;
    std::vector<VOTableDescription> descriptionArray;
    std::vector<VOTableLink> linkArray;
};

struct VOTableParam {
    QString idAttribute, nameAttribute, datatypeAttribute, valueAttribute, unitAttribute, arraysizeAttribute,
        nrowsAttribute;
    std::vector<VOTableDescription> descriptionArray;
    std::vector<VOTableValues> valuesArray;
    std::vector<VOTableLink> linkArray;
};

struct VOTableGroup {
    std::vector<VOTableParam> paramArray;
    std::vector<VOTableField> fieldArray;
};

struct VOTableDataCell {
    QString valueAttribute, refAttribute;
    std::optional<QString> text;
};

struct VOTableDataRow {
    std::vector<VOTableDataCell> tdArray;
};

struct VOTableTableData {
    std::vector<VOTableDataRow> trArray;
};

struct VOTableData {
    std::vector<VOTableTableData> tabledataArray;
};

struct VOTableTable {
    QString idAttribute, nameAttribute, refAttribute;
    std::vector<VOTableDescription> descriptionArray;
    std::vector<VOTableGroup> groupArray;
    std::vector<VOTableLink> linkArray;
    std::vector<VOTableField> fieldArray;
    std::vector<VOTableData> dataArray;
};

struct VOTableDescription {
    QString nameAttribute;
    std::optional<QString> text;
    std::vector<VOTableInfo> infoArray;
    std::vector<VOTableParam> paramArray;
    std::vector<VOTableTable> tableArray;
    std::vector<VOTableResource> resourceArray;
};

struct VOTableDefinitions {
    std::vector<VOTableCoosys> coosysArray;
    std::vector<VOTableGroup> groupArray;
    std::vector<VOTableParam> paramArray;
    std::vector<VOTableInfo> infoArray;
};

struct VOTableResource {
    QString idAttribute, nameAttribute, typeAttribute;
    std::vector<VOTableDescription> descriptionArray;
    std::vector<VOTableCoosys> coosysArray;
    std::vector<VOTableInfo> infoArray;
    std::vector<VOTableParam> paramArray;
    std::vector<VOTableLink> linkArray;
    std::vector<VOTableTable> tableArray;
    std::vector<VOTableResource> resourceArray;
};

// How much a reply may hold: more TR elements fail the read.
struct VOTableReadOptions {
    qsizetype maximumRows = 200000;
};

class VOTable {
public:
    // Domain of the errors of malformed XML (the code is the reader's error kind).
    static inline const QString xmlParserDomain = QStringLiteral("NSXMLParserErrorDomain");
    // Nothing to read (an empty reply).
    static constexpr long noDataCode = -1017;
    // The deepest nesting of the elements read (a table needs about ten levels).
    static constexpr qsizetype maximumDepth = 256;
    using Options = VOTableReadOptions;

    // The document of a reply; fails on an empty reply (Cocoa -1017), on malformed XML (the XML
    // parser's domain), on a root other than VOTABLE, a document type with an internal subset or
    // elements nested deeper than `maximumDepth` (Cocoa 259) and on more TR elements than
    // `maximumRows` (URL -1103).
    [[nodiscard]] static Expected<VOTable> read(const QByteArray& data, Options options = {});
    [[nodiscard]] static Expected<VOTable> readFile(const QString& path, Options options = {});

    QString versionAttribute;
    std::vector<VOTableDescription> descriptionArray;
    std::vector<VOTableDefinitions> definitionsArray;
    std::vector<VOTableCoosys> coosysArray;
    std::vector<VOTableInfo> infoArray;
    std::vector<VOTableParam> paramArray;
    std::vector<VOTableGroup> groupArray;
    std::vector<VOTableResource> resourceArray;

    // The walks, in document order; a visitor returning false stops the walk.
    // INFOs: the document's, then those of its DESCRIPTIONs, DEFINITIONS and top-level RESOURCEs.
    void enumerateInfo(const std::function<bool(const VOTableInfo&)>& visit) const;
    // PARAMs: the document's, then those of its DESCRIPTIONs, DEFINITIONS, top-level RESOURCEs,
    // GROUPs and the GROUPs inside DEFINITIONS.
    void enumerateParams(const std::function<bool(const VOTableParam&)>& visit) const;
    // Every TD of every TABLE of the top-level RESOURCEs with the FIELD at its position (null
    // when the row's TD count differs from the table's FIELD count) and its row.
    using CellVisitor = std::function<bool(const VOTableField* field, const VOTableDataCell& cell,
                                           const VOTableDataRow& row)>;
    void enumerateDataCells(const CellVisitor& visit) const;
};

// The reply status every image source applies: an INFO named "QUERY_STATUS" whose value is not
// exactly "OK", any INFO named "ERROR" (in any case), or (unless `warningsFail` is false) any
// INFO named "WARNING", fails with Cocoa -1011 and the INFO's text (for ERROR without text, its
// value); a later such INFO replaces an earlier one.
[[nodiscard]] Expected<void> votableStatus(const VOTable& table, bool warningsFail = true);

// Rows from cells: `fill` maps one cell with text into the row under construction (a new row
// begins with each TR); a row is kept when it ends, except the last, which is kept only when it
// holds something (`isEmpty`).
template <typename Row>
std::vector<Row>
votableRows(const VOTable& table,
            const std::function<void(Row& row, const VOTableField* field, const QString& text)>& fill,
            const std::function<bool(const Row&)>& isEmpty) {
    std::vector<Row> rows;
    const VOTableDataRow* current = nullptr;
    std::optional<Row> building;
    table.enumerateDataCells(
        [&](const VOTableField* field, const VOTableDataCell& cell, const VOTableDataRow& tr) {
            if (&tr != current) {
                if (building)
                    rows.push_back(std::move(*building));
                building.emplace();
                current = &tr;
            }
            if (cell.text)
                fill(*building, field, *cell.text);
            return true;
        });
    if (building && !isEmpty(*building))
        rows.push_back(std::move(*building));
    return rows;
}

} // namespace nl::archive
