#include "archive/IPACTableParser.h"
#include "archive/support/ArchiveServer.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantType.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace nl;
using namespace nl::archive;

namespace {

// Every delegate call as text: "K name=type:value", "C text", "R name=type:value …".
struct Recorder final : IPACTableParserDelegate {
    QStringList lines;
    static QString describe(const std::shared_ptr<VariantProperty>& property) {
        const auto variant = property->variant();
        return QStringLiteral("%1=%2:%3")
            .arg(property->name())
            .arg(variant->type())
            .arg(variant->stringValue());
    }
    void foundKeyword(IPACTableParser&, const std::shared_ptr<VariantProperty>& keyword) override {
        lines << "K " + describe(keyword);
    }
    void foundComment(IPACTableParser&, const QString& comment) override { lines << "C " + comment; }
    void foundRow(IPACTableParser&, std::size_t row,
                  const std::vector<std::shared_ptr<VariantProperty>>& properties) override {
        EXPECT_EQ(row, 0u);
        QStringList parts;
        for (const auto& p : properties)
            parts << describe(p);
        lines << "R " + parts.join(' ');
    }
};

// The same lines, with the rows taken as cells.
struct CellRecorder final : IPACTableParserDelegate, IPACCellReader {
    Recorder keywords;
    std::vector<QString> names;
    void foundKeyword(IPACTableParser& parser, const std::shared_ptr<VariantProperty>& keyword) override {
        keywords.foundKeyword(parser, keyword);
    }
    void foundComment(IPACTableParser& parser, const QString& comment) override {
        keywords.foundComment(parser, comment);
    }
    void foundRow(IPACTableParser&, std::size_t,
                  const std::vector<std::shared_ptr<VariantProperty>>&) override {
        ADD_FAILURE() << "a row as properties while a cell reader is set";
    }
    void foundColumns(const std::vector<QString>& columnNames) override { names = columnNames; }
    void foundCells(std::span<const IPACCell> cells) override {
        EXPECT_EQ(cells.size(), names.size());
        QStringList parts;
        for (std::size_t i = 0; i < cells.size(); ++i)
            if (cells[i].type != VariantTypeNone)
                parts << QStringLiteral("%1=%2:%3")
                             .arg(names[i])
                             .arg(cells[i].type)
                             .arg(Variant(cells[i].type, cells[i].value).stringValue());
        keywords.lines << "R " + parts.join(' ');
    }
};

enum class RowsAs { Properties, Cells };

Expected<QStringList> parse(const QByteArray& data, RowsAs rowsAs = RowsAs::Properties) {
    IPACTableParser parser(data);
    if (rowsAs == RowsAs::Cells) {
        CellRecorder recorder;
        parser.setDelegate(&recorder);
        parser.setCellReader(&recorder);
        if (auto parsed = parser.parse(); !parsed)
            return fail(parsed.error());
        return recorder.keywords.lines;
    }
    Recorder recorder;
    parser.setDelegate(&recorder);
    if (auto parsed = parser.parse(); !parsed)
        return fail(parsed.error());
    return recorder.lines;
}

} // namespace

// Rows taken as cells hold the same typed values as the properties, and the same rows are left out.
TEST(IPACTableParser, ReadsKeywordsCommentsHeadersAndRows) {
    for (const RowsAs rowsAs : {RowsAs::Properties, RowsAs::Cells}) {
        SCOPED_TRACE(rowsAs == RowsAs::Cells ? "cells" : "properties");
        auto lines = parse(test::ArchiveServer::fixture("table.tbl"), rowsAs);
        ASSERT_OK(lines);
        const QString b = QString::number(VariantTypeBool), d = QString::number(VariantTypeFloat64),
                      s = QString::number(VariantTypeString), i = QString::number(VariantTypeInt32);
        const QStringList expected = {
            "K flag=" + b + ":yes",
            "K off=" + b + ":no",
            "K count=" + d + ":5",
            "K single=" + s + ":quoted text",
            "K double=" + s + ":two words",
            "K lonequote=" + s + ":\"", // one quote is no quoted text
            // "\noequals" and "\empty = " say nothing; the lone "\" neither.
            "C comment with  spaces ",
            // The blob column has no known type and never reaches a row.
            "R name=" + s + ":alpha ra=" + d + ":10.5 n=" + i + ":3",
            // After the second header the nulls are "none" and "-1" (its shifted bars move nothing):
            // the row of nulls makes no call, "abc" is no double.
            "R name=" + s + ":beta n=" + i + ":7",
            // Short lines: past the end is null, a value cut by the end is read as far as it goes.
            "R name=" + s + ":gamma ra=" + d + ":11.25",
            "R name=" + s + ":delta ra=" + d + ":12.5",
        };
        EXPECT_EQ(*lines, expected);
    }
}

TEST(IPACTableParser, FailuresStopAfterTheLinesBefore) {
    struct Case {
        const char* name;
        QByteArray data;
        QStringList before;
        long code;
    };
    const Case cases[] = {
        {"backslash and one character", "\\ first\n\\x\n\\ never\n", {"C first"}, Error::fileReadCorruptFile},
        {"invalid UTF-8", "\\ first\n|a|\n|char|\n \xff\xfe\n", {}, Error::fileReadCorruptFile},
    };
    for (const Case& c : cases) {
        IPACTableParser parser(c.data);
        Recorder recorder;
        parser.setDelegate(&recorder);
        auto parsed = parser.parse();
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_TRUE(parsed.error().is(Error::cocoaDomain, c.code)) << c.name;
        EXPECT_EQ(recorder.lines, c.before) << c.name;
    }
    auto nothing = parse({});
    ASSERT_OK(nothing);
    EXPECT_TRUE(nothing->isEmpty());
}

TEST(IPACTableParser, MoreRowsThanTheLimitFail) {
    QByteArray data = "|  v|\n|int|\n";
    for (int i = 0; i < 6; ++i)
        data += "  " + QByteArray::number(i) + " \n";
    IPACTableParser parser(data);
    parser.setMaximumRows(6);
    EXPECT_OK(parser.parse());
    parser.setMaximumRows(5);
    auto over = parser.parse();
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().is(Error::urlDomain, -1103));
}
