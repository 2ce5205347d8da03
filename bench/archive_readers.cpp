// Reading archive replies: a 5 000-row VOTable (SIA-like, 12 columns) and a 5 000-row IPAC table
// (ZTF-like, 15 columns), against the least any reader of the same bytes must do: a bare
// QXmlStreamReader token loop, and a bare UTF-8 decode and line split with the columns cut out.
// A reply of this size is a search at the archives' row limit; it is read on a source's network
// thread, so the aim is at most 2x the baseline and 100 ms. BM_IPACCells reads the table as typed
// cells, as the archives' row readers do (no property objects). BM_ZTFRows maps the same IPAC
// rows to result rows (file addresses included); aim 1.5x the table read (BM_IPACParse).

#include "BenchmarkMain.h"
#include "archive/IPACSources.h"
#include "archive/IPACTableParser.h"
#include "archive/VOTable.h"
#include "foundation/values/VariantProperty.h"

#include <QStringDecoder>
#include <QXmlStreamReader>

#include <benchmark/benchmark.h>

namespace {

constexpr int rowCount = 5000;

QByteArray makeVOTable() {
    QByteArray data =
        "<?xml version=\"1.0\"?>\n<VOTABLE version=\"1.3\" xmlns=\"http://www.ivoa.net/xml/VOTable/v1.3\">\n"
        "<INFO name=\"QUERY_STATUS\" value=\"OK\"/>\n<RESOURCE type=\"results\">\n<TABLE>\n";
    const char* ucds[] = {
        "VOX:Image_Title", "POS_EQ_RA_MAIN",      "POS_EQ_DEC_MAIN",  "VOX:Image_Naxes",
        "VOX:Image_Naxis", "VOX:Image_Scale",     "VOX:Image_Format", "VOX:Image_AccessReference",
        "VOX:BandPass_ID", "VOX:Image_MJDateObs", "INST_ID",          "VOX:Image_FileSize"};
    for (int c = 0; c < 12; ++c)
        data += "<FIELD ID=\"f" + QByteArray::number(c) + "\" name=\"col" + QByteArray::number(c) +
                "\" ucd=\"" + ucds[c] + "\" datatype=\"char\" arraysize=\"*\"/>\n";
    data += "<DATA><TABLEDATA>\n";
    for (int r = 0; r < rowCount; ++r) {
        data += "<TR><TD>frame_" + QByteArray::number(r) + ".fits</TD><TD>" +
                QByteArray::number(10.0 + r * 1e-4, 'f', 6) + "</TD><TD>" +
                QByteArray::number(41.0 - r * 1e-4, 'f', 6) +
                "</TD><TD>2</TD><TD>4096 4096</TD><TD>0.000277 0.000277</TD><TD>image/fits</TD>"
                "<TD>https://archive.example.org/data/frame_" +
                QByteArray::number(r) + ".fits?format=fits&amp;cutout=full</TD><TD>F606W</TD><TD>" +
                QByteArray::number(50000.0 + r * 0.01, 'f', 5) + "</TD><TD>WFC3</TD><TD>" +
                QByteArray::number(16777216 + r) + "</TD></TR>\n";
    }
    data += "</TABLEDATA></DATA>\n</TABLE>\n</RESOURCE>\n</VOTABLE>\n";
    return data;
}

QByteArray makeIPAC() {
    struct Column {
        const char* name;
        const char* type;
        int width;
    };
    const Column columns[] = {
        {"ra", "double", 12},    {"dec", "double", 12},       {"infobits", "int", 9},
        {"field", "int", 7},     {"ccdid", "int", 6},         {"qid", "int", 4},
        {"rcid", "int", 5},      {"fid", "int", 4},           {"filtercode", "char", 11},
        {"pid", "long", 14},     {"nid", "int", 6},           {"expid", "int", 9},
        {"obsjd", "double", 16}, {"filefracday", "long", 15}, {"imgtypecode", "char", 12}};
    QByteArray data = "\\fixlen = T\n\\RowsRetrieved = " + QByteArray::number(rowCount) + "\n";
    for (int line = 0; line < 4; ++line) {
        data += '|';
        for (const Column& c : columns) {
            const QByteArray text = line == 0 ? c.name : line == 1 ? c.type : line == 2 ? "" : "null";
            data += text.rightJustified(c.width, ' ') + '|';
        }
        data += '\n';
    }
    for (int r = 0; r < rowCount; ++r) {
        const QByteArray values[] = {QByteArray::number(10.0 + r * 1e-4, 'f', 7),
                                     QByteArray::number(41.0 - r * 1e-4, 'f', 7),
                                     "0",
                                     QByteArray::number(600 + r % 50),
                                     QByteArray::number(1 + r % 16),
                                     QByteArray::number(1 + r % 4),
                                     QByteArray::number(r % 64),
                                     QByteArray::number(1 + r % 3),
                                     r % 3 == 0   ? "zg"
                                     : r % 3 == 1 ? "zr"
                                                  : "zi",
                                     QByteArray::number(qint64(1000000000) + r),
                                     QByteArray::number(1000 + r % 300),
                                     QByteArray::number(100000 + r),
                                     QByteArray::number(2458500.5 + r * 0.001, 'f', 6),
                                     QByteArray::number(qint64(20190101123456) + r),
                                     "o"};
        data += ' ';
        for (std::size_t c = 0; c < std::size(columns); ++c)
            data += values[c].rightJustified(columns[c].width, ' ') + ' ';
        data += '\n';
    }
    return data;
}

const QByteArray& votable() {
    static const QByteArray data = makeVOTable();
    return data;
}

const QByteArray& ipac() {
    static const QByteArray data = makeIPAC();
    return data;
}

void BM_VOTableRead(benchmark::State& state) {
    for (auto _ : state) {
        auto table = nl::archive::VOTable::read(votable());
        if (!table ||
            table->resourceArray.at(0).tableArray.at(0).dataArray.at(0).tabledataArray.at(0).trArray.size() !=
                std::size_t(rowCount))
            state.SkipWithError("the table was not read");
        benchmark::DoNotOptimize(table);
    }
    state.SetBytesProcessed(state.iterations() * votable().size());
}
BENCHMARK(BM_VOTableRead)->Unit(benchmark::kMillisecond);

void BM_VOTableBaselineTokens(benchmark::State& state) {
    for (auto _ : state) {
        QXmlStreamReader xml(votable());
        qsizetype characters = 0;
        while (!xml.atEnd())
            if (xml.readNext() == QXmlStreamReader::Characters)
                characters += xml.text().size();
        benchmark::DoNotOptimize(characters);
    }
    state.SetBytesProcessed(state.iterations() * votable().size());
}
BENCHMARK(BM_VOTableBaselineTokens)->Unit(benchmark::kMillisecond);

struct CountingDelegate final : nl::archive::IPACTableParserDelegate {
    std::size_t rows = 0;
    void foundKeyword(nl::archive::IPACTableParser&, const std::shared_ptr<nl::VariantProperty>&) override {}
    void foundComment(nl::archive::IPACTableParser&, const QString&) override {}
    void foundRow(nl::archive::IPACTableParser&, std::size_t,
                  const std::vector<std::shared_ptr<nl::VariantProperty>>& properties) override {
        rows += !properties.empty();
    }
};

void BM_IPACParse(benchmark::State& state) {
    for (auto _ : state) {
        nl::archive::IPACTableParser parser(ipac());
        CountingDelegate delegate;
        parser.setDelegate(&delegate);
        if (!parser.parse() || delegate.rows != std::size_t(rowCount))
            state.SkipWithError("the table was not read");
    }
    state.SetBytesProcessed(state.iterations() * ipac().size());
}
BENCHMARK(BM_IPACParse)->Unit(benchmark::kMillisecond);

// The same table taken as typed cells (the way the archives' row readers take it): no property
// objects.
struct CountingCellReader final : nl::archive::IPACCellReader {
    std::size_t rows = 0;
    void foundColumns(const std::vector<QString>&) override {}
    void foundCells(std::span<const nl::archive::IPACCell> cells) override { rows += !cells.empty(); }
};

void BM_IPACCells(benchmark::State& state) {
    for (auto _ : state) {
        nl::archive::IPACTableParser parser(ipac());
        CountingCellReader reader;
        parser.setCellReader(&reader);
        if (!parser.parse() || reader.rows != std::size_t(rowCount))
            state.SkipWithError("the table was not read");
    }
    state.SetBytesProcessed(state.iterations() * ipac().size());
}
BENCHMARK(BM_IPACCells)->Unit(benchmark::kMillisecond);

void BM_IPACBaselineLineSplit(benchmark::State& state) {
    for (auto _ : state) {
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(ipac());
        qsizetype cells = 0;
        for (QStringView line : QStringView(text).split(u'\n', Qt::SkipEmptyParts)) {
            if (line.front() == u'\\' || line.front() == u'|')
                continue;
            for (QStringView cell : line.split(u' ', Qt::SkipEmptyParts))
                cells += cell.size();
        }
        benchmark::DoNotOptimize(cells);
    }
    state.SetBytesProcessed(state.iterations() * ipac().size());
}
BENCHMARK(BM_IPACBaselineLineSplit)->Unit(benchmark::kMillisecond);

void BM_ZTFRows(benchmark::State& state) {
    const std::optional<QUrl> base = QUrl(QStringLiteral("https://archive.example.org"));
    for (auto _ : state) {
        auto rows = nl::archive::ZTFTableParser::rowsFromData(ipac(), base);
        if (!rows || rows->size() != std::size_t(rowCount) || !rows->front().url)
            state.SkipWithError("the rows were not made");
        benchmark::DoNotOptimize(rows);
    }
    state.SetBytesProcessed(state.iterations() * ipac().size());
}
BENCHMARK(BM_ZTFRows)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return nl::bench::runBenchmarks(argc, argv);
}
