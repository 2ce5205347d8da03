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

TEST(VOTable, StatusRuleFailsOnQueryStatusOtherThanOKOnErrorsAndOnWarnings) {
    // An error reply with an empty table, the message in the INFO's value only.
    const QByteArray errorInValue =
        R"(<VOTABLE><RESOURCE><INFO name="ERROR" value="Either wrong or missing coordinate/object name."/>
        <TABLE><FIELD ID="a"/><DATA><TABLEDATA></TABLEDATA></DATA></TABLE></RESOURCE></VOTABLE>)";
    const QByteArray errorWithText =
        R"(<VOTABLE><INFO name="Error" value="1">No such object</INFO></VOTABLE>)";
    const QByteArray errorWithoutWords = R"(<VOTABLE><INFO name="error"/></VOTABLE>)";
    struct Case {
        const char* name;
        QByteArray data;
        bool warningsFail;
        std::optional<QString> error;
    };
    const auto fixture = [](const char* name) {
        return test::ArchiveServer::fixture(QString::fromLatin1(name));
    };
    const Case cases[] = {
        {"status-error.xml", fixture("status-error.xml"), true, "Invalid position: POS=abc"},
        {"status-warning.xml", fixture("status-warning.xml"), true, "Results truncated at 1000 rows"},
        {"status-warning.xml", fixture("status-warning.xml"), false, std::nullopt}, // without warnings
        {"status-two.xml", fixture("status-two.xml"), true, "second failure"},      // the later INFO wins
        {"simbad-m31.xml", fixture("simbad-m31.xml"), true, std::nullopt},
        // An INFO named ERROR, in any case, fails whatever the rule for warnings.
        {"ERROR in value", errorInValue, false, "Either wrong or missing coordinate/object name."},
        {"Error with text", errorWithText, true, "No such object"},
        {"error without words", errorWithoutWords, true, "The archive reported a failed query."},
    };
    for (const Case& c : cases) {
        auto table = VOTable::read(c.data);
        ASSERT_OK(table) << c.name;
        const auto status = votableStatus(*table, c.warningsFail);
        if (!c.error) {
            EXPECT_OK(status) << c.name;
            continue;
        }
        ASSERT_FALSE(status) << c.name;
        EXPECT_TRUE(status.error().is(Error::cocoaDomain, -1011)) << c.name;
        EXPECT_EQ(status.error().localizedDescription(), *c.error) << c.name;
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

// The value of a TD with an encoding is in the binary serialization of its field's type, which is
// not read: such a cell has no text, rather than its encoded text standing for the value.
TEST(VOTable, EncodedCellsHaveNoText) {
    const QByteArray data = R"(<VOTABLE><RESOURCE><TABLE><FIELD ID="a"/><FIELD ID="b"/><FIELD ID="c"/>
        <FIELD ID="d"/><DATA><TABLEDATA><TR><TD encoding="base64">QGAAAAAAAAA=</TD>
        <TD ENCODING="Base64">MTIz</TD><TD encoding="none">5</TD><TD>6</TD></TR>
        </TABLEDATA></DATA></TABLE></RESOURCE></VOTABLE>)";
    devlog::ScopedCapture log; // the encoded cells' lines
    auto table = VOTable::read(data);
    ASSERT_OK(table);
    const std::vector<std::vector<Cell>> expected = {
        {{"a", std::nullopt}, {"b", std::nullopt}, {"c", "5"}, {"d", "6"}}};
    EXPECT_EQ(cellsByRow(*table), expected);
}

// Replies no archive sends, made to hurt the reader: every one reads, or fails with a clear
// error, without exhausting the stack or the memory.
TEST(VOTable, DeepNestingAndEntityExpansionFailClearly) {
    const auto nested = [](int depth, const QByteArray& name) {
        QByteArray data = "<VOTABLE>";
        data.reserve(depth * (2 * name.size() + 5) + 20);
        for (int i = 0; i < depth; ++i)
            data += "<" + name + ">";
        for (int i = 0; i < depth; ++i)
            data += "</" + name + ">";
        return data + "</VOTABLE>";
    };
    // One entity of 4000 characters referenced 200 000 times: 800 million characters expanded.
    QByteArray expanding = "<?xml version=\"1.0\"?>\n<!DOCTYPE VOTABLE [<!ENTITY e \"" +
                           QByteArray(4000, 'x') + "\">]>\n<VOTABLE><INFO>";
    for (int i = 0; i < 200000; ++i)
        expanding += "&e;";
    expanding += "</INFO></VOTABLE>";
    // The same with a parameter entity, expanded inside the document type declaration.
    QByteArray expandingParameter =
        "<!DOCTYPE VOTABLE [<!ENTITY % p \"<!-- " + QByteArray(4000, 'x') + " -->\">";
    for (int i = 0; i < 200000; ++i)
        expandingParameter += "%p;";
    expandingParameter += "]><VOTABLE/>";
    const QString subset = QStringLiteral("<!DOCTYPE VOTABLE [<!ENTITY e \"x\">]><VOTABLE>&e;</VOTABLE>");
    QByteArray utf16 = "\xff\xfe";
    utf16 += QByteArray(reinterpret_cast<const char*>(subset.utf16()), subset.size() * 2);
    struct Case {
        const char* name;
        QByteArray data;
        std::optional<QString> error; // the start of the message; none: the reply reads
    };
    const Case cases[] = {
        {"200 000 nested RESOURCEs", nested(200000, "RESOURCE"), "The reply nests elements deeper than 256"},
        {"200 nested RESOURCEs", nested(200, "RESOURCE"), std::nullopt},
        {"300 nested unknown elements", nested(300, "X"), std::nullopt}, // no tree is made of them
        {"entity expansion", expanding, "The reply declares entities of its own"},
        {"parameter entity expansion", expandingParameter, "The reply declares entities of its own"},
        {"a subset in UTF-16", utf16, "The reply declares entities of its own"},
        {"a subset in the declared encoding",
         "<?xml version=\"1.0\" encoding=\"UTF-7\"?>+ADw-!DOCTYPE VOTABLE +AFs-+ADw-!ENTITY e \"x\"+AD4AXQA+-"
         "+ADw-VOTABLE/+AD4-",
         "The reply declares entities of its own"},
        {"an empty internal subset", "<!DOCTYPE VOTABLE []><VOTABLE/>",
         "The reply declares entities of its own"},
        {"an external DTD only", "<!DOCTYPE VOTABLE SYSTEM \"http://example.org/a[1].dtd\"><VOTABLE/>",
         std::nullopt},
    };
    devlog::ScopedCapture log; // a line per unknown element
    for (const Case& c : cases) {
        auto table = VOTable::read(c.data);
        if (!c.error) {
            EXPECT_OK(table) << c.name;
            continue;
        }
        ASSERT_FALSE(table) << c.name;
        EXPECT_TRUE(table.error().is(Error::cocoaDomain, Error::fileReadCorruptFile)) << c.name;
        EXPECT_TRUE(table.error().localizedDescription().startsWith(*c.error))
            << c.name << ": " << table.error().localizedDescription().toStdString();
    }
    // The text is decoded in the encoding the reply declares before it is looked at.
    auto latin1 =
        VOTable::read("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><VOTABLE><INFO>\xe9</INFO></VOTABLE>");
    ASSERT_OK(latin1);
    EXPECT_EQ(latin1->infoArray.at(0).text, QString(QChar(0xe9)));
}
