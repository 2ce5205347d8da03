// The readers against astropy's (python3-astropy): the same files give the same rows and cells.

#include "archive/IPACTableParser.h"
#include "archive/VOTable.h"
#include "archive/support/ArchiveServer.h"
#include "foundation/values/Variant.h"
#include "support/ExpectedAssertions.h"
#include "support/PythonPeer.h"
#include "support/QtPrinters.h"
#include "support/TestPaths.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace nl;
using namespace nl::archive;

namespace {

// Cells as astropy gives them: text, "" for a masked (null) value.
const char* votableScript = R"(
import json, sys, warnings
import numpy as np
from astropy.io.votable import parse
warnings.simplefilter("ignore")
rows = []
for table in parse(sys.argv[1], verify="ignore").iter_tables():
    for row in table.array:
        rows.append(["" if v is np.ma.masked else str(v) for v in row])
print(json.dumps(rows))
)";

const char* ipacScript = R"(
import json, sys
import numpy as np
from astropy.io import ascii
table = ascii.read(sys.argv[1], format="ipac")
rows = [{name: str(row[name]) for name in table.colnames if row[name] is not np.ma.masked} for row in table]
print(json.dumps({"rows": rows, "comments": table.meta.get("comments", []),
                  "keywords": {k: str(v["value"]) for k, v in table.meta.get("keywords", {}).items()}}))
)";

std::optional<QString> astropy() {
    return test::pythonWithModules({"astropy", "numpy"});
}

QJsonDocument runPeer(const QString& python, const char* script, const QString& path) {
    const test::PythonRun run = test::runPython(python, QString::fromUtf8(script), {path});
    EXPECT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.constData();
    return QJsonDocument::fromJson(run.output);
}

// Equal as numbers when both read as numbers, else as texts.
bool sameCell(const QString& ours, const QString& theirs) {
    bool a = false, b = false;
    const double x = ours.toDouble(&a), y = theirs.toDouble(&b);
    if (a && b)
        return std::abs(x - y) <= 1e-6 * std::max(1.0, std::abs(x));
    return ours == theirs;
}

QString fixturePath(const QString& name) {
    return NL_TEST_PATH(NL_TEST_DATA_DIR, "/archive/") + name;
}

} // namespace

TEST(ArchivePeer, VOTableRowsAndCellsMatchAstropy) {
    const auto python = astropy();
    if (!python)
        GTEST_SKIP() << "python3 with astropy is not installed";
    for (const QString& name : {QStringLiteral("ned-rows.xml"), QStringLiteral("simbad-m31.xml")}) {
        const QJsonArray theirs = runPeer(*python, votableScript, fixturePath(name)).array();
        auto table = VOTable::readFile(fixturePath(name));
        ASSERT_OK(table);
        std::vector<QStringList> ours;
        const VOTableDataRow* current = nullptr;
        table->enumerateDataCells(
            [&](const VOTableField*, const VOTableDataCell& cell, const VOTableDataRow& row) {
                if (&row != current) {
                    ours.emplace_back();
                    current = &row;
                }
                ours.back() << cell.text.value_or(QString());
                return true;
            });
        ASSERT_EQ(qsizetype(ours.size()), theirs.size()) << name.toStdString();
        for (std::size_t r = 0; r < ours.size(); ++r) {
            const QJsonArray row = theirs.at(qsizetype(r)).toArray();
            ASSERT_EQ(ours[r].size(), row.size()) << name.toStdString() << " row " << r;
            for (qsizetype c = 0; c < row.size(); ++c) {
                const QString theirCell = row.at(c).toString() == "nan" ? QString() : row.at(c).toString();
                EXPECT_TRUE(sameCell(ours[r][c], theirCell))
                    << name.toStdString() << " row " << r << ": " << ours[r][c].toStdString() << " vs "
                    << theirCell.toStdString();
            }
        }
    }
}

TEST(ArchivePeer, IPACRowsKeywordsAndCommentsMatchAstropy) {
    const auto python = astropy();
    if (!python)
        GTEST_SKIP() << "python3 with astropy is not installed";
    const QJsonObject theirs = runPeer(*python, ipacScript, fixturePath("peer.tbl")).object();

    struct Collector final : IPACTableParserDelegate {
        std::vector<std::map<QString, QString>> rows;
        QStringList comments;
        std::map<QString, QString> keywords;
        void foundKeyword(IPACTableParser&, const std::shared_ptr<VariantProperty>& keyword) override {
            keywords[keyword->name()] = keyword->variant()->stringValue();
        }
        void foundComment(IPACTableParser&, const QString& comment) override { comments << comment; }
        void foundRow(IPACTableParser&, std::size_t,
                      const std::vector<std::shared_ptr<VariantProperty>>& properties) override {
            auto& row = rows.emplace_back();
            for (const auto& p : properties)
                row[p->name()] = p->variant()->stringValue();
        }
    } ours;
    auto parser = IPACTableParser::fromFile(fixturePath("peer.tbl"));
    ASSERT_OK(parser);
    parser->setDelegate(&ours);
    ASSERT_OK(parser->parse());

    const QJsonArray rows = theirs.value("rows").toArray();
    ASSERT_EQ(qsizetype(ours.rows.size()), rows.size());
    for (qsizetype r = 0; r < rows.size(); ++r) {
        const QJsonObject row = rows.at(r).toObject();
        const auto& mine = ours.rows[std::size_t(r)];
        EXPECT_EQ(qsizetype(mine.size()), row.size()) << "row " << r; // the same nulls
        for (auto it = row.begin(); it != row.end(); ++it) {
            const auto found = mine.find(it.key());
            ASSERT_NE(found, mine.end()) << it.key().toStdString();
            EXPECT_TRUE(sameCell(found->second, it.value().toString()))
                << it.key().toStdString() << ": " << found->second.toStdString() << " vs "
                << it.value().toString().toStdString();
        }
    }
    QStringList theirComments;
    for (const QJsonValue& c : theirs.value("comments").toArray())
        theirComments << c.toString();
    ASSERT_EQ(ours.comments.size(), theirComments.size());
    for (qsizetype i = 0; i < theirComments.size(); ++i)
        EXPECT_EQ(ours.comments[i].trimmed(), theirComments[i]);
    const QJsonObject keywords = theirs.value("keywords").toObject();
    EXPECT_EQ(qsizetype(ours.keywords.size()), keywords.size());
    EXPECT_TRUE(sameCell(ours.keywords["RowsRetrieved"], keywords.value("RowsRetrieved").toString()));
    EXPECT_EQ(ours.keywords["ORIGIN"], keywords.value("ORIGIN").toString());
}
