#include "archive/VOTable.h"
#include "archive/support/ArchiveServer.h"
#include "platform/DeveloperLog.h"
#include "support/ExpectedAssertions.h"
#include "support/QtPrinters.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace nl;
using namespace nl::archive;

namespace {

struct Cell {
    QString field; // the field's ID, or "-" for none
    std::optional<QString> text;
    friend bool operator==(const Cell&, const Cell&) = default;
};

std::vector<std::vector<Cell>> cellsByRow(const VOTable& table) {
    std::vector<std::vector<Cell>> rows;
    const VOTableDataRow* current = nullptr;
    table.enumerateDataCells(
        [&](const VOTableField* field, const VOTableDataCell& cell, const VOTableDataRow& row) {
            if (&row != current) {
                rows.emplace_back();
                current = &row;
            }
            rows.back().push_back({field ? field->idAttribute : QStringLiteral("-"), cell.text});
            return true;
        });
    return rows;
}

} // namespace

TEST(VOTable, ReadsCellsWithTheirFieldsAndKeepsOnlyTheirOwnTexts) {
    devlog::ScopedCapture log;
    auto table = VOTable::read(test::ArchiveServer::fixture(QStringLiteral("cells.xml")));
    ASSERT_OK(table);
    const std::vector<std::vector<Cell>> expected = {
        // Text split over lines is trimmed; a duplicate field name changes nothing.
        {{"a", "one"}, {"b", "1.5"}, {"c", "2.5"}},
        // An empty and a self-closing TD have no text.
        {{"a", "two"}, {"b", std::nullopt}, {"c", std::nullopt}},
        // (the empty TR is not visited) Two TDs for three FIELDs: no field for either.
        {{"-", "three"}, {"-", "3"}},
        // CDATA adds no text.
        {{"a", std::nullopt}, {"b", "4"}, {"c", "5"}},
        // Text inside an unknown element joins the next known end tag's.
        {{"a", "sixbase64text"}, {"b", "6"}, {"c", "6"}},
    };
    EXPECT_EQ(cellsByRow(*table), expected);

    // Attributes by a fixed table, names ignoring case; unknown ones dropped.
    const VOTableTable& first = table->resourceArray.at(0).tableArray.at(0);
    EXPECT_EQ(first.fieldArray.at(0).ucdAttribute, "meta.id");
    EXPECT_EQ(first.fieldArray.at(1).nameAttribute, "id");
    // A PARAM inside TABLE has no place and is dropped; prefixed elements and nested resources
    // are not walked.
    EXPECT_EQ(table->resourceArray.at(0).paramArray.size(), 0u);
    EXPECT_EQ(table->resourceArray.at(0).tableArray.size(), 1u);
    EXPECT_EQ(table->resourceArray.at(0).resourceArray.size(), 1u);
    EXPECT_TRUE(log.contains(QStringLiteral("VOTable does not support 'vot:TABLE' element")));
    EXPECT_TRUE(log.contains(QStringLiteral("VOTable does not support 'BINARY' element")));

    // INFOs in walk order: the document's, then the resource's.
    QStringList infos;
    table->enumerateInfo([&](const VOTableInfo& info) {
        infos << info.text.value_or(QString());
        return true;
    });
    EXPECT_EQ(infos, (QStringList{"first", "second"}));
}

TEST(VOTable, CellsBecomeRowsOnePerRowWithTheLastOnlyWhenItHoldsSomething) {
    const QByteArray data = R"(<VOTABLE><RESOURCE><TABLE><FIELD ID="x"/><FIELD ID="y"/><DATA><TABLEDATA>
        <TR><TD>1</TD><TD>2</TD></TR><TR><TD/><TD/></TR><TR><TD>3</TD><TD/></TR><TR><TD/><TD/></TR>
        </TABLEDATA></DATA></TABLE></RESOURCE></VOTABLE>)";
    auto table = VOTable::read(data);
    ASSERT_OK(table);
    using Row = QStringList;
    const auto rows = votableRows<Row>(
        *table,
        [](Row& row, const VOTableField* field, const QString& text) {
            row << field->idAttribute + "=" + text;
        },
        [](const Row& row) { return row.isEmpty(); });
    // An empty row in the middle stays (the row ends when the next begins); an empty last row goes.
    EXPECT_EQ(rows, (std::vector<Row>{{"x=1", "y=2"}, {}, {"x=3"}}));
}

TEST(VOTable, StatusRuleFailsOnQueryStatusOtherThanOKAndOnWarnings) {
    struct Case {
        const char* fixture;
        bool warningsFail;
        std::optional<QString> error;
    };
    const Case cases[] = {
        {"status-error.xml", true, "Invalid position: POS=abc"},
        {"status-warning.xml", true, "Results truncated at 1000 rows"},
        {"status-warning.xml", false, std::nullopt}, // the rule without warnings
        {"status-two.xml", true, "second failure"},  // the later INFO wins
        {"simbad-m31.xml", true, std::nullopt},
    };
    for (const Case& c : cases) {
        auto table = VOTable::read(test::ArchiveServer::fixture(QString::fromLatin1(c.fixture)));
        ASSERT_OK(table) << c.fixture;
        const auto status = votableStatus(*table, c.warningsFail);
        if (!c.error) {
            EXPECT_OK(status) << c.fixture;
            continue;
        }
        ASSERT_FALSE(status) << c.fixture;
        EXPECT_TRUE(status.error().is(Error::cocoaDomain, -1011)) << c.fixture;
        EXPECT_EQ(status.error().localizedDescription(), *c.error) << c.fixture;
    }
}

TEST(VOTable, RepliesThatAreNoVOTableFail) {
    struct Case {
        const char* name;
        QByteArray data;
        QString domain;
        long code;
    };
    const Case cases[] = {
        {"empty", QByteArray(), Error::cocoaDomain, VOTable::noDataCode},
        {"blank", QByteArray("  \n"), Error::cocoaDomain, VOTable::noDataCode},
        {"not XML", test::ArchiveServer::fixture("not-xml.txt"), VOTable::xmlParserDomain, 0},
        {"HTML error page", test::ArchiveServer::fixture("html-500.html"), Error::cocoaDomain,
         Error::fileReadCorruptFile},
        {"cut short", QByteArray("<VOTABLE><RESOURCE><TABLE>"), VOTable::xmlParserDomain, 0},
    };
    for (const Case& c : cases) {
        auto table = VOTable::read(c.data);
        ASSERT_FALSE(table) << c.name;
        EXPECT_EQ(table.error().domain(), c.domain) << c.name;
        if (c.code) {
            EXPECT_EQ(table.error().code(), c.code) << c.name;
        }
    }
}

TEST(VOTable, MoreRowsThanTheLimitFailRatherThanBeingCut) {
    QByteArray data = "<VOTABLE><RESOURCE><TABLE><DATA><TABLEDATA>";
    for (int i = 0; i < 11; ++i)
        data += "<TR><TD>" + QByteArray::number(i) + "</TD></TR>";
    data += "</TABLEDATA></DATA></TABLE></RESOURCE></VOTABLE>";
    EXPECT_OK(VOTable::read(data, {.maximumRows = 11}));
    auto over = VOTable::read(data, {.maximumRows = 10});
    ASSERT_FALSE(over);
    EXPECT_TRUE(over.error().is(Error::urlDomain, -1103));
}

TEST(VOTable, ExternalEntitiesAndDTDsAreNeverRead) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString marker = dir.filePath("marker.txt");
    {
        QFile file(marker);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("SECRET-MARKER-TEXT");
    }
    test::ArchiveServer server;
    const QByteArray fileURL = QUrl::fromLocalFile(marker).toEncoded();
    const QByteArray remote = server.url("/entity.dtd").toEncoded();
    const QByteArray documents[] = {
        "<?xml version=\"1.0\"?>\n<!DOCTYPE VOTABLE [\n<!ENTITY xxe SYSTEM \"" + fileURL +
            "\">\n]>\n<VOTABLE><INFO name=\"QUERY_STATUS\" value=\"ERROR\">&xxe;</INFO></VOTABLE>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE VOTABLE [\n<!ENTITY % remote SYSTEM \"" + remote +
            "\">\n%remote;\n]>\n<VOTABLE><INFO name=\"x\">t</INFO></VOTABLE>",
        "<?xml version=\"1.0\"?>\n<!DOCTYPE VOTABLE SYSTEM \"" + remote +
            "\">\n<VOTABLE><INFO name=\"x\">t</INFO></VOTABLE>",
    };
    for (const QByteArray& document : documents) {
        auto table = VOTable::read(document);
        if (!table) {
            EXPECT_FALSE(table.error().localizedDescription().contains("SECRET-MARKER"));
            continue;
        }
        table->enumerateInfo([&](const VOTableInfo& info) {
            EXPECT_FALSE(info.text.value_or(QString()).contains("SECRET-MARKER")) << document.constData();
            return true;
        });
    }
    EXPECT_TRUE(server.requests().empty());
}
