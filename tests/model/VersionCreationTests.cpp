// Creating masters and versions: the master version and the first visible version of an imported
// image (statistics of the reference channel, origin, the three places a plate solution may come
// from, what the visible version takes over), a master from a downloaded file moved into the
// package and everything a failure on the way puts back, a master of the own format from a
// rendered version image, and a new version of a master as it was read.

#include "analysis/PixelBufferStatistics.h"
#include "analysis/StarFieldSupport.h"
#include "analysis/StarTestSupport.h"
#include "astrometry/SolutionFrame.h"
#include "astrometry/WCS.h"
#include "astrometry/WCSTestSupport.h"
#include "catalogs/Constellation.h"
#include "foundation/system/FileOperations.h"
#include "foundation/text/AttributedString.h"
#include "foundation/values/VariantProperty.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "image/TypeIdentifiers.h"
#include "image/engine/NLITypeIdentifiers.h"
#include "image/kxif/BlockFileTestSupport.h"
#include "model/ContextOperations.h"
#include "model/FileAttributes.h"
#include "model/LibrarySchema.h"
#include "model/NoteManager.h"
#include "platform/DeveloperLog.h"
#include "platform/UserDefaults.h"
#include "support/EventLoop.h"
#include "support/LibraryBuilder.h"
#include "support/QtPrinters.h"
#include "support/SolutionFiles.h"
#include "support/TestLibraryDocument.h"

#include <atomic>
#include <set>
#include <thread>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::test {
namespace {

using Names = std::set<QString>;

constexpr double kLeoRA = 150, kLeoDec = 20;
constexpr double kVirgoRA = 190, kVirgoDec = 5;
const QString kWCSAttribute = QStringLiteral("com.quillfern.wcs");
const QString kSurveyPlate = QStringLiteral("dss.14.29.56-62.41.05.fits.gz");

// A 16 x 12 image, of 16-bit zeros in its FITS files.
constexpr SolutionFiles kFile{16, 12, 16};

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Names tagNames(const MOVersion& version) {
    Names names;
    for (const auto& tag : version.tags())
        names.insert(tag->name());
    return names;
}

std::optional<QString> astropyWCSData() {
    const QString dir = QStringLiteral("/usr/lib/python3/dist-packages/astropy/wcs/tests/data");
    if (QFile::exists(QDir(dir).filePath(kSurveyPlate)))
        return dir;
    return std::nullopt;
}

// The master type of a file by its type identifier, so that a compressed FITS file is FITS.
int masterTypeOf(const QString& path) {
    const QString type = type_identifiers::typeIdentifierForFile(path);
    if (type == NLITypeIdentifierFITS)
        return 1;
    if (type == NLITypeIdentifierXISF)
        return 3;
    return MOMasterFile::fileTypeFromExtension(QFileInfo(path).suffix());
}

// Restores the model's file attribute reader however the test ends.
struct ScopedAttributeReader {
    explicit ScopedAttributeReader(FileAttributeReader reader) { setFileAttributeReader(std::move(reader)); }
    ~ScopedAttributeReader() { setFileAttributeReader(nullptr); }
};

class VersionCreationTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_document = TestLibraryDocument::make(m_dir.path());
        ASSERT_TRUE(m_document);
        m_context = m_document->context();
        m_engine = std::make_shared<TestRenderEngine>();
        m_document->m_renderEngine = m_engine;
        m_document->m_noteManager = std::make_shared<NoteManager>(m_document);
        MOVersionTag::initLibrary(m_context);
        QDir().mkpath(m_dir.filePath(QStringLiteral("outside")));
    }

    QString outside(const QString& name) const { return m_dir.filePath(QStringLiteral("outside/") + name); }
    QString packageFolder(const QString& name) const {
        return QDir(m_document->packagePath()).filePath(name);
    }

    // What the import does for one file: the master file where the file lies, the master of its
    // type, the document read from the file and then the versions.
    struct Imported {
        std::shared_ptr<MOMaster> master;
        std::shared_ptr<ImageDocument> document;
        std::shared_ptr<MOVersion> version;
        std::shared_ptr<MOVersion> masterVersion;
    };
    Imported import(const QString& path, int sourceId = 0) {
        Imported result;
        const QUrl url = QUrl::fromLocalFile(path);
        auto file = MOMasterFile::masterFileWithURL(url, m_context);
        EXPECT_TRUE(file) << path.toStdString();
        if (!file)
            return result;
        result.master = contextops::newObject<MOMaster>(m_context);
        result.master->setMasterType(masterTypeOf(path));
        result.master->setFile(file);
        result.master->setSourceId(sourceId);
        auto document =
            ImageDocument::initWithContentsOfURL(url, type_identifiers::typeIdentifierForFile(path));
        EXPECT_TRUE(document) << (document ? "" : document.error().debugDescription().toStdString());
        if (!document)
            return result;
        result.document = *document;
        result.version =
            MOVersion::createInitialVersions(m_context, result.master, result.document, &m_noCatalogs);
        result.masterVersion = result.master->masterVersion();
        return result;
    }

    std::uint64_t masterCount() const { return contextops::countObjectsForEntity<MOMaster>(m_context); }

    ScopedStandardUserDefaults m_defaults;
    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> m_document;
    std::shared_ptr<TestRenderEngine> m_engine;
    graph::ContextPtr m_context;
    const MOVersion::CatalogList m_noCatalogs;
};

// ---- createInitialVersions ---------------------------------------------------------------------

// The master's median and half-flux diameter come from the active layer: its only channel when it
// is gray, its green channel when it is colour. Each plane holds stars of its own width, so the
// numbers tell which plane was measured.
TEST_F(VersionCreationTest, MedianAndHFDComeFromTheReferenceChannel) {
    const auto plane = [](std::uint64_t seed, double fwhm) {
        return makeStarField(seed, 256, 192, 25, fwhm, sky::Profile::Gaussian, 4000, 12000, 24).noisy;
    };
    const auto red = plane(1, 3), green = plane(2, 6), blue = plane(3, 4.5);
    auto secondActive = MOImage::initMultiGrayImage({red, blue});
    secondActive->setActiveLayerIndex(1);
    struct Case {
        const char* label;
        std::shared_ptr<MOImage> image;
        std::shared_ptr<PixelBuffer> reference;
    };
    const Case cases[] = {
        {"gray", MOImage::initGrayImage(red), red},
        {"colour", MOImage::initRGBImage({red, green, blue}), green},
        {"second layer active", secondActive, blue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PixelBufferStatistics expected(c.reference);
        ASSERT_GT(expected.nhfd(), 10);
        auto master = contextops::newObject<MOMaster>(m_context);
        auto document = ImageDocument::initWithImage(c.image);
        auto version = MOVersion::createInitialVersions(m_context, master, document, &m_noCatalogs);
        ASSERT_TRUE(version);
        auto masterVersion = master->masterVersion();
        ASSERT_TRUE(masterVersion);
        for (const auto& v : {masterVersion, version}) {
            EXPECT_EQ(v->masterMedian(), static_cast<double>(expected.hmedian()));
            EXPECT_EQ(v->masterHFD(), static_cast<double>(expected.hfd()));
        }
        EXPECT_EQ(version->canvasSize(), QSize(256, 192));
    }
}

// Where the image comes from: the first phrase of the table that the header contains, else the
// Hubble Space Telescope by the image's telescope, else what the master had; the archive's data
// identifier from the image.
TEST_F(VersionCreationTest, TheOriginComesFromTheHeaderPhrasesAndTheTelescope) {
    struct Case {
        const char* label;
        Cards cards;
        int before;
        int sourceId;
        const char* dataId;
    };
    const Case cases[] = {
        {"nothing known keeps what the master had", {{"ORIGIN", "'Backyard'"}}, 9, 9, ""},
        {"survey plate", {{"COMMENT", "Digitized Sky Survey plate scan"}}, 0, 2, ""},
        {"Hubble without a phrase", {{"TELESCOP", "'HST'"}, {"ROOTNAME", "'ib1f01abq'"}}, 0, 6, "ib1f01abq"},
        {"Hubble from its legacy archive",
         {{"TELESCOP", "'HST'"}, {"ORIGIN", "'Hubble Legacy Archive'"}},
         0,
         7,
         ""},
        {"a phrase earlier in the table wins",
         {{"COMMENT", "Zwicky Transient Facility"}, {"COMMENT", "Palomar Sky Survey"}},
         0,
         2,
         ""},
        {"Zwicky alone", {{"COMMENT", "Zwicky Transient Facility"}}, 0, 15, ""},
        {"WISE", {{"ORIGIN", "'WISE Science Data Center'"}}, 0, 10, ""},
        {"phrases are matched as written", {{"COMMENT", "digitized sky survey"}}, 0, 0, ""},
        {"another telescope", {{"TELESCOP", "'HST2'"}}, 0, 0, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString path = outside(QStringLiteral("origin%1.fits").arg(n++));
        writeAll(path, kFile.fitsFile(c.cards));
        const Imported imported = import(path, c.before);
        ASSERT_TRUE(imported.version);
        EXPECT_EQ(imported.master->sourceId(), c.sourceId);
        EXPECT_EQ(imported.master->dataId(), QString::fromLatin1(c.dataId));
    }
}

// The plate solution comes from the first place that holds one: the FITS header, the XISF
// properties, the attribute a solve left on the file. The master version gets it with its
// constellation and tags, and the visible version the same.
TEST_F(VersionCreationTest, ThePlateSolutionComesFromTheFirstPlaceThatHoldsOne) {
    const QString virgo = kFile.tanText(kVirgoRA, kVirgoDec);
    struct Case {
        const char* label;
        const char* file;
        QByteArray bytes;
        std::optional<QString> attribute;
        const char* constellation; // empty: no solution
    };
    const Case cases[] = {
        {"FITS header over the attribute", "leo.fits", kFile.fitsFile(kFile.tanCards(kLeoRA, kLeoDec)), virgo,
         "Leo"},
        {"attribute of a FITS file without WCS keywords", "plain.fits", kFile.fitsFile({}),
         kFile.tanText(kLeoRA, kLeoDec), "Leo"},
        {"XISF properties over the attribute", "leo.xisf", kFile.xisfFileWithSolution(kLeoRA, kLeoDec), virgo,
         "Leo"},
        {"attribute that is no header", "garbled.fits", kFile.fitsFile({}),
         QStringLiteral("no solution here"), ""},
        {"no solution anywhere", "none.fits", kFile.fitsFile({}), std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString path = outside(QString::fromLatin1(c.file));
        writeAll(path, c.bytes);
        if (c.attribute) {
            ASSERT_TRUE(foundation::setStringXAttr(*c.attribute, kWCSAttribute, QUrl::fromLocalFile(path)));
        }
        devlog::ScopedCapture log;
        const Imported imported = import(path);
        ASSERT_TRUE(imported.version && imported.masterVersion);
        for (const auto& v : {imported.masterVersion, imported.version}) {
            const QString expected = QString::fromLatin1(c.constellation);
            EXPECT_EQ(Constellation::abbreviationWithCode(v->constellation()), expected);
            if (expected.isEmpty()) {
                EXPECT_TRUE(v->wcs().isNull());
                EXPECT_EQ(v->rightAscension(), -999);
                EXPECT_EQ(tagNames(*v), Names{});
                continue;
            }
            EXPECT_NEAR(v->rightAscension(), kLeoRA, 1e-9);
            EXPECT_NEAR(v->declination(), kLeoDec, 1e-9);
            EXPECT_NEAR(v->pixelScaleWidth(), 1e-3, 1e-12);
            EXPECT_EQ(tagNames(*v), Names{"Leo"});
            const auto stored = WCS::initWithString(v->wcs());
            ASSERT_TRUE(stored);
            EXPECT_NEAR(stored->fiducialWorldPoint().x, kLeoRA, 1e-9);
        }
        EXPECT_EQ(imported.version->wcs(), imported.masterVersion->wcs());
    }
}

// The first visible version: the master version's attributes, canvas, tags and note, weight 1
// and in the library, number 1 beside the master version's 0; neither is in a stack, and the
// image document now belongs to the library and to the master version.
TEST_F(VersionCreationTest, TheVisibleVersionTakesOverTheMasterVersion) {
    const QString path = outside(QStringLiteral("light.fits"));
    Cards extra = kFile.tanCards(kLeoRA, kLeoDec);
    extra.insert(extra.end(), {{"OBJECT", "'M 66'"},
                               {"EXPTIME", "300.0"},
                               {"FILTER", "'Ha'"},
                               {"IMAGETYP", "'Light Frame'"},
                               {"TELESCOP", "'Refractor'"},
                               {"DATE-OBS", "'2024-03-09T21:30:15'"}});
    writeAll(path, kFile.fitsFile(extra));
    auto probe = contextops::newObject<MOVersion>(m_context);
    const bool notesKept = m_document->noteManager()
                               ->writeNote(AttributedString(QStringLiteral("probe")), probe->uuid())
                               .has_value();

    const QUrl url = QUrl::fromLocalFile(path);
    auto file = MOMasterFile::masterFileWithURL(url, m_context);
    ASSERT_TRUE(file);
    auto master = contextops::newObject<MOMaster>(m_context);
    master->setMasterType(1);
    master->setFile(file);
    auto document = ImageDocument::initWithContentsOfURL(url, type_identifiers::typeIdentifierForFile(path));
    ASSERT_TRUE(document);
    const AttributedString note(QStringLiteral("Thin clouds after midnight"));
    (*document)->image()->mergePropertyWithStandardPath(QStringLiteral("notes"), QVariant::fromValue(note));
    auto version = MOVersion::createInitialVersions(m_context, master, *document, &m_noCatalogs);
    ASSERT_TRUE(version);
    auto masterVersion = master->masterVersion();
    ASSERT_TRUE(masterVersion);

    EXPECT_EQ(masterVersion->versionNumber(), 0);
    EXPECT_EQ(version->versionNumber(), 1);
    EXPECT_EQ(master->versions().size(), 2u);
    EXPECT_EQ(version->master(), master);
    EXPECT_FALSE(version->stack());
    EXPECT_FALSE(masterVersion->stack());
    EXPECT_EQ(version->weight(), 1.0);
    EXPECT_EQ(version->versionState(), 1);
    EXPECT_FALSE(version->locked());
    EXPECT_EQ(version->rating(), 0);
    EXPECT_EQ(version->canvasSize(), QSize(16, 12));
    EXPECT_EQ(masterVersion->canvasSize(), QSize(16, 12));
    EXPECT_EQ(version->objectName(), QStringLiteral("M 66"));
    EXPECT_EQ(version->exposureDuration(), 300.0);
    EXPECT_EQ(version->filterName(), QStringLiteral("Ha"));
    EXPECT_EQ(version->telescopeName(), QStringLiteral("Refractor"));
    EXPECT_TRUE(version->exposureDate().isValid());
    for (const char* key :
         {"name", "exposureDate", "exposureDuration", "filterName", "imageType", "rightAscension",
          "declination", "positionAngle", "constellation", "wcs", "binningWidth", "pixelScaleWidth",
          "objectName", "telescopeName", "masterMedian", "masterHFD"})
        EXPECT_EQ(version->value(QString::fromLatin1(key)), masterVersion->value(QString::fromLatin1(key)))
            << key;
    EXPECT_EQ(tagNames(*version), tagNames(*masterVersion));
    EXPECT_EQ(tagNames(*version), Names{"Leo"});
    EXPECT_EQ((*document)->version(), masterVersion);
    EXPECT_EQ((*document)->libraryDocument(), m_document);
    if (notesKept) {
        const auto notes = m_document->noteManager();
        EXPECT_EQ(notes->readNote(masterVersion->uuid()).value_or(AttributedString()), note);
        EXPECT_EQ(notes->readNote(version->uuid()).value_or(AttributedString()), note);
    }
}

// The survey plate of astropy's tests, imported where it lies: its header names the Digitized Sky
// Survey and holds a gnomonic solution in Centaurus, which both versions carry with their tag.
TEST_F(VersionCreationTest, TheSurveyPlateArrivesWithItsOriginAndSolution) {
    const auto data = astropyWCSData();
    if (!data)
        GTEST_SKIP() << "astropy's WCS test data is not installed";
    const QString path = QDir(*data).filePath(kSurveyPlate);
    const Expected<QString> header = FITSKeyword::fitsKeywordsStringWithContentsOfURL(path);
    ASSERT_TRUE(header);
    const auto plate = WCS::initWithString(*header);
    ASSERT_TRUE(plate);
    const Imported imported = import(path);
    ASSERT_TRUE(imported.version && imported.masterVersion);
    EXPECT_EQ(imported.master->sourceId(), 2);
    for (const auto& v : {imported.masterVersion, imported.version}) {
        EXPECT_EQ(Constellation::abbreviationWithCode(v->constellation()), QStringLiteral("Cen"));
        EXPECT_EQ(tagNames(*v), Names{"Cen"});
        EXPECT_EQ(v->wcs(), masterFrameText(*plate));
        EXPECT_EQ(v->rightAscension(), plate->fiducialWorldPoint().x);
        EXPECT_EQ(v->declination(), plate->fiducialWorldPoint().y);
    }
}

// The attribute as another program writes it: setfattr puts a solution on a FITS file without WCS
// keywords, and the import finds it.
TEST_F(VersionCreationTest, ASolutionSetWithSetfattrIsFound) {
    const QString setfattr = QStandardPaths::findExecutable(QStringLiteral("setfattr"));
    if (setfattr.isEmpty())
        GTEST_SKIP() << "setfattr (attr) is not installed";
    const QString path = outside(QStringLiteral("solved elsewhere.fits"));
    writeAll(path, kFile.fitsFile({{"OBJECT", "'Leo Triplet'"}}));
    QProcess process;
    process.start(setfattr, {QStringLiteral("-n"), QStringLiteral("user.com.quillfern.wcs"),
                             QStringLiteral("-v"), kFile.tanText(kLeoRA, kLeoDec), path});
    ASSERT_TRUE(process.waitForFinished(10000));
    if (process.exitCode() != 0)
        GTEST_SKIP() << "this file system keeps no user attributes: "
                     << process.readAllStandardError().toStdString();
    const Imported imported = import(path);
    ASSERT_TRUE(imported.version);
    EXPECT_EQ(Constellation::abbreviationWithCode(imported.version->constellation()), QStringLiteral("Leo"));
    EXPECT_NEAR(imported.version->rightAscension(), kLeoRA, 1e-9);
    EXPECT_EQ(tagNames(*imported.version), Names{"Leo"});
}

// The import's shape: workers each with a private child context, worker i taking files i, i + n,
// ..., saving into the document's context while the main thread keeps serving it.
TEST_F(VersionCreationTest, WorkersWithPrivateContextsImportSideBySide) {
    constexpr int kFiles = 12;
    constexpr int kWorkers = 4;
    QStringList paths;
    for (int i = 0; i < kFiles; ++i) {
        paths << outside(QStringLiteral("frame%1.fits").arg(i));
        const bool leo = i % 3 != 0;
        writeAll(paths.back(), kFile.fitsFile(leo ? kFile.tanCards(kLeoRA + 0.01 * i, kLeoDec)
                                                  : kFile.tanCards(kVirgoRA, kVirgoDec)));
    }
    std::atomic<int> finished = 0;
    std::atomic<int> failures = 0;
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            const auto child = contextops::privateManagedObjectContext(m_context);
            for (int i = w; i < kFiles; i += kWorkers) {
                const QUrl url = QUrl::fromLocalFile(paths[i]);
                auto file = MOMasterFile::masterFileWithURL(url, child);
                auto document = ImageDocument::initWithContentsOfURL(url, NLITypeIdentifierFITS);
                if (!file || !document) {
                    ++failures;
                    continue;
                }
                std::shared_ptr<MOMaster> master;
                child->performAndWait([&] {
                    master = contextops::newObject<MOMaster>(child);
                    master->setMasterType(1);
                    master->setFile(file);
                });
                if (!MOVersion::createInitialVersions(child, master, *document, &m_noCatalogs))
                    ++failures;
            }
            child->performAndWait([&] {
                if (!child->save())
                    ++failures;
            });
            ++finished;
        });
    EXPECT_TRUE(spinUntil([&] { return finished.load() == kWorkers; }, std::chrono::seconds(120)));
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(failures.load(), 0);

    const auto masters = contextops::fetchObjectsForEntity<MOMaster>(m_context);
    ASSERT_EQ(masters.size(), std::size_t(kFiles));
    std::set<QString> names;
    for (const auto& master : masters) {
        ASSERT_EQ(master->versions().size(), 2u);
        const auto version = contextops::fetchObjectsForEntity<MOVersion>(
            m_context, QStringLiteral("master == %@ AND versionNumber == 1"),
            {QVariant::fromValue(master->objectID())});
        ASSERT_EQ(version.size(), 1u);
        const QString name = QFileInfo(master->file()->path()).fileName();
        names.insert(name);
        const int index = name.mid(5).section(QLatin1Char('.'), 0, 0).toInt();
        const QString expected = index % 3 != 0 ? QStringLiteral("Leo") : QStringLiteral("Vir");
        EXPECT_EQ(tagNames(*version.front()), Names{expected}) << name.toStdString();
    }
    EXPECT_EQ(names.size(), std::size_t(kFiles));

    // Every worker met "Leo" and "Vir" in its own context, yet the library holds one tag of each
    // name, below "Constellation", with both versions of every file of that constellation.
    ASSERT_TRUE(m_context->save());
    for (const auto& [name, files] : {std::pair{"Leo", 8}, std::pair{"Vir", 4}}) {
        const auto tags = contextops::fetchObjectsForEntity<MOVersionTag>(
            m_context, QStringLiteral("name ==[c] %@"), {QString::fromLatin1(name)});
        ASSERT_EQ(tags.size(), 1u) << name;
        ASSERT_TRUE(tags.front()->parent()) << name;
        EXPECT_EQ(tags.front()->parent()->name(), QStringLiteral("Constellation")) << name;
        EXPECT_EQ(tags.front()->versions().size(), std::size_t(2 * files)) << name;
    }
}

// ---- masterFromURL -----------------------------------------------------------------------------

// A downloaded survey plate becomes a FITS master inside the package: the file moves there, the
// master records its original name, the header's origin and the solution.
TEST_F(VersionCreationTest, ADownloadedFileMovesIntoThePackageAndBecomesAMaster) {
    const auto data = astropyWCSData();
    if (!data)
        GTEST_SKIP() << "astropy's WCS test data is not installed";
    const QString download = outside(kSurveyPlate);
    ASSERT_TRUE(QFile::copy(QDir(*data).filePath(kSurveyPlate), download));
    const QByteArray bytes = readAll(download);

    auto result = MOVersion::masterFromURL(QUrl::fromLocalFile(download), m_context, &m_noCatalogs);
    ASSERT_TRUE(result) << result.error().debugDescription().toStdString();
    const auto version = result->firstObject();
    const auto image = result->lastObject();
    ASSERT_TRUE(version && image);
    const auto master = version->master();
    ASSERT_TRUE(master);
    EXPECT_FALSE(QFile::exists(download));
    EXPECT_EQ(master->masterType(), 1);
    EXPECT_EQ(master->sourceId(), 2);
    EXPECT_EQ(master->dataId(), kSurveyPlate);
    EXPECT_FALSE(master->sourceFolder());
    EXPECT_EQ(master->layerType(), 1);
    EXPECT_EQ(master->layerCount(), 1);
    ASSERT_TRUE(master->file());
    EXPECT_TRUE(master->file()->isManaged());
    const QString stored = master->file()->resolveURL().toLocalFile();
    EXPECT_EQ(stored, master->managedMasterURL().toLocalFile());
    EXPECT_TRUE(stored.startsWith(packageFolder(QStringLiteral("Masters/"))));
    EXPECT_EQ(readAll(stored), bytes);
    EXPECT_EQ(version->canvasSize(), QSize(int(image->canvasWidth()), int(image->canvasHeight())));
    EXPECT_EQ(Constellation::abbreviationWithCode(version->constellation()), QStringLiteral("Cen"));
    EXPECT_EQ(tagNames(*version), Names{"Cen"});
    EXPECT_EQ(master->versions().size(), 2u);
}

// A step after the move that fails takes the downloaded file back where it was (also across file
// systems), deletes the master and removes its empty folder; when even that move fails, the error
// says where the file lies, and the file stays there. A file that never moved is not touched.
TEST_F(VersionCreationTest, AFailedDownloadImportPutsTheFileBack) {
    const QByteArray notAnImage = "<html><body>Service unavailable</body></html>";
    const QByteArray image = kFile.fitsFile({});
    const QString sharedMemory = QStringLiteral("/dev/shm");
    QTemporaryDir otherDevice(sharedMemory + QStringLiteral("/nightloom-XXXXXX"));
    enum class Failure { NotAnImage, NoMasterFile, NoWayBack, Missing };
    struct Case {
        const char* label;
        Failure failure;
        bool otherFileSystem;
    };
    const Case cases[] = {
        {"the file is no image", Failure::NotAnImage, false},
        {"the file is no image, from another file system", Failure::NotAnImage, true},
        {"the master file cannot be made", Failure::NoMasterFile, false},
        {"the way back is gone", Failure::NoWayBack, false},
        {"the file is not there", Failure::Missing, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.otherFileSystem && !otherDevice.isValid()) {
            std::printf("[ skipped  ] %s: no %s\n", c.label, qPrintable(sharedMemory));
            continue;
        }
        const QString folder = c.otherFileSystem ? otherDevice.filePath(QStringLiteral("d%1").arg(n))
                                                 : outside(QStringLiteral("download%1").arg(n));
        ++n;
        QDir().mkpath(folder);
        const QString download = QDir(folder).filePath(QStringLiteral("frame.fits"));
        const QByteArray bytes = c.failure == Failure::NotAnImage ? notAnImage : image;
        if (c.failure != Failure::Missing)
            writeAll(download, bytes);
        const QString masters = packageFolder(QStringLiteral("Masters"));
        const std::uint64_t mastersBefore = masterCount();

        // Refuses the attributes of files inside the package; for the way back, removes the
        // download's folder first.
        std::optional<ScopedAttributeReader> reader;
        if (c.failure == Failure::NoMasterFile || c.failure == Failure::NoWayBack)
            reader.emplace([&](const QString& path) -> Expected<FileAttributes> {
                if (path.startsWith(masters)) {
                    if (c.failure == Failure::NoWayBack)
                        QDir(folder).removeRecursively();
                    return fail(
                        Error::cocoa(Error::fileReadUnknown, QStringLiteral("unreadable attributes")));
                }
                return readFileAttributes(path);
            });

        devlog::ScopedCapture log;
        auto result = MOVersion::masterFromURL(QUrl::fromLocalFile(download), m_context, &m_noCatalogs);
        reader.reset();
        ASSERT_FALSE(result);
        EXPECT_EQ(masterCount(), mastersBefore);
        EXPECT_EQ(contextops::countObjectsForEntity<MOMasterFile>(m_context), 0u);
        EXPECT_EQ(contextops::countObjectsForEntity<MOVersion>(m_context), 0u);

        // Every container the library made: empty ones are gone.
        QStringList leftInPackage;
        for (const QFileInfo& first : QDir(masters).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
            for (const QFileInfo& container :
                 QDir(first.filePath()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
                for (const QFileInfo& item :
                     QDir(container.filePath())
                         .entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
                    leftInPackage << item.filePath();
        for (const QFileInfo& first : QDir(masters).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
            for (const QFileInfo& container :
                 QDir(first.filePath()).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
                if (QDir(container.filePath())
                        .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
                    ADD_FAILURE() << "empty container left: " << container.filePath().toStdString();

        switch (c.failure) {
        case Failure::NoWayBack: {
            ASSERT_EQ(leftInPackage.size(), 1);
            EXPECT_EQ(readAll(leftInPackage.front()), bytes);
            EXPECT_TRUE(result.error().localizedDescription().contains(leftInPackage.front()))
                << result.error().localizedDescription().toStdString();
            QFile::remove(leftInPackage.front());
            QDir().rmdir(QFileInfo(leftInPackage.front()).path());
            break;
        }
        case Failure::Missing:
            EXPECT_TRUE(leftInPackage.isEmpty());
            EXPECT_FALSE(QFile::exists(download));
            break;
        default:
            EXPECT_TRUE(leftInPackage.isEmpty()) << leftInPackage.join(QLatin1Char(' ')).toStdString();
            EXPECT_EQ(readAll(download), bytes);
        }
    }
}

// ---- masterFromVersionImagePair ----------------------------------------------------------------

// A rendered image becomes a master of the own format in the package. From a stack version, the
// master names that stack version as its origin and the new version goes into the album's loose
// versions; from any other version, the master keeps that version's origin and the new version
// its stack. Either way the new version carries the given version's attributes and tags, but not
// its render options (the picture has them applied: a debayer run again on it fails) nor its
// median, size and adjustment flag, which are the new picture's.
TEST_F(VersionCreationTest, ARenderedImageBecomesAMasterOfTheOwnFormat) {
    LibraryBuilder build(m_context);
    auto album = build.album(QStringLiteral("Leo"));
    auto stack = build.explicitStack(album, 3);
    std::shared_ptr<MOVersion> stackVersion = stack->stackVersion();
    auto member = stack->pickVersion();
    auto origin = member->master();
    origin->setSourceId(5);
    origin->setDataId(QStringLiteral("ADP.2024-03-09"));
    auto tag = build.make<MOVersionTag>();
    tag->setName(QStringLiteral("Leo Triplet"));
    for (const auto& v : {stackVersion, member}) {
        v->setRating(4);
        v->addToTags(tag);
        v->setMasterMedian(0);
        v->setHasAdjustments(true);
        v->setCanvasSize(QSizeF(48, 32));
        m_engine->options[v->uuid()] = {{QStringLiteral("Debayer.enable"), true}};
    }

    struct Case {
        const char* label;
        std::shared_ptr<MOVersion> version;
        int sourceId;
        QString dataId;
        std::shared_ptr<MOStack> stack;
    };
    const Case cases[] = {
        {"stack version", stackVersion, 1, stackVersion->uuid(), album->implicitStack()},
        {"member", member, 5, QStringLiteral("ADP.2024-03-09"), stack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::shared_ptr<PixelBuffer>> planes;
        for (const float offset : {100.0F, 200.0F, 300.0F}) {
            planes.push_back(flatPlane(24, 16, 0));
            planes.back()->mutableDataUsingBlock(
                [&](std::int64_t x, std::int64_t y, float* v) { *v = offset + float(x + 24 * y); });
        }
        const float greenMedian = PixelBufferStatistics(planes[1]).hmedian();
        auto image = MOImage::initRGBImage(planes);
        const QString imageUUID = image->uuid();
        auto result = MOVersion::masterFromVersionImagePair(MOVersion::VersionImagePair(c.version, image),
                                                            &m_noCatalogs);
        ASSERT_TRUE(result) << result.error().debugDescription().toStdString();
        const auto created = *result;
        ASSERT_TRUE(created);
        const auto master = created->master();
        ASSERT_TRUE(master && master != origin);
        EXPECT_EQ(master->masterType(), 0);
        EXPECT_EQ(master->sourceId(), c.sourceId);
        EXPECT_EQ(master->dataId(), c.dataId);
        EXPECT_EQ(master->layerType(), 2);
        EXPECT_EQ(master->layerCount(), 1);
        EXPECT_EQ(created->stack(), c.stack);
        EXPECT_EQ(created->versionNumber(), 1);
        EXPECT_EQ(created->name(), c.version->name());
        EXPECT_EQ(created->rating(), 4);
        EXPECT_EQ(tagNames(*created), Names{"Leo Triplet"});
        EXPECT_FALSE(m_engine->options.contains(created->uuid())) << "no step runs again on the picture";
        EXPECT_FALSE(created->hasAdjustments());
        EXPECT_EQ(created->canvasWidth(), 24);
        EXPECT_EQ(created->canvasHeight(), 16);
        ASSERT_TRUE(master->masterVersion());
        EXPECT_EQ(master->masterVersion()->masterMedian(), static_cast<double>(greenMedian));
        EXPECT_EQ(created->masterMedian(), static_cast<double>(greenMedian));
        EXPECT_GT(greenMedian, 200);
        EXPECT_EQ(image->uuid(), imageUUID) << "the given image is left as it was";

        const QString path = master->file()->resolveURL().toLocalFile();
        EXPECT_TRUE(path.endsWith(master->uuid() + QStringLiteral(".kxif"))) << path.toStdString();
        auto written = ImageDocument::initWithContentsOfURL(QUrl::fromLocalFile(path), NLITypeIdentifierKXIF);
        ASSERT_TRUE(written) << written.error().debugDescription().toStdString();
        EXPECT_EQ((*written)->image()->canvasSize(), (Size{24, 16}));
        EXPECT_NE((*written)->image()->uuid(), imageUUID);
    }
}

// A new master holds the rendered canvas, so its solution is the version's carried there: a star
// keeps its sky position at its new pixel on the new version (a version outside a stack is not
// aligned: the render skips its Align). A solution that cannot be carried (settings the render
// refuses) gives the new master none rather than a wrong one.
TEST_F(VersionCreationTest, ANewMasterOfACropCarriesTheSolutionToItsPixels) {
    LibraryBuilder build(m_context);
    auto album = build.album(QStringLiteral("Leo"));
    const SolutionFiles master{40, 30, 16};
    const auto truth = WCS::initWithString(master.tanText(kLeoRA, kLeoDec));
    ASSERT_TRUE(truth);
    const Point star{25.3, 12.8};
    const auto sky = truth->pixelToWorld(star);
    ASSERT_TRUE(sky);
    const struct Case {
        const char* label;
        QVariantMap options;
        bool carried;
        Point shift; // of the star on the new master
    } cases[] = {
        {"crop", {{"Crop.enable", true}, {"Crop.size", "{20, 16}"}}, true, {-10, -7}},
        {"crop and Align outside a stack",
         {{"Crop.enable", true}, {"Crop.size", "{20, 16}"}, {"Align.enable", true}},
         true,
         {-10, -7}},
        {"binning by 0", {{"Binning.enable", true}, {"Binning.x", 0.0}, {"Binning.y", 0.0}}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto version = build.loose(album);
        build.version(nullptr, 0, version->master())->setCanvasSize(QSizeF(40, 30));
        version->setCanvasSize(QSizeF(40, 30));
        version->updateWCSAttributes(*truth, Rect::make(0, 0, 40, 30), 17, &m_noCatalogs);
        m_engine->options[version->uuid()] = c.options;
        // The crop as rendered: its layer at the canvas's origin.
        auto image = MOImage::initGrayImage(flatPlane(20, 16, 1));
        image->setCanvasWidth(40);
        image->setCanvasHeight(30);
        auto result =
            MOVersion::masterFromVersionImagePair(MOVersion::VersionImagePair(version, image), &m_noCatalogs);
        ASSERT_TRUE(result) << result.error().debugDescription().toStdString();
        const auto created = *result;
        if (!c.carried) {
            EXPECT_TRUE(created->wcs().isEmpty());
            continue;
        }
        EXPECT_TRUE(hasMasterFrameCard(created->wcs()));
        const auto solution = WCS::initWithString(created->wcs());
        ASSERT_TRUE(solution);
        const auto there = solution->worldToPixel(*sky);
        ASSERT_TRUE(there);
        EXPECT_NEAR(there->x, star.x + c.shift.x, 1e-6);
        EXPECT_NEAR(there->y, star.y + c.shift.y, 1e-6);
    }
}

// A rendered image carries the note its file had; the new master's first version takes the note the
// user sees on the version it was made from, without an error about a note that is already there.
TEST_F(VersionCreationTest, ANewMasterTakesTheNoteOfItsVersion) {
    LibraryBuilder build(m_context);
    auto album = build.album(QStringLiteral("A"));
    auto version = build.loose(album);
    const auto notes = m_document->noteManager();
    const AttributedString edited(QStringLiteral("Guiding lost at 23:10"));
    if (!notes->writeNote(edited, version->uuid()))
        GTEST_SKIP() << "this library keeps no notes here";
    auto image = MOImage::initGrayImage(flatPlane(8, 8, 1));
    image->mergePropertyWithStandardPath(
        QStringLiteral("notes"), QVariant::fromValue(AttributedString(QStringLiteral("as imported"))));

    devlog::ScopedCapture log;
    auto result =
        MOVersion::masterFromVersionImagePair(MOVersion::VersionImagePair(version, image), &m_noCatalogs);
    ASSERT_TRUE(result) << result.error().debugDescription().toStdString();
    EXPECT_EQ(notes->readNote((*result)->uuid()).value_or(AttributedString()), edited);
    EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join('\n').toStdString();
}

// A master whose file cannot be recorded is taken away again with its written file and folder.
TEST_F(VersionCreationTest, AFailedRenderedMasterLeavesNothingBehind) {
    LibraryBuilder build(m_context);
    auto album = build.album(QStringLiteral("A"));
    auto version = build.loose(album);
    const std::uint64_t mastersBefore = masterCount();
    const QString masters = packageFolder(QStringLiteral("Masters"));
    ScopedAttributeReader reader([&](const QString& path) -> Expected<FileAttributes> {
        if (path.startsWith(masters))
            return fail(Error::cocoa(Error::fileReadUnknown, QStringLiteral("unreadable attributes")));
        return readFileAttributes(path);
    });
    devlog::ScopedCapture log;
    auto result = MOVersion::masterFromVersionImagePair(
        MOVersion::VersionImagePair(version, MOImage::initGrayImage(flatPlane(8, 8, 1))), &m_noCatalogs);
    EXPECT_FALSE(result);
    EXPECT_EQ(masterCount(), mastersBefore);
    QStringList left;
    for (const QFileInfo& first : QDir(masters).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
        left << QDir(first.filePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char(' ')).toStdString();
}

// ---- versionFromMasterVersion ------------------------------------------------------------------

// A new version of the master as it was read at import, with the next number, in the stack of the
// version it was asked of.
TEST_F(VersionCreationTest, AVersionFromTheMasterVersionIsTheImportedState) {
    LibraryBuilder build(m_context);
    auto album = build.album(QStringLiteral("A"));
    const QString path = outside(QStringLiteral("m66.fits"));
    Cards extra = kFile.tanCards(kLeoRA, kLeoDec);
    extra.push_back({"OBJECT", "'M 66'"});
    writeAll(path, kFile.fitsFile(extra));
    const Imported imported = import(path);
    ASSERT_TRUE(imported.version);
    const auto edited = imported.version;
    edited->setStack(album->implicitStack());
    edited->setObjectName(QStringLiteral("Renamed"));
    edited->setRating(5);
    auto second = edited->duplicateVersion();
    EXPECT_EQ(second->versionNumber(), 2);

    auto fresh = second->versionFromMasterVersion();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->versionNumber(), 3);
    EXPECT_EQ(fresh->master(), imported.master);
    EXPECT_EQ(fresh->stack(), album->implicitStack());
    EXPECT_EQ(fresh->objectName(), QStringLiteral("M 66"));
    EXPECT_EQ(fresh->rating(), 0);
    EXPECT_EQ(fresh->createdDate(), imported.masterVersion->createdDate());
    EXPECT_EQ(tagNames(*fresh), Names{"Leo"});

    auto lone = build.make<MOVersion>();
    EXPECT_FALSE(lone->versionFromMasterVersion());
}

} // namespace
} // namespace nl::test
