#include "export/ExportDriver.h"
#include "image/ImageTestSupport.h"
#include "image/MOImage.h"
#include "model/MOAlbum.h"
#include "model/MOVersion.h"
#include "model/support/LibraryBuilder.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

class ExportDriverTests : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        m_document = test::TestLibraryDocument::make(m_dir.filePath("library"));
        ASSERT_TRUE(m_document);
        m_out = m_dir.filePath("out");
        QDir().mkpath(m_out);
    }
    ExportSettings settings(QStringList file, QStringList folder = {}) {
        ExportSettings s;
        s.destination = m_out;
        s.format.format = ExportFormat::Png;
        s.fileName.elements = std::move(file);
        s.fileName.makeLowerCase = false;
        s.folderName.elements = std::move(folder);
        s.folderName.makeLowerCase = false;
        return s;
    }
    QStringList relativePaths(const std::vector<ExportTarget>& targets) const {
        QStringList paths;
        for (const auto& t : targets)
            paths << QDir(m_out).relativeFilePath(t.path);
        return paths;
    }
    static std::shared_ptr<MOImage> ramp(std::uint64_t w, std::uint64_t h) {
        std::vector<float> values(w * h);
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = float(i % w) / float(w);
        return MOImage::initGrayImage(test::bufferWith(w, h, values));
    }
    QTemporaryDir m_dir;
    QString m_out;
    std::shared_ptr<test::TestLibraryDocument> m_document;
    test::ScopedStatisticsClass m_stats{test::ReferenceStatistics::factory()};
};

TEST_F(ExportDriverTests, NamesCountFromTheStartAndNeverCollide) {
    test::LibraryBuilder build(m_document->context());
    auto top = build.album("Deep Sky");
    auto album = build.album("M 31", 1, top);
    std::vector<std::shared_ptr<MOVersion>> versions;
    for (const char* name : {"A", "A", "../../x"}) {
        versions.push_back(build.loose(album));
        versions.back()->setName(name);
        versions.back()->setObjectName(name);
    }
    ExportSettings s = settings({"name:", "-", "counter:"});
    s.fileName.counterStart = 5;
    s.fileName.counterDigits = 3;
    EXPECT_EQ(relativePaths(planExport(versions, s)),
              (QStringList{"A-005.png", "A-006.png", ".._.._x-007.png"}));

    // Files already there and names given earlier in the same export get " 2", " 3".
    QFile existing(QDir(m_out).filePath("A.png"));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    s = settings({"name:"}, {"path:"});
    EXPECT_EQ(relativePaths(planExport(versions, s)),
              (QStringList{"Deep Sky/M 31/A.png", "Deep Sky/M 31/A 2.png", "Deep Sky/M 31/.._.._x.png"}));
    s = settings({"name:"});
    EXPECT_EQ(relativePaths(planExport(versions, s)), (QStringList{"A 2.png", "A 3.png", ".._.._x.png"}));
    // An object name cannot climb out of the destination.
    s = settings({"object:"}, {"object:"});
    for (const auto& target : planExport(versions, s))
        EXPECT_TRUE(target.path.startsWith(m_out + u'/')) << target.path.toStdString();
}

TEST_F(ExportDriverTests, SizeRulesScaleTheRenderedImage) {
    ExportFormat f;
    EXPECT_EQ(exportSize(f, {2000, 1000}), QSize(2000, 1000));
    f.relativeSizeType = ExportFormat::FitWithin;
    f.fitWithinWidth = 1024;
    f.fitWithinHeight = 768;
    EXPECT_EQ(exportSize(f, {2048, 1000}), QSize(1024, 500));
    EXPECT_EQ(exportSize(f, {1000, 1536}), QSize(500, 768));
    EXPECT_EQ(exportSize(f, {100, 50}), QSize(1024, 512)) << "smaller images are enlarged to fit";
    f.relativeSizeType = ExportFormat::PercentSize;
    f.relativeSize = 50;
    EXPECT_EQ(exportSize(f, {101, 40}), QSize(51, 20));
    f.relativeSize = 0.01;
    EXPECT_EQ(exportSize(f, {100, 40}), QSize(1, 1));
}

// Each code writes its file type: the FITS sample format in the header, the image formats read
// back by Qt's readers.
TEST_F(ExportDriverTests, EachCodeWritesItsFileType) {
    const auto image = ramp(40, 20);
    auto written = [&](qint64 code, const QString& name, auto&& adjust) {
        ExportFormat f;
        f.format = code;
        adjust(f);
        const QString path = QDir(m_out).filePath(name + u'.' + f.extension());
        const auto result = writeExportImage(*image, f, path);
        EXPECT_TRUE(result) << name.toStdString() << ": "
                            << (result ? "" : result.error().localizedDescription().toStdString());
        return path;
    };
    auto none = [](ExportFormat&) {};
    auto header = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.read(2880)) : QString();
    };
    auto bitpix = [&](const QString& path) {
        const QString text = header(path);
        const qsizetype at = text.indexOf("BITPIX  =");
        return at < 0 ? QString() : text.mid(at + 9, 21).trimmed();
    };
    EXPECT_EQ(bitpix(written(ExportFormat::Fits32, "f32", none)), "-32");
    EXPECT_EQ(bitpix(written(ExportFormat::Fits16, "f16", none)), "16");
    EXPECT_TRUE(QFile::exists(written(ExportFormat::Sbig, "sbig", none)));

    QImageReader png(written(ExportFormat::Png, "png", [](ExportFormat& f) {
        f.relativeSizeType = ExportFormat::PercentSize;
        f.relativeSize = 50;
    }));
    EXPECT_EQ(png.format(), "png");
    EXPECT_EQ(png.size(), QSize(20, 10));
    const QString low = written(ExportFormat::Jpeg, "low", [](ExportFormat& f) { f.quality = 0.1; });
    const QString high = written(ExportFormat::Jpeg, "high", [](ExportFormat& f) { f.quality = 1.0; });
    EXPECT_EQ(QImageReader(high).format(), "jpeg");
    EXPECT_LT(QFileInfo(low).size(), QFileInfo(high).size());
    QImageReader tiff8(written(ExportFormat::Tiff8, "t8", none));
    QImageReader tiff16(written(ExportFormat::Tiff16, "t16", none));
    EXPECT_EQ(tiff8.format(), "tiff");
    EXPECT_LT(QFileInfo(tiff8.fileName()).size(), QFileInfo(tiff16.fileName()).size());
    EXPECT_EQ(QDir(m_out).entryList(QDir::Files | QDir::Hidden).filter(QRegularExpression("^\\.")),
              QStringList())
        << "no temporary file is left";
}

TEST_F(ExportDriverTests, ManagedMastersAreCopiedByteForByte) {
    const QString source = m_dir.filePath("master.fits");
    QFile file(source);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray bytes(100'000, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7);
    file.write(bytes);
    file.close();
    const QString target = QDir(m_out).filePath("sub/copy.fits");
    ASSERT_TRUE(copyExportFile(source, target));
    QFile copy(target);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), bytes);
    EXPECT_FALSE(copyExportFile(m_dir.filePath("missing.fits"), QDir(m_out).filePath("missing.fits")));
    EXPECT_EQ(QDir(m_out).entryList(QDir::Files | QDir::Hidden), QStringList()) << "nothing partial is left";
}

} // namespace
} // namespace nl::exporting
