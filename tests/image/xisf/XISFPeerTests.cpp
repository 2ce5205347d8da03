// XISF files checked against an independent XISF reader and writer, a Python program run on its
// own (../shared/peers/xisf-python): what we write reads there, and what it writes reads here.
// That program reads and writes no sub-blocks, so every image here is far below the 32 MiB of one
// sub-block. The tests skip when Debian's Python lacks numpy, lz4 or zstandard, or the program is
// not there.

#include "foundation/math/NLFVector.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/ImageTestSupport.h"
#include "image/engine/NLIImageMetadata.h"
#include "image/kxif/BlockFileTestSupport.h"
#include "image/xisf/XISFReaderEngine.h"
#include "image/xisf/XISFWriterEngine.h"
#include "platform/DeveloperLog.h"
#include "support/PythonPeer.h"
#include "support/QtPrinters.h"
#include "support/TestPaths.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl {
namespace {

using test::fileUrl;

const QString peerFolder = NL_TEST_PATH(NL_SHARED_TESTDATA_DIR, "/../peers/xisf-python");

// Loads the peer's module; it reads its own version from installed package metadata, which a
// module run from a folder does not have.
const char* prelude = R"(
import sys, json, os
import importlib.metadata as metadata
_version = metadata.version
def _version_or_fallback(name):
    try:
        return _version(name)
    except metadata.PackageNotFoundError:
        if name == "xisf":
            return "0.9.6"
        raise
metadata.version = _version_or_fallback
sys.path.insert(0, sys.argv[1])
import numpy as np
from xisf import XISF
)";

// Reads every file named after the folder argument and prints one JSON line per file.
const char* readScript = R"(
for path in sys.argv[2:]:
    try:
        x = XISF(path)
        meta = x.get_images_metadata()[0]
        data = x.read_image(0, data_format="channels_first")
        props = {}
        for key, p in meta["XISFProperties"].items():
            v = p["value"]
            props[key] = v.tolist() if hasattr(v, "tolist") else v
        print(json.dumps({
            "file": os.path.basename(path),
            "dtype": str(data.dtype),
            "shape": list(data.shape),
            "samples": np.ascontiguousarray(data).astype("<f4").tobytes().hex(),
            "properties": props,
            "keywords": {k: v[0]["value"] for k, v in meta["FITSKeywords"].items()},
            "fileProperties": sorted(x.get_file_metadata().keys()),
        }))
    except Exception as e:
        print(json.dumps({"file": os.path.basename(path), "error": repr(e)}))
)";

// Writes one file per sample format, channel count and codec (with and without the shuffle) into
// the folder argument, each with its expected samples as 32-bit floats, channel after channel
// ("<name>.f32"), and prints "<name> <codec written>" per file.
const char* writeScript = R"(
out = sys.argv[2]
h, w = 23, 37
y, x = np.mgrid[0:h, 0:w]
for dtype in ["uint8", "uint16", "uint32", "float32", "float64"]:
    for channels in [1, 3]:
        planes = []
        for c in range(channels):
            if dtype.startswith("uint"):
                top = np.iinfo(dtype).max
                plane = ((x * 977 + y * 131 + c * 7919) % (min(top, 2**31) + 1)).astype(np.uint64)
                plane[0, 0] = top
                plane[0, 1] = 0
            else:
                plane = np.sin(x * 0.1 + c) * 1000.0 + y * 0.37 - c * 5.5
                plane[0, 0] = 1e-30
                plane[0, 1] = -2.5e-7
            planes.append(plane.astype(dtype))
        image = np.stack(planes, axis=2)
        for codec in [None, "zlib", "lz4", "lz4hc", "zstd"]:
            for shuffle in ([False] if codec is None else [False, True]):
                name = f"{dtype}_{channels}_{codec or 'none'}{'_sh' if shuffle else ''}"
                metadata = {
                    "FITSKeywords": {"OBJECT": [{"value": "'M 42'", "comment": "target"}]},
                    "XISFProperties": {
                        "Observation:Object:Name": {"id": "Observation:Object:Name", "type": "String",
                                                    "value": "M 42"},
                        "Instrument:ExposureTime": {"id": "Instrument:ExposureTime", "type": "Float32",
                                                    "value": 120.5},
                    },
                }
                _, used = XISF.write(os.path.join(out, name + ".xisf"), image, image_metadata=metadata,
                                     codec=codec, shuffle=shuffle)
                np.transpose(image, (2, 0, 1)).astype("<f4").tofile(os.path.join(out, name + ".f32"))
                print(name, used or "none")
)";

class XISFPeer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QFileInfo::exists(peerFolder + QStringLiteral("/xisf.py")))
            GTEST_SKIP() << "the XISF peer program is not in " << peerFolder.toStdString();
        python = test::pythonWithModules(
            {QStringLiteral("numpy"), QStringLiteral("lz4.block"), QStringLiteral("zstandard")});
        if (!python)
            GTEST_SKIP() << "Python with numpy, lz4 and zstandard is not installed";
        ASSERT_TRUE(dir.isValid());
    }
    test::PythonRun run(const char* script, const QStringList& args) const {
        return test::runPython(*python, QString::fromLatin1(prelude) + QString::fromLatin1(script),
                               QStringList{peerFolder} + args);
    }
    QString path(const QString& name) const { return dir.filePath(name); }

    std::optional<QString> python;
    QTemporaryDir dir;
};

QByteArray planarSamples(const MOImage& image) {
    QByteArray planes;
    for (const auto& channel : image.layers()[0]->channels())
        planes += test::sampleBytes(*channel->pixelBuffer());
    return planes;
}

// Every codec the peer reads (none, zlib and LZ4, with and without the shuffle), gray and RGB:
// the peer reads our samples bit for bit, and our properties and FITS keywords.
TEST_F(XISFPeer, ReadsWhatWeWrite) {
    const std::vector<float> weights = {0.25f, 0.5f, 0.25f};
    auto metadata = std::make_shared<NLIImageMetadata>();
    auto property = [](const char* name, std::shared_ptr<Variant> value) {
        return VariantProperty::propertyWithName(QString::fromLatin1(name), std::move(value));
    };
    metadata->properties() = {
        property("Observation:Object:Name", Variant::variantWithString(QStringLiteral("M 42 & <friends>"))),
        property("Observation:Center:RA", Variant::variantWithDouble(83.82208)),
        property("Instrument:Camera:Gain", Variant::variantWithInt32(139)),
        property("Observation:Time:Start",
                 Variant::variantWithDate(QDateTime(QDate(2021, 3, 4), QTime(5, 6, 7), Qt::UTC))),
        property("Flag", Variant::variantWithBool(true)),
        property("Weights", Variant::variantWithVector(NLFVector::vectorWithData(
                                QByteArray(reinterpret_cast<const char*>(weights.data()), 12), 3,
                                VariantTypeFloat32Vector))),
    };
    metadata->fitsKeywords() = {
        FITSKeyword(QStringLiteral("OBJECT"), QStringLiteral("'M 42'"), QStringLiteral("target"))};

    const struct {
        std::int64_t type;
        std::uint8_t itemSize;
    } codecs[] = {{0, 1}, {3, 1}, {4, 4}, {5, 1}, {6, 4}};
    QStringList files;
    std::map<QString, QByteArray> expected;
    for (const auto& codec : codecs)
        for (std::int64_t layerType : {1, 2}) {
            const QString name = QStringLiteral("ours_%1_%2.xisf").arg(codec.type).arg(layerType);
            auto image = test::testImage(layerType, 61, 47, std::uint32_t(codec.type + 10 * layerType));
            XISFWriterEngine writer;
            writer.setCompressor(Compressor::newCompressorWithType(codec.type, codec.itemSize));
            ASSERT_TRUE(writer.openURL(fileUrl(path(name))));
            ASSERT_TRUE(writer.writeImage(image, metadata));
            ASSERT_TRUE(writer.close());
            files << path(name);
            expected[name] = planarSamples(*image);
        }

    const auto result = run(readScript, files);
    ASSERT_TRUE(result.started);
    ASSERT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
    const QList<QByteArray> lines = result.output.trimmed().split('\n');
    ASSERT_EQ(lines.size(), files.size()) << result.output.toStdString();
    for (const QByteArray& line : lines) {
        const QJsonObject read = QJsonDocument::fromJson(line).object();
        const QString name = read[QStringLiteral("file")].toString();
        SCOPED_TRACE(name.toStdString());
        ASSERT_FALSE(read.contains(QStringLiteral("error"))) << line.toStdString();
        EXPECT_EQ(read[QStringLiteral("dtype")].toString(), QStringLiteral("float32"));
        const bool rgb = name.endsWith(QStringLiteral("_2.xisf"));
        EXPECT_EQ(read[QStringLiteral("shape")].toArray(), (QJsonArray{rgb ? 3 : 1, 47, 61}));
        EXPECT_TRUE(QByteArray::fromHex(read[QStringLiteral("samples")].toString().toLatin1()) ==
                    expected[name])
            << "the samples differ";
        const QJsonObject properties = read[QStringLiteral("properties")].toObject();
        EXPECT_EQ(properties[QStringLiteral("Observation:Object:Name")].toString(),
                  QStringLiteral("M 42 & <friends>"));
        EXPECT_EQ(properties[QStringLiteral("Observation:Center:RA")].toDouble(), 83.82208);
        EXPECT_EQ(properties[QStringLiteral("Instrument:Camera:Gain")].toInt(), 139);
        EXPECT_EQ(properties[QStringLiteral("Observation:Time:Start")].toString(),
                  QStringLiteral("2021-03-04T05:06:07Z"));
        EXPECT_EQ(properties[QStringLiteral("Flag")].toBool(), true);
        EXPECT_EQ(properties[QStringLiteral("Weights")].toArray(), (QJsonArray{0.25, 0.5, 0.25}));
        EXPECT_EQ(read[QStringLiteral("keywords")].toObject()[QStringLiteral("OBJECT")].toString(),
                  QStringLiteral("M 42"));
        EXPECT_TRUE(read[QStringLiteral("fileProperties")].toArray().contains(
            QStringLiteral("XISF:CreatorApplication")));
    }
}

// Every sample format the peer writes (UInt8, UInt16, UInt32, Float32, Float64), gray and RGB,
// uncompressed or with zlib, LZ4 or LZ4HC, with and without the shuffle: we read its samples as
// floats bit for bit, and its properties and FITS keywords. Its zstd files are refused as using a
// codec that is not supported, not as damaged.
TEST_F(XISFPeer, WeReadWhatItWrites) {
    const auto result = run(writeScript, {dir.path()});
    ASSERT_TRUE(result.started);
    ASSERT_EQ(result.exitCode, 0) << result.errorOutput.toStdString();
    const QList<QByteArray> lines = result.output.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 5 * 2 * 9) << result.output.toStdString();
    int compressed = 0;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        ASSERT_EQ(fields.size(), 2);
        const QString name = QString::fromLatin1(fields[0]);
        const QString codec = QString::fromLatin1(fields[1]);
        SCOPED_TRACE((name + u' ' + codec).toStdString());
        devlog::ScopedCapture capture;
        XISFReaderEngine reader;
        const auto opened = reader.openURL(fileUrl(path(name + QStringLiteral(".xisf"))));
        ASSERT_TRUE(opened) << opened.error().debugDescription().toStdString();
        const auto record = reader.xisfImageMetadataAtIndex(0);
        ASSERT_TRUE(record);
        const auto image = reader.readImageAtIndex(0);
        if (codec.startsWith(QStringLiteral("zstd"))) {
            ASSERT_FALSE(image.has_value());
            EXPECT_TRUE(
                image.error().localizedDescription().contains(QStringLiteral("which is not supported")))
                << image.error().localizedDescription().toStdString();
            EXPECT_FALSE(image.error().localizedDescription().contains(QStringLiteral("damaged")));
            continue;
        }
        if (codec != QLatin1String("none"))
            ++compressed;
        ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
        EXPECT_EQ((*image)->canvasWidth(), 37u);
        EXPECT_EQ((*image)->canvasHeight(), 23u);
        EXPECT_TRUE(planarSamples(**image) == test::readAll(path(name + QStringLiteral(".f32"))))
            << "the samples differ";
        QMap<QString, QString> properties;
        for (const auto& property : record->properties())
            properties[property->name()] = property->variant()->stringValue();
        EXPECT_EQ(properties.value(QStringLiteral("Observation:Object:Name")), QStringLiteral("M 42"));
        EXPECT_EQ(properties.value(QStringLiteral("Instrument:ExposureTime")), QStringLiteral("120.5"));
        ASSERT_EQ(record->fitsKeywords().size(), 1);
        EXPECT_EQ(record->fitsKeywords()[0].name(), QStringLiteral("OBJECT"));
        EXPECT_EQ(record->fitsKeywords()[0].comment(), QStringLiteral("target"));
    }
    // The peer keeps compression only where it shrinks the data; most of these do.
    EXPECT_GT(compressed, 40);
}

} // namespace
} // namespace nl
