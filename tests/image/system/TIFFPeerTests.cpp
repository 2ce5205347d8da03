// TIFF files written by an independent program (tifffile and numpy; PIL for one) read with the
// values they hold: floating-point samples of 16, 32 and 64 bits, as other astronomy programs
// export them, in strips or tiles, interleaved or in planes, compressed or not, in either byte
// order; unsigned 16-bit samples (Qt's decoder) and signed or 32-bit integers; and a colour model
// not read is refused with a reason that says which.

#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "image/system/SystemReaderEngine.h"
#include "image/system/SystemReaderImageMetadata.h"
#include "platform/DeveloperLog.h"
#include "support/PythonPeer.h"

#include <cstring>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Writes each case's TIFF and, beside it, its samples as little-endian 32-bit floats, plane by
// plane (the values a reader must give).
constexpr const char* tiffPeerScript = R"(
import sys, os
import numpy as np, tifffile
out = sys.argv[1]
rng = np.random.default_rng(7)

def save(name, data, rgb=False, **kw):
    planes = np.transpose(data, (2, 0, 1)) if rgb else data
    # In planes, tifffile takes the samples first.
    stored = planes if kw.get("planarconfig") == "separate" else data
    tifffile.imwrite(os.path.join(out, name + ".tif"), stored, photometric="rgb" if rgb else "minisblack", **kw)
    np.ascontiguousarray(planes).astype("<f4").tofile(os.path.join(out, name + ".f32"))

gray = rng.uniform(-0.25, 1.75, (37, 29)).astype("<f4")
rgb = rng.uniform(0, 1, (23, 41, 3)).astype("<f4")
save("float32-gray", gray)
save("float32-gray-bigendian", gray.astype(">f4"), byteorder=">")
save("float32-gray-tiled", rng.uniform(0, 1, (40, 35)).astype("<f4"), tile=(16, 16))
save("float32-rgb-zlib", rgb, rgb=True, compression="zlib", rowsperstrip=5)
save("float32-rgb-planes", rgb, rgb=True, planarconfig="separate")
save("float64-gray", rng.uniform(-3, 3, (9, 11)))
save("float16-rgb", rgb.astype("<f2"), rgb=True)
save("uint16-gray", rng.integers(0, 65536, (13, 17)).astype("<u2"), compression="zlib", predictor=True)
save("uint16-rgb", rng.integers(0, 65536, (13, 17, 3)).astype("<u2"), rgb=True)
save("int16-gray", rng.integers(-32768, 32768, (13, 17)).astype("<i2"))
save("uint32-gray", rng.integers(0, 1 << 24, (13, 17)).astype("<u4"))
tifffile.imwrite(os.path.join(out, "float32-miniswhite.tif"), gray, photometric="miniswhite")
from PIL import Image
pil = rng.uniform(0, 1, (6, 5)).astype("<f4")
Image.fromarray(pil, mode="F").save(os.path.join(out, "pil-float32.tif"))
pil.tofile(os.path.join(out, "pil-float32.f32"))
)";

std::vector<float> peerSamples(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    std::vector<float> values(std::size_t(bytes.size()) / sizeof(float));
    std::memcpy(values.data(), bytes.constData(), values.size() * sizeof(float));
    return values;
}

std::vector<float> decodedSamples(const MOImage& image) {
    std::vector<float> values;
    for (const auto& channel : image.layers().front()->channels()) {
        const auto buffer = channel->pixelBuffer();
        PixelBuffer::ReadLock lock(*buffer);
        for (std::uint64_t y = 0; y < buffer->height(); ++y)
            for (std::uint64_t x = 0; x < buffer->width(); ++x)
                values.push_back(*buffer->data(std::int64_t(x), std::int64_t(y)));
    }
    return values;
}

class TIFFPeer : public ::testing::Test {
protected:
    void SetUp() override {
        const auto python = test::pythonWithModules(
            {QStringLiteral("numpy"), QStringLiteral("tifffile"), QStringLiteral("PIL")});
        if (!python)
            GTEST_SKIP() << "Python with numpy, tifffile and PIL is not installed";
        ASSERT_TRUE(dir.isValid());
        const auto run = test::runPython(*python, QString::fromLatin1(tiffPeerScript), {dir.path()});
        ASSERT_TRUE(run.started && run.exitCode == 0) << run.errorOutput.toStdString();
    }
    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

TEST_F(TIFFPeer, ReadsTheValuesTheFileHolds) {
    const struct Case {
        const char* name;
        std::size_t planes;
        std::uint64_t width, height;
        float white;
    } cases[] = {
        {"float32-gray", 1, 29, 37, 1},
        {"float32-gray-bigendian", 1, 29, 37, 1},
        {"float32-gray-tiled", 1, 35, 40, 1},
        {"float32-rgb-zlib", 3, 41, 23, 1},
        {"float32-rgb-planes", 3, 41, 23, 1},
        {"float64-gray", 1, 11, 9, 1},
        {"float16-rgb", 3, 41, 23, 1},
        {"uint16-gray", 1, 17, 13, 65535},
        {"uint16-rgb", 3, 17, 13, 65535},
        {"int16-gray", 1, 17, 13, 65535},
        {"uint32-gray", 1, 17, 13, 4294967295.0f},
        {"pil-float32", 1, 5, 6, 1},
    };
    devlog::ScopedCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        SystemReaderEngine reader;
        const auto opened = reader.openURL(QUrl::fromLocalFile(path(name + ".tif")));
        ASSERT_TRUE(opened) << opened.error().debugDescription().toStdString();
        const auto record =
            std::dynamic_pointer_cast<SystemReaderImageMetadata>(reader.imageMetadataAtIndex(0));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->white(), c.white);
        const auto image = reader.readImageAtIndex(0);
        ASSERT_TRUE(image) << image.error().debugDescription().toStdString();
        EXPECT_EQ((*image)->canvasSize(), (Size{double(c.width), double(c.height)}));
        EXPECT_EQ((*image)->layers().front()->channels().size(), c.planes);
        const std::vector<float> expected = peerSamples(path(name + ".f32"));
        ASSERT_EQ(expected.size(), c.planes * c.width * c.height);
        EXPECT_EQ(decodedSamples(**image), expected);
    }
    EXPECT_TRUE(capture.messages().isEmpty()) << capture.messages().join(u'\n').toStdString();
}

// A floating-point picture in a colour model that is not read opens (its size is known) but is
// refused with a reason naming the model and the samples, and libtiff prints nothing.
TEST_F(TIFFPeer, AColourModelNotReadIsNamed) {
    SystemReaderEngine reader;
    ASSERT_TRUE(reader.openURL(QUrl::fromLocalFile(path(QStringLiteral("float32-miniswhite.tif")))));
    const auto image = reader.readImageAtIndex(0);
    ASSERT_FALSE(image);
    EXPECT_TRUE(image.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
    const QString reason = image.error().localizedRecoverySuggestion();
    EXPECT_TRUE(reason.contains(QStringLiteral("photometric interpretation 0"))) << reason.toStdString();
    EXPECT_TRUE(reason.contains(QStringLiteral("32-bit floating-point"))) << reason.toStdString();
}

} // namespace
} // namespace nl
