/*
 * Drives the image document with real files in a temporary folder: images are written through the
 * engine that the type identifier selects, read back, and compared by samples, properties, URL and
 * type. Files that no writer would produce, such as ones declaring a huge size or cut short, are
 * built or patched byte by byte. Console lines are part of what is checked, so a capture is opened
 * after the files are prepared and sees only the read under test. Failures are held to a common
 * rule: the document keeps its previous image, while the URL and type follow the file that was
 * tried. The last tests cover copies, resampled copies and closing.
 */
#include "ImageTestSupport.h"
#include "foundation/math/MathFunctions.h"
#include "foundation/system/NativeNames.h"
#include "foundation/values/Variant.h"
#include "foundation/values/VariantProperty.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/PixelBuffer.h"
#include "image/TypeIdentifiers.h"
#include "image/compression/Compressor.h"
#include "image/engine/NLIReaderEngine.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "image/engine/NLIWriterEngine.h"
#include "image/fits/FITSKeyword.h"
#include "image/fits/FITSReaderEngine.h"
#include "image/fits/FITSWriterEngine.h"
#include "image/kxif/KXIFReaderEngine.h"
#include "image/kxif/KXIFWriterEngine.h"
#include "image/sbig/SBIGReaderEngine.h"
#include "image/sbig/SBIGWriterEngine.h"
#include "image/system/SystemReaderEngine.h"
#include "image/system/SystemWriterEngine.h"
#include "image/xisf/XISFReaderEngine.h"
#include "image/xisf/XISFWriterEngine.h"
#include "platform/DeveloperLog.h"
#include "support/AsNobody.h"
#include "support/ConsoleLines.h"
#include "support/QtPrinters.h"
#include "system/DNGFixture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace nl {
namespace {

// Collects the samples in the order in which the buffer visits them, which the callers take as row
// by row. The at() calls throw on a wrong layer or channel index instead of reading past the end.
std::vector<float> samplesOf(const MOImage& image, std::size_t layer = 0, std::size_t channel = 0) {
    std::vector<float> out;
    const auto buffer = image.layers().at(layer)->channels().at(channel)->pixelBuffer();
    buffer->dataUsingBlock([&](std::int64_t, std::int64_t, const float* p) { out.push_back(*p); });
    return out;
}

// Gives 0, step, 2 × step and so on; ramp(64, 255/63) thus ends at 255.
std::vector<float> ramp(std::size_t n, float step = 1) {
    std::vector<float> values(n);
    for (std::size_t i = 0; i < n; ++i)
        values[i] = static_cast<float>(i) * step;
    return values;
}

void setProperty(MOImage& image, const char* name, const QVariant& value) {
    image.setProperty(VariantProperty::propertyWithStandardName(QString::fromLatin1(name), value));
}

double number(const MOImage& image, const char* name) {
    const auto v = image.propertyVariant(QString::fromLatin1(name));
    // A missing property gives -999, a value that no test expects, so the comparison fails with a
    // visible number instead of a null access.
    return v ? v->doubleValue() : -999;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    // A file that cannot be opened gives an empty array, as an empty file does; the callers look
    // for known text in it and so fail in both cases.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A FITS file of 16-bit samples whose header declares width × height; `dataRows` rows of data
// follow (fewer than declared make a truncated file).
QByteArray fitsDeclaring(std::uint64_t width, std::uint64_t height, std::uint64_t dataRows) {
    QByteArray header;
    // A FITS header is a run of 80-character cards without line ends. Padding only lengthens, so
    // the text given here must not be longer than 80 characters.
    const auto card = [&](const QString& text) { header += text.leftJustified(80, u' ').toLatin1(); };
    card(QStringLiteral("SIMPLE  =                    T"));
    card(QStringLiteral("BITPIX  =                   16"));
    card(QStringLiteral("NAXIS   =                    2"));
    // The number is set right in 20 columns after the 10 of the keyword, so it ends in column 30,
    // where the fixed format of FITS wants it.
    card(QStringLiteral("NAXIS1  = %1").arg(width, 20));
    card(QStringLiteral("NAXIS2  = %1").arg(height, 20));
    card(QStringLiteral("END"));
    // Header and data each fill whole blocks of 2880 bytes. The six cards take 480 bytes, so 2400
    // blanks follow.
    header.append(2880 - header.size() % 2880, ' ');
    // Two bytes for each 16-bit sample. With dataRows 0 there is no data at all, and the file ends
    // with its header however large the declared size is.
    QByteArray data(static_cast<qsizetype>(width * dataRows * 2), '\0');
    // Without this test, data that already fills its blocks, or is empty, would get a whole block
    // more.
    if (data.size() % 2880)
        data.append(2880 - data.size() % 2880, '\0');
    return header + data;
}

using test::ConsoleLines;

// "Read master image “…” [12 ms]" with the number replaced by N.
QString withoutTime(QString text) {
    // The pattern is anchored to the end of the line, so brackets within a file name stay as they
    // are. A line without a time comes back unchanged and then fails the comparison.
    static const QRegularExpression time(QStringLiteral("\\[\\d+ ms\\]$"));
    return text.replace(time, QStringLiteral("[N ms]"));
}

// Each test gets a fixture of its own, hence an empty folder that goes away with it, and names can
// be used again from test to test.
class ImageDocumentTest : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.filePath(name); }

    static std::shared_ptr<MOImage> grayImage(std::uint64_t w, std::uint64_t h, std::vector<float> values) {
        return MOImage::initGrayImage(test::bufferWith(w, h, values));
    }
    Expected<void> write(const std::shared_ptr<MOImage>& image, const QString& file, const QString& type,
                         const NLIOptions& options = {}) {
        // The document made here lives only for this call. The result carries the writer's error,
        // so callers must assert it before they read the file.
        return ImageDocument::initWithImage(image)->writeToURL(QUrl::fromLocalFile(file), type, options);
    }

    QTemporaryDir dir;
    test::ScopedStatisticsClass stats{test::ReferenceStatistics::factory()};
};

// --- Engine choice.

TEST_F(ImageDocumentTest, EnginesAreChosenByTypeIdentifier) {
    struct Case {
        QString type;
        const char* reader; // the engine class, or null for none
    };
    const std::vector<Case> cases = {
        {NLITypeIdentifierFITS, "FITS"},
        {NLITypeIdentifierSBIG, "SBIG"},
        {NLITypeIdentifierXISF, "XISF"},
        {NLITypeIdentifierKXIF, "KXIF"},
        {QStringLiteral("public.jpeg"), "System"},
        {QStringLiteral("public.tiff"), "System"},
        {QStringLiteral("public.image"), "System"},
        {QStringLiteral("com.canon.cr2-raw-image"), "System"},
        {QStringLiteral("public.data"), nullptr},
        {QStringLiteral("com.example.unknown"), nullptr},
        {QString(), nullptr},
    };
    // Names the engine by its class, as tried by the five tests passed in; a null engine is
    // "none". An engine of any further class is reported as "other", which matches no expected
    // name and therefore fails.
    const auto kind = [](const auto* engine, auto fits, auto sbig, auto xisf, auto kxif,
                         auto system) -> QString {
        if (!engine)
            return QStringLiteral("none");
        if (fits(engine))
            return QStringLiteral("FITS");
        if (sbig(engine))
            return QStringLiteral("SBIG");
        if (xisf(engine))
            return QStringLiteral("XISF");
        if (kxif(engine))
            return QStringLiteral("KXIF");
        if (system(engine))
            return QStringLiteral("System");
        return QStringLiteral("other");
    };
    for (const auto& c : cases) {
        const QString expected = c.reader ? QString::fromLatin1(c.reader) : QStringLiteral("none");
        const auto reader = ImageDocument::readerForType(c.type);
        EXPECT_EQ(kind(
                      reader.get(),
                      [](auto* e) { return dynamic_cast<const FITSReaderEngine*>(e) != nullptr; },
                      [](auto* e) { return dynamic_cast<const SBIGReaderEngine*>(e) != nullptr; },
                      [](auto* e) { return dynamic_cast<const XISFReaderEngine*>(e) != nullptr; },
                      [](auto* e) { return dynamic_cast<const KXIFReaderEngine*>(e) != nullptr; },
                      [](auto* e) { return dynamic_cast<const SystemReaderEngine*>(e) != nullptr; }),
                  expected)
            << c.type.toStdString();
        // The expected name serves the writer as well: each type listed has both engines of one
        // family or neither.
        const auto writer = ImageDocument::writerForType(c.type, {});
        EXPECT_EQ(kind(
                      writer.get(),
                      [](auto* e) { return dynamic_cast<const FITSWriterEngine*>(e) != nullptr; },
                      [](auto* e) { return dynamic_cast<const SBIGWriterEngine*>(e) != nullptr; },
                      [](auto* e) { return dynamic_cast<const XISFWriterEngine*>(e) != nullptr; },
                      [](auto* e) { return dynamic_cast<const KXIFWriterEngine*>(e) != nullptr; },
                      [](auto* e) { return dynamic_cast<const SystemWriterEngine*>(e) != nullptr; }),
                  expected)
            << c.type.toStdString();
    }

    // The codecs of the XISF and KXIF writers, and the KXIF block switch.
    const auto xisf = ImageDocument::writerForType(NLITypeIdentifierXISF, {});
    const auto& xisfCodec = dynamic_cast<XISFWriterEngine&>(*xisf).compressor();
    ASSERT_TRUE(xisfCodec);
    EXPECT_EQ(xisfCodec->compressionType(), 4);
    EXPECT_EQ(xisfCodec->itemSize(), 4);
    // The option switches the blocks off and must reach the writer, but it does not take away the
    // codec, which is checked first.
    const auto kxif = ImageDocument::writerForType(NLITypeIdentifierKXIF, {{nli_option::hasBlocks, false}});
    const auto& kxifWriter = dynamic_cast<KXIFWriterEngine&>(*kxif);
    ASSERT_TRUE(kxifWriter.compressor());
    EXPECT_EQ(kxifWriter.compressor()->compressionType(), 2);
    EXPECT_EQ(kxifWriter.compressor()->itemSize(), 4);
    EXPECT_FALSE(kxifWriter.writeBlocks());
}

// --- Every engine through the document.

TEST_F(ImageDocumentTest, EveryFormatRoundTripsThroughTheDocument) {
    struct Case {
        const char* file;
        QString type;
        bool exact; // lossless samples
    };
    const std::vector<Case> cases = {
        {"image.fits", NLITypeIdentifierFITS, true},
        {"image.st7", NLITypeIdentifierSBIG, true},
        {"image.xisf", NLITypeIdentifierXISF, true},
        {"image.kxif", NLITypeIdentifierKXIF, true},
        {"image.png", QStringLiteral("public.png"), true},
        {"image.tiff", QStringLiteral("public.tiff"), true},
        {"image.jpg", QStringLiteral("public.jpeg"), false},
    };
    // 0 … 255 in 8 × 8: exact in every format that keeps 8 bits (the extremes fix the scale).
    const std::vector<float> values = ramp(64, 255.0f / 63.0f);
    std::vector<float> levels(values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        levels[i] = std::round(values[i]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const QString file = path(QString::fromLatin1(c.file));
        ASSERT_TRUE(write(grayImage(8, 8, levels), file, c.type));
        // Opened after the write, so the lines counted below come from reading alone.
        ConsoleLines console;
        const auto document = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(file), c.type);
        ASSERT_TRUE(document) << document.error().debugDescription().toStdString();
        const auto image = (*document)->image();
        ASSERT_TRUE(image);
        // An opened image leads back to its document; one merely wrapped by initWithImage does
        // not, as the last test shows.
        EXPECT_EQ(image->imageDocument(), *document);
        EXPECT_EQ((*document)->fileURL(), QUrl::fromLocalFile(file));
        EXPECT_EQ((*document)->fileType(), c.type);
        EXPECT_EQ(image->canvasSize(), (Size{8, 8}));
        std::vector<float> back = samplesOf(*image);
        // 65535 / 255 is 257, so level 4 is stored as 1028 and comes back as 4. This works only
        // because 0 and 255 are both present and fix the scale.
        if (c.type == NLITypeIdentifierSBIG) // written as 0 … 65535 between the extremes
            for (float& v : back)
                v = std::round(v / 257.0f);
        if (c.exact) {
            EXPECT_EQ(back, levels);
        } else {
            for (std::size_t i = 0; i < back.size(); ++i)
                EXPECT_NEAR(back[i], levels[i], 12) << i;
        }
        const QStringList lines = console.texts();
        // A KXIF file is reported as a managed master without a name, even here, where it lies in
        // a plain folder.
        if (c.type == NLITypeIdentifierKXIF) {
            ASSERT_EQ(lines.size(), 1) << lines.join(u'|').toStdString();
            EXPECT_EQ(withoutTime(lines.front()), QStringLiteral("Read managed master image [N ms]"));
        } else {
            // The count is asserted first because front() on an empty list is undefined.
            ASSERT_EQ(lines.size(), 1);
            EXPECT_EQ(withoutTime(lines.front()),
                      QStringLiteral("Read master image \u201C%1\u201D [N ms]").arg(file));
            EXPECT_EQ(console.lines().front().ns, QStringLiteral("fs"));
            // A successful read is logged at level 0; the failures further down come at level 2.
            EXPECT_EQ(console.lines().front().level, 0);
        }
    }
}

// A name that is not UTF-8 ("latin\xE9…"): every reader opens the file by its bytes, and the
// FITS header reads too; the image is named as shown, with the replacement character.
TEST_F(ImageDocumentTest, EveryReaderOpensANameThatIsNotUTF8ByItsBytes) {
    struct Case {
        const char* suffix;
        QString type;
    };
    const std::vector<Case> cases = {
        {".fits", NLITypeIdentifierFITS},
        {".st7", NLITypeIdentifierSBIG},
        {".xisf", NLITypeIdentifierXISF},
        {".kxif", NLITypeIdentifierKXIF},
        {".png", QStringLiteral("public.png")},
        {".tiff", QStringLiteral("public.tiff")},
        {".DNG", QStringLiteral("com.adobe.raw-image")},
    };
    const auto image = grayImage(4, 4, ramp(16, 10));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        // Written under a plain name and renamed by bytes, since the writers are not what is
        // tested here.
        const QString plain = path(QStringLiteral("plain") + QLatin1String(c.suffix));
        if (c.type == QStringLiteral("com.adobe.raw-image")) {
            // The raw file comes from a fixture rather than a writer. The QFile closes at the end
            // of this block, so the data is on disk before the rename and the reading.
            QFile out(plain);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(test::dngFile({}));
        } else {
            ASSERT_TRUE(write(image, plain, c.type));
        }
        // The byte E9 opens a three-byte sequence in UTF-8, and the dot that follows cannot
        // continue it, so the name does not decode.
        const QByteArray bytes = QFile::encodeName(dir.path()) + "/latin\xE9" + c.suffix;
        ASSERT_EQ(::rename(QFile::encodeName(plain).constData(), bytes.constData()), 0);
        // Qt's own removal of the folder cannot name the file.
        const auto removal = qScopeGuard([&] { ::unlink(bytes.constData()); });
        const QString file = decodedName(bytes);
        // Makes sure that the decoded name still carries the odd byte; with an ordinary name the
        // rest of the test would prove nothing.
        ASSERT_TRUE(hasForeignBytes(file));

        // First the reader alone, in its order of open, read and close, then the same file through
        // the document, so that a failure shows which of the two loses the name.
        auto reader = ImageDocument::readerForType(c.type);
        ASSERT_TRUE(reader);
        const auto opened = reader->openURL(QUrl::fromLocalFile(file));
        ASSERT_TRUE(opened) << opened.error().debugDescription().toStdString();
        const auto read = reader->readImageAtIndex(0);
        ASSERT_TRUE(read) << read.error().debugDescription().toStdString();
        (void)reader->close();

        const auto document = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(file), c.type);
        ASSERT_TRUE(document) << document.error().debugDescription().toStdString();
        // The URL keeps the form that leads back to the file, while the name for display below has
        // the replacement character.
        EXPECT_EQ((*document)->fileURL().toLocalFile(), file);
        // Not every format has to supply a name, so it is checked only where there is one.
        if (const auto name = (*document)->image()->propertyVariant(QStringLiteral("name")))
            EXPECT_EQ(name->stringValue(), QStringLiteral("latin\uFFFD"));
        if (c.type == NLITypeIdentifierFITS) {
            // The header is also read straight from the path, without a reader engine, which is a
            // second way to open the file.
            const auto header = FITSKeyword::fitsKeywordsStringWithContentsOfURL(file);
            ASSERT_TRUE(header) << header.error().debugDescription().toStdString();
            EXPECT_TRUE(header->startsWith(QStringLiteral("SIMPLE  =")));
        }
    }
}

TEST_F(ImageDocumentTest, CameraRawFilesOpenThroughTheDocument) {
    const QString file = path(QStringLiteral("IMG_0001.DNG"));
    QFile out(file);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(test::dngFile({}));
    // Closed before anything reads it, as buffered bytes might otherwise be missing from the file.
    out.close();
    // The type is derived from the file rather than given, so this also covers the capital letters
    // of the extension.
    const QString type = type_identifiers::typeIdentifierForFile(file);
    EXPECT_EQ(type, QStringLiteral("com.adobe.raw-image"));
    const auto document = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(file), type);
    ASSERT_TRUE(document) << document.error().debugDescription().toStdString();
    EXPECT_EQ((*document)->image()->canvasSize(), (Size{64, 48}));
    EXPECT_EQ((*document)->image()->layerType(), 2);
    // The image takes the file's name without its extension.
    EXPECT_EQ((*document)->image()->propertyVariant(QStringLiteral("name"))->stringValue(),
              QStringLiteral("IMG_0001"));
}

TEST_F(ImageDocumentTest, ConsoleNamesManagedMastersAndSkipsCaches) {
    const auto image = grayImage(2, 2, {1, 2, 3, 4});
    // A path through a .nightloom folder and its Masters folder is what marks a file as managed;
    // the same m31.fits outside it is logged with its full path.
    const QString masters = path(QStringLiteral("Sky.nightloom/Masters/AB/ABCD"));
    ASSERT_TRUE(QDir().mkpath(masters));
    struct Case {
        QString file;
        QString type;
        QStringList expected;
    };
    // A managed file is logged by its bare name, a managed KXIF without any name, and a .kxih file
    // not at all. The last two share one type, so there the extension decides.
    const std::vector<Case> cases = {
        {masters + QStringLiteral("/m31.fits"),
         NLITypeIdentifierFITS,
         {QStringLiteral("Read managed master image \u201Cm31.fits\u201D [N ms]")}},
        {path(QStringLiteral("m31.fits")),
         NLITypeIdentifierFITS,
         {QStringLiteral("Read master image \u201C%1\u201D [N ms]").arg(path(QStringLiteral("m31.fits")))}},
        {masters + QStringLiteral("/ABCD.kxif"),
         NLITypeIdentifierKXIF,
         {QStringLiteral("Read managed master image [N ms]")}},
        {path(QStringLiteral("render.kxih")), NLITypeIdentifierKXIF, {}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write(image, c.file, c.type)) << c.file.toStdString();
        // The capture starts after the write and is new for each case, so the empty list expected
        // for the .kxih file means that reading it logs nothing.
        ConsoleLines console;
        ASSERT_TRUE(ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(c.file), c.type))
            << c.file.toStdString();
        QStringList lines = console.texts();
        for (QString& line : lines)
            line = withoutTime(line);
        EXPECT_EQ(lines, c.expected) << c.file.toStdString();
    }
}

// --- The size limit.

TEST_F(ImageDocumentTest, SizeLimitIsCheckedOnTheDeclaredSizeBeforeDecoding) {
    struct Case {
        const char* name;
        // The first two are what the header declares, rows is what the file really holds; only
        // huge.fits has the two differ.
        std::uint64_t width, height, rows;
        bool accepted;
    };
    // The limit is inclusive and holds for each side by itself: 16384 passes and 16385 fails,
    // whether as width or as height, even when the other side is 1.
    const std::vector<Case> cases = {
        {"wide.fits", 16385, 1, 1, false},
        {"line.fits", 20000, 1, 1, false},
        {"tall.fits", 1, 16385, 16385, false},
        {"limit.fits", 16384, 2, 2, true},
        // Declared far beyond the limit and cut short: refused for its size, never decoded.
        {"huge.fits", 200000, 200000, 0, false},
    };
    devlog::ScopedCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = path(QString::fromLatin1(c.name));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(fitsDeclaring(c.width, c.height, c.rows));
        out.close();
        ConsoleLines console;
        const auto document =
            ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(file), NLITypeIdentifierFITS);
        // The accepted case ends here; everything below in the loop is about a refusal.
        if (c.accepted) {
            ASSERT_TRUE(document) << document.error().debugDescription().toStdString();
            EXPECT_EQ((*document)->image()->canvasSize(), (Size{double(c.width), double(c.height)}));
            continue;
        }
        ASSERT_FALSE(document);
        // The code must be the one for size, not for a corrupt file: huge.fits has no data, so an
        // attempt to decode it would end in a different error.
        EXPECT_TRUE(document.error().is(Error::cocoaDomain, Error::fileReadTooLarge))
            << document.error().debugDescription().toStdString();
        // The message the user reads names the size and the limit.
        EXPECT_EQ(document.error().localizedDescription(),
                  QStringLiteral("The image \u201C%1\u201D is too large (%2 x %3 pixels): images can be at "
                                 "most 16384 pixels on a side.")
                      .arg(QString::fromLatin1(c.name))
                      .arg(c.width)
                      .arg(c.height));
        const auto lines = console.lines();
        // One line and no more: a refused file gets no timing line after it.
        ASSERT_EQ(lines.size(), 1u);
        // The console text differs from the user's message: the size has no blanks around the x,
        // and there is no full stop.
        EXPECT_EQ(lines.front().s, QStringLiteral("Master image \u201C%1\u201D too large (%2x%3): images "
                                                  "can be at most 16384 pixels on a side")
                                       .arg(QString::fromLatin1(c.name))
                                       .arg(c.width)
                                       .arg(c.height));
        EXPECT_EQ(lines.front().level, 2);
        EXPECT_EQ(lines.front().ns, QStringLiteral("fs"));
    }
}

TEST_F(ImageDocumentTest, SizeLimitHoldsForEveryReader) {
    // A PNG one pixel too wide, and an SBIG header declaring a width beyond the limit.
    const QString png = path(QStringLiteral("wide.png"));
    // A single row is enough, as one side over the limit decides, and it keeps the file small.
    QImage wide(16385, 1, QImage::Format_Grayscale8);
    wide.fill(3);
    ASSERT_TRUE(wide.save(png));
    QByteArray sbig = QByteArray("ST-7 Compressed Image\n\rHeight = 1\n\rWidth = 20000\n\rEnd\n\r");
    // The header text is filled up to 2048 bytes, the fixed length of an SBIG header, after which
    // the data begins.
    sbig.append(2048 - sbig.size(), '\0');
    // These few bytes cannot hold a row of 20000 samples, so the refusal has to come from the
    // declared width.
    sbig += QByteArray::fromHex("0200"
                                "0000");
    const QString st7 = path(QStringLiteral("wide.st7"));
    QFile out(st7);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(sbig);
    out.close();

    // XISF and KXIF files whose header geometry was raised past the limit after writing (same
    // length, so the header still parses): refused on the declared size, before any block is read.
    std::vector<std::pair<QString, QString>> files = {{png, QStringLiteral("public.png")},
                                                      {st7, NLITypeIdentifierSBIG}};
    for (const auto& [name, type] : {std::pair{QStringLiteral("wide.xisf"), NLITypeIdentifierXISF},
                                     std::pair{QStringLiteral("wide.kxif"), NLITypeIdentifierKXIF}}) {
        const QString file = path(name);
        // 12345 is within the limit and has as many digits as 92345. The swap therefore moves no
        // byte that follows it in the file.
        ASSERT_TRUE(write(grayImage(12345, 1, ramp(12345)), file, type));
        QByteArray bytes = readAll(file);
        // replace() does nothing when the text is absent, so this makes sure that the file is
        // really changed and does not pass the limit with its old width.
        ASSERT_TRUE(bytes.contains("geometry=\"12345:1:")) << name.toStdString();
        bytes.replace("geometry=\"12345:1:", "geometry=\"92345:1:");
        QFile patched(file);
        ASSERT_TRUE(patched.open(QIODevice::WriteOnly | QIODevice::Truncate));
        patched.write(bytes);
        patched.close();
        files.emplace_back(file, type);
    }

    devlog::ScopedCapture capture;
    for (const auto& [file, type] : files) {
        SCOPED_TRACE(file.toStdString());
        ConsoleLines console;
        const auto document = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(file), type);
        ASSERT_FALSE(document);
        EXPECT_TRUE(document.error().is(Error::cocoaDomain, Error::fileReadTooLarge))
            << document.error().debugDescription().toStdString();
        ASSERT_EQ(console.lines().size(), 1u);
        // Only the start is compared, since name and size differ from file to file; the FITS test
        // above checks the whole text.
        EXPECT_TRUE(console.lines().front().s.startsWith(QStringLiteral("Master image \u201C")));
    }

    // A document that reads a file too large keeps its image but names the file it opened.
    const QString small = path(QStringLiteral("small.fits"));
    ASSERT_TRUE(write(grayImage(2, 1, {1, 2}), small, NLITypeIdentifierFITS));
    auto document = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(small), NLITypeIdentifierFITS);
    ASSERT_TRUE(document);
    const auto before = (*document)->image();
    ASSERT_FALSE((*document)->readFromURL(QUrl::fromLocalFile(st7), NLITypeIdentifierSBIG));
    // From here on the image is that of small.fits while the URL names wide.st7, so the URL alone
    // does not tell where the image came from.
    EXPECT_EQ((*document)->image(), before);
    EXPECT_EQ((*document)->fileURL(), QUrl::fromLocalFile(st7));
    EXPECT_EQ((*document)->fileType(), NLITypeIdentifierSBIG);
}

// --- Failures.

TEST_F(ImageDocumentTest, FailedReadsReportAndKeepThePreviousImage) {
    const QString good = path(QStringLiteral("good.fits"));
    ASSERT_TRUE(write(grayImage(2, 1, {5, 6}), good, NLITypeIdentifierFITS));
    auto document = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(good), NLITypeIdentifierFITS);
    ASSERT_TRUE(document);
    // Holding the pointer lets the test ask for the very same image object afterwards, not just
    // for equal samples.
    const auto before = (*document)->image();

    const QString bad = path(QStringLiteral("bad.fits"));
    QFile out(bad);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    // The text is shorter than a single 80-character card and does not start like a FITS header,
    // so it must be reported as corrupt.
    out.write("this is no FITS file");
    out.close();
    devlog::ScopedCapture capture;
    ConsoleLines console;
    const auto read = (*document)->readFromURL(QUrl::fromLocalFile(bad), NLITypeIdentifierFITS);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(Error::cocoaDomain, Error::fileReadCorruptFile));
    EXPECT_EQ((*document)->image(), before);
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), 1u); // no timing line
    // A failure names the file without its folder, where the timing line of a good read outside
    // the managed folders gives the full path. The end of the line is the text of the error
    // returned.
    EXPECT_EQ(lines.front().s, QStringLiteral("Failed to read master image \u201Cbad.fits\u201D: %1")
                                   .arg(read.error().localizedDescription()));
    EXPECT_EQ(lines.front().level, 2);

    // Opening a new document on the same file gives an error, not a document without an image.
    EXPECT_FALSE(ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(bad), NLITypeIdentifierFITS));
}

TEST_F(ImageDocumentTest, TypesWithoutEnginesFail) {
    // This file is never created. The type alone settles the outcome, and its absence at the end
    // shows that the attempt to write left nothing behind.
    const QString file = path(QStringLiteral("some.dat"));
    ASSERT_TRUE(write(grayImage(2, 1, {5, 6}), path(QStringLiteral("some.fits")), NLITypeIdentifierFITS));
    devlog::ScopedCapture capture;
    ConsoleLines console;
    const auto document =
        ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(file), QStringLiteral("public.data"));
    ASSERT_FALSE(document);
    // The timing line is logged all the same.
    ASSERT_EQ(console.lines().size(), 1u);
    EXPECT_EQ(withoutTime(console.lines().front().s),
              QStringLiteral("Read master image \u201C%1\u201D [N ms]").arg(file));

    auto holder = ImageDocument::initWithImage(grayImage(2, 1, {5, 6}));
    const auto written = holder->writeToURL(QUrl::fromLocalFile(file), QStringLiteral("public.data"));
    ASSERT_FALSE(written);
    EXPECT_FALSE(QFile::exists(file));
    // Without a writer the URL stays empty. A writer that starts and then refuses does leave its
    // URL, as the test of failed writes shows.
    EXPECT_TRUE(holder->fileURL().isEmpty());
}

// A folder the user may not write: every writer fails, and what its alert shows says that
// permission is denied (root writes everywhere, so the writes run as the user nobody).
TEST_F(ImageDocumentTest, EveryWriterSaysWhenTheFolderRefusesTheUser) {
    const QString locked = path(QStringLiteral("locked"));
    ASSERT_TRUE(QDir().mkpath(locked));
    // A QTemporaryDir is open to its owner only, so another user could not even pass through it to
    // the locked folder. The refusal would then come from the wrong place.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    // Mode 0555 lets everybody list and enter the folder but create nothing in it.
    ASSERT_EQ(::chmod(QFile::encodeName(locked).constData(), 0555), 0);
    // Gives the permission back when the test ends, also after an early return.
    const auto restore = qScopeGuard([&] { ::chmod(QFile::encodeName(locked).constData(), 0755); });
    const std::vector<std::pair<const char*, QString>> cases = {
        {"image.fits", NLITypeIdentifierFITS},        {"image.st7", NLITypeIdentifierSBIG},
        {"image.xisf", NLITypeIdentifierXISF},        {"image.kxif", NLITypeIdentifierKXIF},
        {"image.png", QStringLiteral("public.png")},  {"image.tiff", QStringLiteral("public.tiff")},
        {"image.jpg", QStringLiteral("public.jpeg")},
    };
    // The system's own text for EACCES, so the test does not depend on the language of the
    // messages.
    const QString denied = QString::fromLocal8Bit(std::strerror(EACCES));
    for (const auto& [name, type] : cases) {
        SCOPED_TRACE(name);
        const QString file = QDir(locked).filePath(QString::fromLatin1(name));
        // The block reports through its return value and uses no assertion of its own: true means
        // that the write failed with the right text and left no file.
        nl::test::expectAsNobody([&] {
            devlog::ScopedCapture capture;
            const auto written = ImageDocument::initWithImage(grayImage(2, 1, {5, 6}))
                                     ->writeToURL(QUrl::fromLocalFile(file), type);
            if (written)
                return false;
            // What an alert shows: the description and the recovery suggestion.
            const QString shown = written.error().localizedDescription() + QLatin1Char('\n') +
                                  written.error().localizedRecoverySuggestion();
            // Printed so that a failing case shows which message the user would have seen.
            std::fprintf(stderr, "%s\n", qPrintable(shown));
            return shown.contains(denied) && !QFile::exists(file);
        });
    }
}

TEST_F(ImageDocumentTest, FailedWritesKeepTheTargetAndRecordTheURL) {
    // Three planes in different levels make a colour image, which the SBIG writer turns down as
    // unsupported rather than as a file error.
    auto rgb = MOImage::initRGBImage(
        {test::constantBuffer(2, 2, 1), test::constantBuffer(2, 2, 2), test::constantBuffer(2, 2, 3)});
    auto document = ImageDocument::initWithImage(rgb);
    const QString file = path(QStringLiteral("colour.st7"));
    devlog::ScopedCapture capture;
    const auto written = document->writeToURL(QUrl::fromLocalFile(file), NLITypeIdentifierSBIG);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is(Error::cocoaDomain, Error::featureUnsupported));
    // URL and type are recorded although nothing was written, so a set URL does not mean that the
    // file exists.
    EXPECT_EQ(document->fileURL(), QUrl::fromLocalFile(file));
    EXPECT_EQ(document->fileType(), NLITypeIdentifierSBIG);
    EXPECT_FALSE(QFile::exists(file));
}

// --- Writing options and name mapping.

TEST_F(ImageDocumentTest, TheTypeOptionIsAlwaysTheTypeWritten) {
    const QString file = path(QStringLiteral("really.fits"));
    // The option asks for JPEG while the argument says FITS. The argument wins, as the first card
    // of the file shows.
    ASSERT_TRUE(write(grayImage(2, 1, {1, 2}), file, NLITypeIdentifierFITS,
                      {{nli_option::type, QStringLiteral("public.jpeg")}}));
    EXPECT_TRUE(readAll(file).startsWith("SIMPLE  ="));
}

TEST_F(ImageDocumentTest, MetadataIsWrittenOnlyWhenAsked) {
    auto image = grayImage(2, 1, {1, 2});
    setProperty(*image, "objectName", QStringLiteral("M 31"));
    setProperty(*image, "exposureDuration", 300.0);
    // This property must be missing from both files, so metadata that is switched on still passes
    // only what the map contains.
    setProperty(*image, "pixelDataHash", QStringLiteral("not in the KXIF map"));
    for (bool withMetadata : {true, false}) {
        // Two file names, so that the second pass cannot read back what the first one wrote.
        const QString file =
            path(withMetadata ? QStringLiteral("with.kxif") : QStringLiteral("without.kxif"));
        ASSERT_TRUE(
            write(image, file, NLITypeIdentifierKXIF, {{nli_option::hasImageMetadata, withMetadata}}));
        const auto document =
            ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(file), NLITypeIdentifierKXIF);
        ASSERT_TRUE(document);
        const auto back = (*document)->image();
        EXPECT_EQ(back->hasProperty(QStringLiteral("objectName")), withMetadata);
        EXPECT_EQ(back->hasProperty(QStringLiteral("exposureDuration")), withMetadata);
        EXPECT_FALSE(back->hasProperty(QStringLiteral("pixelDataHash")));
        if (withMetadata) {
            EXPECT_EQ(back->propertyVariant(QStringLiteral("objectName"))->stringValue(),
                      QStringLiteral("M 31"));
            EXPECT_EQ(number(*back, "exposureDuration"), 300);
        }
    }
}

// XISF keeps lengths in metres, areas in square metres and compound values field by field.
TEST_F(ImageDocumentTest, XISFPropertiesAreConvertedBothWays) {
    auto image = grayImage(2, 1, {1, 2});
    // The image holds millimetres: 500 is written as 0.5 metres. For the area the factor is
    // squared, 31415 / 1,000,000 = 0.031415.
    setProperty(*image, "focalLength", 500.0);
    setProperty(*image, "apertureDiameter", 200.0);
    setProperty(*image, "apertureArea", 31415.0);
    // A size is one property in the image but two in the file, one for each axis. The two sides
    // differ, so a swap of width and height would show.
    setProperty(*image, "binning", DictionaryFromSize(Size{2, 3}));
    setProperty(*image, "pixelSize", DictionaryFromSize(Size{3.75, 4.5}));
    setProperty(*image, "objectName", QStringLiteral("NGC 7000"));
    const QString file = path(QStringLiteral("units.xisf"));
    ASSERT_TRUE(write(image, file, NLITypeIdentifierXISF));

    // What the file says, as another XISF reader sees it.
    const QByteArray bytes = readAll(file);
    // Finds the element by its id first and then looks for the value inside it, so the order of
    // the attributes does not matter. An absent property gives NaN, which equals nothing and fails
    // the check.
    const auto value = [&](const char* id) {
        const QRegularExpression element(
            QStringLiteral("<Property[^>]*id=\"%1\"[^>]*>").arg(QString::fromLatin1(id)));
        const auto match = element.match(QString::fromUtf8(bytes));
        if (!match.hasMatch())
            return std::nan("");
        const QRegularExpression attribute(QStringLiteral("value=\"([^\"]*)\""));
        return attribute.match(match.captured(0)).captured(1).toDouble();
    };
    EXPECT_DOUBLE_EQ(value("Instrument:Telescope:FocalLength"), 0.5);
    EXPECT_DOUBLE_EQ(value("Instrument:Telescope:Aperture"), 0.2);
    EXPECT_DOUBLE_EQ(value("Instrument:Telescope:CollectingArea"), 0.031415);
    EXPECT_EQ(value("Instrument:Camera:XBinning"), 2);
    EXPECT_EQ(value("Instrument:Camera:YBinning"), 3);
    // Compared with float precision, as the pixel size need not survive as a full double.
    EXPECT_FLOAT_EQ(value("Instrument:Sensor:XPixelSize"), 3.75f);
    EXPECT_FLOAT_EQ(value("Instrument:Sensor:YPixelSize"), 4.5f);

    const auto document =
        ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(file), NLITypeIdentifierXISF);
    ASSERT_TRUE(document) << document.error().debugDescription().toStdString();
    const auto back = (*document)->image();
    EXPECT_DOUBLE_EQ(number(*back, "focalLength"), 500);
    EXPECT_DOUBLE_EQ(number(*back, "apertureDiameter"), 200);
    // The area is divided and multiplied by a million, which may leave a rounding error, hence the
    // tolerance.
    EXPECT_NEAR(number(*back, "apertureArea"), 31415, 1e-9);
    ASSERT_TRUE(back->hasProperty(QStringLiteral("binning")));
    EXPECT_EQ(back->propertyVariant(QStringLiteral("binning"))->sizeValue(), (Size{2, 3}));
    ASSERT_TRUE(back->hasProperty(QStringLiteral("pixelSize")));
    EXPECT_EQ(back->propertyVariant(QStringLiteral("pixelSize"))->sizeValue(), (Size{3.75, 4.5}));
    EXPECT_EQ(back->propertyVariant(QStringLiteral("objectName"))->stringValue(), QStringLiteral("NGC 7000"));
    // The single fields serve only to carry the size through the file; none may stay behind as a
    // property beside the joined one.
    EXPECT_FALSE(back->hasProperty(QStringLiteral("binning.width")));
}

// --- Copies.

TEST_F(ImageDocumentTest, DeepCopyHasItsOwnImage) {
    const QString file = path(QStringLiteral("source.fits"));
    ASSERT_TRUE(write(grayImage(3, 1, {1, 2, 3}), file, NLITypeIdentifierFITS));
    const auto source =
        ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(file), NLITypeIdentifierFITS);
    ASSERT_TRUE(source);
    const auto sourceImage = (*source)->image();
    // Cleared on the source so that the flags found set on the copy below must come from the
    // copying.
    for (const auto& channel : sourceImage->layers().front()->channels())
        channel->setModified(false);

    const auto copy = ImageDocument::initWithImageDocument(**source);
    const auto image = copy->image();
    ASSERT_TRUE(image);
    EXPECT_NE(image, sourceImage);
    // The copy is an image in its own right and gets a new identity, even though its samples are
    // equal.
    EXPECT_NE(image->uuid(), sourceImage->uuid());
    EXPECT_EQ(image->imageDocument(), copy);
    // The copy belongs to no file yet, so its URL is empty; the type stays, so it is known what
    // format it came from.
    EXPECT_TRUE(copy->fileURL().isEmpty());
    EXPECT_EQ(copy->fileType(), NLITypeIdentifierFITS);
    for (const auto& channel : image->layers().front()->channels())
        EXPECT_TRUE(channel->modified());
    EXPECT_EQ(samplesOf(*image), samplesOf(*sourceImage));
    // Deep down to the samples.
    image->layers().front()->channels().front()->pixelBuffer()->mutableDataUsingBlock(
        [](std::int64_t, std::int64_t, float* p) { *p = 0; });
    // The copy was set to 0 just before; the old values here prove that the two share no sample
    // storage.
    EXPECT_EQ(samplesOf(*sourceImage), (std::vector<float>{1, 2, 3}));
}

TEST_F(ImageDocumentTest, ResampledCopyKeepsLayersButNotProperties) {
    // Two layers with different ramps, 0 to 7 and 0 to 70, so that mixed-up layers would show in
    // the samples.
    auto source =
        MOImage::initMultiGrayImage({test::bufferWith(4, 2, ramp(8)), test::bufferWith(4, 2, ramp(8, 10))});
    // These settings are given unusual values, so that finding them in the copy means they were
    // carried over and not just left at a default.
    source->setSaturation(60000);
    source->setPixelAspectRatio(1.5);
    source->setImageType(QStringLiteral("Dark"));
    setProperty(*source, "objectName", QStringLiteral("M 42"));
    source->layers()[1]->setOpacity(0.25);
    source->layers()[1]->setBlendMode(3);
    source->layers()[1]->setLocked(true);

    // Translated one sample to the right, nearest sample: the first column has no source.
    const auto copy = ImageDocument::initWithImage(*source, 4, 2, 0, 1, 0, 0, 0, 0, 1, 1);
    const auto image = copy->image();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->imageDocument(), copy);
    EXPECT_EQ(image->canvasSize(), (Size{4, 2}));
    EXPECT_EQ(image->saturation(), 60000);
    EXPECT_EQ(image->pixelAspectRatio(), 1.5);
    EXPECT_FALSE(image->hasProperty(QStringLiteral("objectName")));
    // The image type is left behind like the other properties, while saturation and aspect ratio
    // come along.
    EXPECT_NE(image->imageType(), QStringLiteral("Dark"));
    EXPECT_NE(image->uuid(), source->uuid());
    ASSERT_EQ(image->layers().size(), 2u);
    const auto second = image->layers()[1];
    EXPECT_EQ(second->opacity(), 0.25);
    EXPECT_EQ(second->blendMode(), 3);
    EXPECT_TRUE(second->locked());
    EXPECT_EQ(second->name(), source->layers()[1]->name());
    EXPECT_EQ(second->layerType(), 1);
    EXPECT_EQ(second->frame(), Rect::make(0, 0, 4, 2));
    // The first layer is the active one of the copy.
    EXPECT_TRUE(image->layers()[0]->active());
    EXPECT_FALSE(second->active());
    const auto first = samplesOf(*image, 0);
    EXPECT_TRUE(isNoDataSample(first[0]));
    // Rows are 4 long, so index 5 is the second column of the second row. Shifted by one, it takes
    // the 4 that starts that row in the source; index 4 has no source, like index 0, and is left
    // out.
    EXPECT_EQ((std::vector<float>{first[1], first[2], first[3], first[5]}), (std::vector<float>{0, 1, 2, 4}));
    // Column 3 takes column 2 of the second layer's ramp, 2 × 10 = 20.
    EXPECT_EQ(samplesOf(*image, 1)[3], 20);

    // A quarter turn about the centre of a 2 × 2 plane, bilinear: output (x, y) samples the
    // input at (2 − y', x') for the sample centre (x', y'), so
    //   1 2      2 4
    //   3 4  ->  1 3
    auto square = MOImage::initGrayImage(test::bufferWith(2, 2, {1, 2, 3, 4}));
    const auto turned =
        ImageDocument::initWithImage(*square, 2, 2, 1, 0, 0, 1, 1, static_cast<float>(M_PI / 2), 1, 1);
    const auto samples = samplesOf(*turned->image());
    const std::vector<float> expected = {2, 4, 1, 3};
    ASSERT_EQ(samples.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(samples[i], expected[i], 1e-4) << i;
}

TEST_F(ImageDocumentTest, CloseDropsTheImageOnly) {
    const QString file = path(QStringLiteral("closing.fits"));
    ASSERT_TRUE(write(grayImage(2, 1, {1, 2}), file, NLITypeIdentifierFITS));
    const auto document =
        ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(file), NLITypeIdentifierFITS);
    ASSERT_TRUE(document);
    (*document)->close();
    // The image is gone, but URL and type stay, so a closed document still says which file it
    // stood for.
    EXPECT_FALSE((*document)->image());
    EXPECT_EQ((*document)->fileURL(), QUrl::fromLocalFile(file));
    EXPECT_EQ((*document)->fileType(), NLITypeIdentifierFITS);

    const auto held = ImageDocument::initWithImage(grayImage(1, 1, {1}));
    EXPECT_TRUE(held->fileURL().isEmpty());
    EXPECT_TRUE(held->fileType().isEmpty());
    // Wrapping an image does not make the document its owner in the image's eyes: the link back is
    // set on opening and on copying, as the tests above check.
    EXPECT_FALSE(held->image()->imageDocument());
}

} // namespace
} // namespace nl
