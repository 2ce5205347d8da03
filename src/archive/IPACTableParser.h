#pragma once

// IPACTableParser: reads an IPAC ASCII table (the replies of the ZTF, PTF and Spitzer services)
// line by line and hands each keyword, comment and data row to its delegate as typed named values.
//
// Keyword lines start with a backslash ("\KEY = value"), comments with a backslash and a space;
// header lines are framed by vertical bars and fix each column's character positions (names,
// types, units and null texts, in that order, the positions from the first line only); every
// other line is a row of fixed-width values. Values are typed by the column type; null values,
// values of unknown types and values that do not parse are left out of the row.
//
// The only failures are bytes that are not UTF-8, a two-character backslash line, and more data
// rows than the parser's limit; each stops the parse (Cocoa 259, the limit URL -1103) after the
// delegate has seen the lines before. A parser is made for one reply and used by one thread.
//
// A reader that maps rows by column (the archives' row readers) can take the rows as cells
// instead: with a cell reader set, data rows go to it, one typed cell per column, and no
// property objects are made; keywords and comments still go to the delegate.

#include "foundation/values/VariantProperty.h"
#include "platform/Error.h"

#include <memory>
#include <span>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace nl::archive {

class IPACTableParser;

class IPACTableParserDelegate {
public:
    virtual ~IPACTableParserDelegate() = default;
    virtual void foundKeyword(IPACTableParser& parser, const std::shared_ptr<VariantProperty>& keyword) = 0;
    virtual void foundComment(IPACTableParser& parser, const QString& comment) = 0;
    // One property per value in column order; `row` is always 0.
    virtual void foundRow(IPACTableParser& parser, std::size_t row,
                          const std::vector<std::shared_ptr<VariantProperty>>& properties) = 0;
};

// One value of a data row as its property's variant would hold it (Variant(type, value)); a
// cell of type VariantTypeNone (0) is a value the row leaves out: null, past the end of a short
// line, of a column without a known type, or not parsed.
struct IPACCell {
    std::int64_t type = 0;
    QVariant value;
};

class IPACCellReader {
public:
    virtual ~IPACCellReader() = default;
    // The column names (empty for a column without one), after every header line.
    virtual void foundColumns(const std::vector<QString>& names) = 0;
    // One cell per column known so far, in column order; only for rows with at least one value.
    virtual void foundCells(std::span<const IPACCell> cells) = 0;
};

class IPACTableParser {
public:
    // The data rows one reply may hold unless set.
    static constexpr qsizetype defaultMaximumRows = 200000;

    explicit IPACTableParser(QByteArray data) : m_data(std::move(data)) {}
    // A parser of the file's bytes, or why it could not be read.
    [[nodiscard]] static Expected<IPACTableParser> fromFile(const QString& path);

    IPACTableParserDelegate* delegate() const { return m_delegate; }
    void setDelegate(IPACTableParserDelegate* delegate) { m_delegate = delegate; }
    const QByteArray& data() const { return m_data; }
    void setData(QByteArray data) { m_data = std::move(data); }
    void setMaximumRows(qsizetype rows) { m_maximumRows = rows; }
    // With a cell reader, data rows go to it instead of the delegate's foundRow.
    void setCellReader(IPACCellReader* reader) { m_cellReader = reader; }

    // Reads the whole reply, calling the delegate line by line.
    [[nodiscard]] Expected<void> parse();

private:
    QByteArray m_data;
    IPACTableParserDelegate* m_delegate = nullptr;
    IPACCellReader* m_cellReader = nullptr;
    qsizetype m_maximumRows = defaultMaximumRows;
};

} // namespace nl::archive
