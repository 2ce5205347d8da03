// Binary property lists: what we write reads back, reads in Python's plistlib and plistutil, what
// they write reads here, and damaged files are refused without reading outside the data.

#include "platform/PropertyList.h"

#include "support/PythonPeer.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

namespace pl = nl::PropertyList;

QVariant sampleTree() {
    QVariantList perLayer{QVariantList{1.5, 2.5}, QVariantList{qint64(-3), 4.0}};
    return QVariantMap{
        {"Calibrate.enable", true},
        {"Debayer.enable", false},
        {"Debayer.pattern", qint64(2)},
        {"Rotate.angle", -30.0},
        {"Small", qint64(200)},
        {"Medium", qint64(70000)},
        {"Large", qint64(5'000'000'000)},
        {"Negative", qint64(-7)},
        {"Huge", QVariant(quint64(18'000'000'000'000'000'000ull))},
        {"Crop.size", "{640, 480}"},
        {"Layer.name.L0", QString::fromUtf8("Ha · 656 nm — “core”")},
        {"Pick.centroids.L0", perLayer},
        {"Blob", QByteArray("\x00\x01\xff", 3)},
        {"When", QDateTime(QDate(2026, 12, 13), QTime(5, 30, 15), Qt::UTC)},
        {"Empty", QVariantMap{}},
        {"LongText", QString(300, QLatin1Char('x'))},
        {"Many", QVariantList(40, QVariant(qint64(1)))},
    };
}

TEST(BinaryPropertyList, WritesAndReadsBackEveryKindOfValue) {
    const QByteArray bytes = pl::writeBinary(sampleTree());
    ASSERT_TRUE(bytes.startsWith("bplist00"));
    auto back = pl::readBinary(bytes);
    ASSERT_TRUE(back) << back.error().debugDescription().toStdString();
    EXPECT_TRUE(pl::strictlyEqual(*back, *pl::normalized(sampleTree())));
    // Repeated strings and numbers are stored once: 40 ones cost one object.
    EXPECT_LT(bytes.size(), pl::writeXML(sampleTree()).size() / 2);

    QTemporaryDir dir;
    const QString path = dir.filePath("options.plist");
    ASSERT_TRUE(pl::writeFile(sampleTree(), path, pl::Format::Binary));
    auto file = pl::readFile(path);
    ASSERT_TRUE(file);
    EXPECT_TRUE(pl::strictlyEqual(*file, *back));
    // The XML form of the same tree reads through the same call.
    ASSERT_TRUE(pl::writeFile(*back, path));
    EXPECT_TRUE(pl::readFile(path).has_value());
}

// Random trees of every kind round-trip exactly.
TEST(BinaryPropertyList, RandomTreesRoundTrip) {
    QRandomGenerator random(20261213);
    std::function<QVariant(int)> make = [&](int depth) -> QVariant {
        switch (random.bounded(depth > 3 ? 6 : 8)) {
        case 0: return bool(random.bounded(2));
        case 1: return qint64(random.generate64()) >> random.bounded(64);
        case 2: return random.generateDouble() * 1e6 - 5e5;
        case 3: {
            QString s;
            for (int i = int(random.bounded(20)); i > 0; --i)
                s += QChar(char16_t(random.bounded(2) ? random.bounded(32, 127) : random.bounded(0x100, 0xD7FF)));
            return s;
        }
        case 4: return QByteArray(int(random.bounded(40)), char(random.bounded(256)));
        case 5: return QDateTime::fromSecsSinceEpoch(qint64(random.bounded(4'000'000'000u)), Qt::UTC);
        case 6: {
            QVariantList list;
            for (int i = int(random.bounded(20)); i > 0; --i)
                list << make(depth + 1);
            return list;
        }
        default: {
            QVariantMap map;
            for (int i = int(random.bounded(20)); i > 0; --i)
                map.insert(QString::number(random.bounded(100)), make(depth + 1));
            return map;
        }
        }
    };
    for (int round = 0; round < 200; ++round) {
        const QVariant tree = make(0);
        const QByteArray bytes = pl::writeBinary(tree);
        ASSERT_FALSE(bytes.isEmpty());
        auto back = pl::readBinary(bytes);
        ASSERT_TRUE(back) << back.error().debugDescription().toStdString();
        ASSERT_TRUE(pl::strictlyEqual(*back, *pl::normalized(tree))) << "round " << round;
        ASSERT_EQ(pl::writeBinary(*back), bytes);
    }
}

// Builds a binary property list by hand: objects as given, one-byte offsets and references.
QByteArray handMade(const std::vector<QByteArray>& objects, int top = 0, int offsetSize = 1, int refSize = 1,
                    qint64 countOverride = -1) {
    QByteArray out("bplist00");
    std::vector<int> offsets;
    for (const QByteArray& o : objects) {
        offsets.push_back(int(out.size()));
        out += o;
    }
    const int table = int(out.size());
    for (int offset : offsets)
        out.append(char(offset));
    QByteArray trailer(32, '\0');
    trailer[6] = char(offsetSize);
    trailer[7] = char(refSize);
    const qint64 count = countOverride >= 0 ? countOverride : qint64(objects.size());
    for (int i = 0; i < 8; ++i) {
        trailer[8 + i] = char((quint64(count) >> (8 * (7 - i))) & 0xFF);
        trailer[16 + i] = char((quint64(top) >> (8 * (7 - i))) & 0xFF);
        trailer[24 + i] = char((quint64(table) >> (8 * (7 - i))) & 0xFF);
    }
    return out + trailer;
}

TEST(BinaryPropertyList, RefusesDamagedAndHostileFiles) {
    struct Case {
        const char* name;
        QByteArray data;
    };
    QByteArray deep;
    {
        // 600 arrays, each holding the next.
        std::vector<QByteArray> objects;
        for (int i = 0; i < 600; ++i)
            objects.push_back(i < 599 ? QByteArray("\xA1") + char(0) : QByteArray("\x08"));
        // references need two bytes
        QByteArray out("bplist00");
        std::vector<int> offsets;
        for (int i = 0; i < 600; ++i) {
            offsets.push_back(int(out.size()));
            if (i < 599) {
                out.append('\xA1');
                out.append(char((i + 1) >> 8));
                out.append(char((i + 1) & 0xFF));
            } else {
                out.append('\x08');
            }
        }
        const int table = int(out.size());
        for (int offset : offsets) {
            out.append(char(offset >> 8));
            out.append(char(offset & 0xFF));
        }
        QByteArray trailer(32, '\0');
        trailer[6] = 2;
        trailer[7] = 2;
        trailer[14] = char(600 >> 8);
        trailer[15] = char(600 & 0xFF);
        trailer[30] = char(table >> 8);
        trailer[31] = char(table & 0xFF);
        deep = out + trailer;
    }
    const Case cases[] = {
        {"empty", QByteArray()},
        {"no signature", QByteArray(64, 'x')},
        {"truncated", pl::writeBinary(sampleTree()).left(100)},
        {"offset size 0", handMade({"\x08"}, 0, 0)},
        {"reference size 9", handMade({"\x08"}, 0, 1, 9)},
        {"top beyond count", handMade({"\x08"}, 3)},
        {"count larger than the table", handMade({"\x08"}, 0, 1, 1, 1000)},
        {"count near 2^64", handMade({"\x08"}, 0, 1, 1, std::numeric_limits<qint64>::max())},
        {"reference out of range", handMade({QByteArray("\xA1\x05", 2), "\x08"})},
        {"array containing itself", handMade({QByteArray("\xA1\x00", 2)})},
        {"two arrays containing each other", handMade({QByteArray("\xA1\x01", 2), QByteArray("\xA1\x00", 2)})},
        {"string longer than the data", handMade({"\x5F\x10\xF0" "abc"})},
        {"unicode string longer than the data", handMade({"\x6F\x11\x7F\xFF" "ab"})},
        {"array count past the data", handMade({"\xAF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF"})},
        {"integer of 32 bytes", handMade({QByteArray("\x15") + QByteArray(32, '\1')})},
        {"real of 2 bytes", handMade({"\x21\x00\x00"})},
        {"null", handMade({QByteArray(1, '\0')})},
        {"archiver uid", handMade({"\x80\x01"})},
        {"set", handMade({"\xC1\x00", "\x08"})},
        {"dictionary with a number key", handMade({QByteArray("\xD1\x01\x02", 3), QByteArray("\x10\x05"), "\x09"})},
        {"date in the year 20000", handMade({QByteArray("\x33\x43\x00\x00\x00\x00\x00\x00\x00", 9)})},
        {"nested 600 deep", deep},
    };
    for (const Case& c : cases) {
        auto value = pl::readBinary(c.data);
        ASSERT_FALSE(value) << c.name;
        EXPECT_EQ(value.error().code(), Error::fileReadCorruptFile) << c.name;
    }
}

// Many references to one object decode it once: 64 levels of two references each would be 2^64
// visits if each reference were followed anew.
TEST(BinaryPropertyList, SharedObjectsAreDecodedOnce) {
    std::vector<QByteArray> objects;
    for (int i = 0; i < 64; ++i)
        objects.push_back(QByteArray("\xA2") + char(i + 1) + char(i + 1));
    objects.push_back("\x09");
    QElapsedTimer clock;
    clock.start();
    auto value = pl::readBinary(handMade(objects));
    ASSERT_TRUE(value);
    QVariant v = *value;
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(v.toList().size(), 2);
        v = v.toList().first();
    }
    EXPECT_EQ(v, QVariant(true));
}

const char* peerScript = R"(
import plistlib, sys, datetime
def describe(v):
    if isinstance(v, bool): return ['bool', v]
    if isinstance(v, int): return ['int', str(v)]
    if isinstance(v, float): return ['real', repr(v)]
    if isinstance(v, str): return ['str', v]
    if isinstance(v, bytes): return ['data', v.hex()]
    if isinstance(v, datetime.datetime): return ['date', v.strftime('%Y-%m-%dT%H:%M:%S')]
    if isinstance(v, list): return ['array', [describe(x) for x in v]]
    if isinstance(v, dict): return ['dict', [[k, describe(v[k])] for k in sorted(v)]]
    raise TypeError(type(v))
mode = sys.argv[1]
if mode == 'read':
    with open(sys.argv[2], 'rb') as f:
        print(repr(describe(plistlib.load(f, fmt=plistlib.FMT_BINARY))))
else:
    tree = {'int': 7, 'neg': -123456789012, 'big': 2**63 + 5, 'real': 0.1, 'flag': True,
            'text': 'Ha \u2014 \u201ccore\u201d', 'data': b'\x00\xff', 'nested': [[1, 2.5], [3, [4]]],
            'when': datetime.datetime(2026, 12, 13, 5, 30, 15), 'empty': {}, 'many': list(range(300))}
    with open(sys.argv[2], 'wb') as f:
        plistlib.dump(tree, f, fmt=plistlib.FMT_BINARY)
)";

// Python's plistlib reads what we write to the same tree, types kept, and writes what we read.
TEST(BinaryPropertyListPeer, PlistlibReadsOursAndWeReadItsFiles) {
    const auto python = test::pythonWithModules({"plistlib"});
    if (!python)
        GTEST_SKIP() << "no python3 with plistlib";
    QTemporaryDir dir;
    const QString ours = dir.filePath("ours.plist");
    const QVariantMap tree{{"int", qint64(7)},
                           {"neg", qint64(-123456789012)},
                           {"big", QVariant(quint64(9223372036854775813ull))},
                           {"real", 0.1},
                           {"flag", true},
                           {"text", QString::fromUtf8("Ha — “core”")},
                           {"data", QByteArray("\x00\xff", 2)},
                           {"nested", QVariantList{QVariantList{qint64(1), 2.5}, QVariantList{qint64(3), QVariantList{qint64(4)}}}},
                           {"when", QDateTime(QDate(2026, 12, 13), QTime(5, 30, 15), Qt::UTC)},
                           {"empty", QVariantMap{}}};
    ASSERT_TRUE(pl::writeFile(tree, ours, pl::Format::Binary));
    const auto read = test::runPython(*python, peerScript, {"read", ours});
    ASSERT_TRUE(read.started && read.exitCode == 0) << read.errorOutput.toStdString();
    EXPECT_EQ(read.output.trimmed().toStdString(),
              "['dict', [['big', ['int', '9223372036854775813']], ['data', ['data', '00ff']], "
              "['empty', ['dict', []]], ['flag', ['bool', True]], ['int', ['int', '7']], "
              "['neg', ['int', '-123456789012']], ['nested', ['array', [['array', [['int', '1'], "
              "['real', '2.5']]], ['array', [['int', '3'], ['array', [['int', '4']]]]]]]], "
              "['real', ['real', '0.1']], ['text', ['str', 'Ha — “core”']], "
              "['when', ['date', '2026-12-13T05:30:15']]]]");

    const QString theirs = dir.filePath("theirs.plist");
    const auto write = test::runPython(*python, peerScript, {"write", theirs});
    ASSERT_TRUE(write.started && write.exitCode == 0) << write.errorOutput.toStdString();
    auto value = pl::readFile(theirs);
    ASSERT_TRUE(value) << value.error().debugDescription().toStdString();
    const QVariantMap map = value->toMap();
    EXPECT_EQ(map.value("int").typeId(), QMetaType::LongLong);
    EXPECT_EQ(map.value("neg").toLongLong(), -123456789012);
    EXPECT_EQ(map.value("big").toULongLong(), 9223372036854775813ull);
    EXPECT_EQ(map.value("real").typeId(), QMetaType::Double);
    EXPECT_EQ(map.value("flag").typeId(), QMetaType::Bool);
    EXPECT_EQ(map.value("text").toString(), QString::fromUtf8("Ha — “core”"));
    EXPECT_EQ(map.value("data").toByteArray(), QByteArray("\x00\xff", 2));
    EXPECT_EQ(map.value("nested").toList().at(1).toList().at(1).toList().at(0).toLongLong(), 4);
    EXPECT_EQ(map.value("when").toDateTime(), QDateTime(QDate(2026, 12, 13), QTime(5, 30, 15), Qt::UTC));
    EXPECT_EQ(map.value("many").toList().size(), 300);
    EXPECT_EQ(map.value("many").toList().at(299).toLongLong(), 299);
}

// plistutil turns our binary files into XML with equal values, and its binary files read here.
TEST(BinaryPropertyListPeer, PlistutilConvertsBothWays) {
    const QString plistutil = QStandardPaths::findExecutable(QStringLiteral("plistutil"));
    if (plistutil.isEmpty())
        GTEST_SKIP() << "plistutil is not installed";
    QTemporaryDir dir;
    const QString binary = dir.filePath("ours.plist"), xml = dir.filePath("ours.xml"), back = dir.filePath("back.plist");
    QVariantMap tree = sampleTree().toMap();
    tree.remove("Huge"); // 128-bit integers are beyond plistutil's reader
    ASSERT_TRUE(pl::writeFile(tree, binary, pl::Format::Binary));
    ASSERT_EQ(QProcess::execute(plistutil, {"-i", binary, "-o", xml, "-f", "xml"}), 0);
    ASSERT_EQ(QProcess::execute(plistutil, {"-i", xml, "-o", back, "-f", "bin"}), 0);
    for (const QString& path : {xml, back}) {
        auto value = pl::readFile(path);
        ASSERT_TRUE(value) << path.toStdString() << ": " << value.error().debugDescription().toStdString();
        EXPECT_TRUE(pl::strictlyEqual(*value, *pl::normalized(tree))) << path.toStdString();
    }
}

} // namespace
} // namespace nl
