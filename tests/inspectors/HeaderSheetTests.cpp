// The FITS header sheet over real files: a FITS file of two HDUs written with CFITSIO (and read
// again by astropy where it is installed), an XISF file with FITS keywords, a master kind without
// a header; the card lines, the find field, and the sheet opened through the registry's factory.

#include "InspectorsTestSupport.h"
#include "foundation/system/NativeNames.h"
#include "inspectors/HeaderController.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "support/AsNobody.h"
#include "support/LibraryWindowScreenshots.h"
#include "support/PythonPeer.h"

#include <fitsio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QtEndian>

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

// A FITS file of a 4×3 primary image and a 2×2 image extension, each with a keyword of its own.
QString writeTwoHDUFits(const QString& path) {
    // CFITSIO calls do nothing once status is above zero, so the calls run in a row and one test
    // at the end decides; on failure the caller gets an empty path.
    fitsfile* file = nullptr;
    int status = 0;
    // The leading "!" tells CFITSIO to replace a file already at that path instead of failing.
    const QByteArray name = ("!" + path).toLocal8Bit();
    long primary[2] = {4, 3};
    long extension[2] = {2, 2};
    fits_create_file(&file, name.constData(), &status);
    fits_create_img(file, SHORT_IMG, 2, primary, &status);
    fits_write_key_str(file, "OBJECT", "M 42", "target", &status);
    // Creating an image makes it the current HDU, and keywords go to the current HDU. OBJECT must
    // therefore be written before this call and EXTNAME after it, or each would land in the wrong
    // header.
    fits_create_img(file, FLOAT_IMG, 2, extension, &status);
    fits_write_key_str(file, "EXTNAME", "FLAT", "the second HDU", &status);
    fits_close_file(file, &status);
    return status == 0 ? path : QString();
}

// A one-pixel XISF file whose image carries the keywords (XML elements).
QString writeXISF(const QString& path, const QByteArray& keywords) {
    // The header has to state where its own pixel data begins, which depends on the header's
    // length. Padding the position to six digits keeps that length the same whatever the number.
    const auto header = [&](int position) {
        return R"(<?xml version="1.0" encoding="UTF-8"?><xisf xmlns="http://www.pixinsight.com/xisf" version="1.0">)"
               R"(<Image geometry="1:1:1" sampleFormat="UInt8" colorSpace="Gray" location="attachment:)" +
               QByteArray::number(position).rightJustified(6, '0') + R"(:1">)" + keywords + "</Image></xisf>";
    };
    // The first pass with position 0 only measures the XML. The 16 is the 8-byte signature, the
    // 4-byte length and 4 reserved bytes; a header of 300 bytes gives 316, written as 000316.
    const QByteArray xml = header(16 + int(header(0).size()));
    QByteArray bytes("XISF0100");
    char length[4];
    qToLittleEndian<quint32>(quint32(xml.size()), length);
    // The order is fixed by the offset computed above: length, four zero bytes, XML, then the
    // single pixel byte, which is the attachment of size 1 that the location names.
    bytes.append(length, 4).append(4, '\0').append(xml).append('\x7f');
    QFile file(path);
    // A short write counts as a failure too, so a truncated file is never handed to a test as a
    // good one.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

// Fixture that gives a test a temporary folder for its image files and opens the sheet the way the
// application does. In these tests kind 1 goes with FITS files and kind 3 with XISF files.
class HeaderSheet : public InspectorsFixture {
protected:
    // A version whose master is the file, of the kind given.
    std::shared_ptr<MOVersion> versionOfFile(const QString& path, int masterType) {
        auto made = version(QStringLiteral("Light"));
        made->master()->setMasterType(masterType);
        // The file should exist when this is called: a test that needs a missing file creates it,
        // builds the version and only then deletes it.
        made->master()->setFile(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), context));
        return made;
    }
    // Opens the sheet through the registry, as the browser's command does, and waits for its text.
    HeaderController* openAndLoad(const std::shared_ptr<MOVersion>& v) {
        const auto& factory = app::PaneRegistry::shared().headerSheetFactory();
        if (!factory)
            return nullptr;
        // The factory's result is not used here, so the new sheet is found by comparing the
        // window's children before and after the call. Sheets opened earlier in the same test may
        // still be children and must not be picked up again.
        const auto before = window->mainWindow()->findChildren<HeaderController*>();
        factory(document, v);
        HeaderController* sheet = nullptr;
        for (auto* made : window->mainWindow()->findChildren<HeaderController*>())
            if (!before.contains(made))
                sheet = made;
        QElapsedTimer waited;
        waited.start();
        // Loading finishes while events are served, so the loop drains them until the sheet
        // reports that it is loaded, for ten seconds at most.
        while (sheet && !sheet->isLoaded() && waited.elapsed() < 10000)
            drain();
        // A sheet that never appeared and one that never finished loading both give null, which
        // the callers assert on.
        return sheet && sheet->isLoaded() ? sheet : nullptr;
    }
    QTemporaryDir dir;
};

// Each line ends with a newline, the last one included, and empty text gives no line at all. With
// 83 characters the result is one line of 80 and one of 3, not padded.
TEST(HeaderCardLines, CutsTheTextInto80CharacterLines) {
    const QString a(80, QLatin1Char('A'));
    const QString b(80, QLatin1Char('B'));
    const struct {
        QString text;
        QString lines;
    } cases[] = {
        {QString(), QString()},
        {a, a + QLatin1Char('\n')},
        {a + b, a + QLatin1Char('\n') + b + QLatin1Char('\n')},
        // A last partial card is shown as it is.
        {a + QStringLiteral("END"), a + QStringLiteral("\nEND\n")},
    };
    // The text's length is printed on failure because it differs for each case and so identifies
    // it.
    for (const auto& c : cases)
        EXPECT_EQ(HeaderController::cardLines(c.text), c.lines) << c.text.size();
}

TEST_F(HeaderSheet, FITSMasterShowsTheCardsOfEveryHDUOneALine) {
    const QString path = writeTwoHDUFits(dir.filePath(QStringLiteral("light.fits")));
    ASSERT_FALSE(path.isEmpty());
    auto* sheet = openAndLoad(versionOfFile(path, 1));
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    // The text ends in a newline, so a plain split would leave an empty last piece that fails the
    // width check below.
    const QStringList lines = sheet->textView()->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_FALSE(lines.isEmpty());
    for (const QString& line : lines)
        EXPECT_EQ(line.size(), 80) << line.toStdString();
    // Gives the index of the first line with that start, or -1. The cast keeps both return types
    // equal, which the lambda's deduced return type requires.
    const auto indexOf = [&](const QString& start) {
        for (qsizetype i = 0; i < lines.size(); ++i)
            if (lines[i].startsWith(start))
                return i;
        return qsizetype(-1);
    };
    // The closing quote is left out because CFITSIO pads short string values with blanks to eight
    // characters, as the full 'IMAGE   ' in the next search shows.
    const qsizetype object = indexOf(QStringLiteral("OBJECT  = 'M 42"));
    const qsizetype extension = indexOf(QStringLiteral("XTENSION= 'IMAGE   '"));
    const qsizetype extname = indexOf(QStringLiteral("EXTNAME = 'FLAT"));
    // Only the first index needs a test against zero. The other two must be greater than the one
    // before, so a missing card, at -1, fails as well, and the order of the HDUs is proved with
    // it.
    EXPECT_GE(object, 0);
    EXPECT_GT(extension, object);
    EXPECT_GT(extname, extension);
    // One END card for each HDU, filled with blanks to the full card width.
    EXPECT_EQ(lines.count(QStringLiteral("END").leftJustified(80)), 2);

    // astropy reads the same file: its cards of both HDUs, in order, are the sheet's lines.
    const auto python = nl::test::pythonWithModules({QStringLiteral("astropy")});
    // Skipping leaves the test here, after the checks that need no Python have already run.
    if (!python)
        GTEST_SKIP() << "astropy is not installed";
    // The script prints one card per line without the block padding, so its output has the same
    // form as the sheet's text. The file's path reaches it as the first argument.
    const auto run = nl::test::runPython(*python, QStringLiteral(R"(
import sys
from astropy.io import fits
with fits.open(sys.argv[1]) as hdus:
    for hdu in hdus:
        text = hdu.header.tostring(padding=False)
        for i in range(0, len(text), 80):
            print(text[i:i + 80])
)"),
                                         {path});
    ASSERT_TRUE(run.started) << run.errorOutput.toStdString();
    QStringList peer = QString::fromLatin1(run.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QStringList ours = lines;
    // Blank cards are dropped on both sides, so the comparison covers the cards with content and
    // their order, not the blank filling.
    const auto blank = [](const QString& line) { return line.trimmed().isEmpty(); };
    ours.removeIf(blank);
    peer.removeIf(blank);
    EXPECT_EQ(ours, peer);
}

TEST_F(HeaderSheet, XISFMasterShowsItsKeywordsAsCardsAndOtherKindsNothing) {
    // The quotes around M 42 are part of the keyword's value, while GAIN carries a bare number.
    // The checks below expect both values to appear as they stand in the XML.
    const QString xisf = writeXISF(dir.filePath(QStringLiteral("light.xisf")),
                                   R"(<FITSKeyword name="OBJECT" value="'M 42'" comment="target"/>)"
                                   R"(<FITSKeyword name="GAIN" value="100" comment=""/>)");
    ASSERT_FALSE(xisf.isEmpty());
    auto* sheet = openAndLoad(versionOfFile(xisf, 3));
    ASSERT_TRUE(sheet);
    const QStringList lines = sheet->textView()->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Two keywords and the END card, which the XML does not contain and the sheet adds.
    ASSERT_EQ(lines.size(), 3) << sheet->textView()->toPlainText().toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("OBJECT  = 'M 42'"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QStringLiteral(" /target"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("GAIN    = 100")));
    EXPECT_FALSE(lines[1].contains(QLatin1Char('/'))) << "a keyword without comment has no comment part";
    EXPECT_EQ(lines[2], QStringLiteral("END").leftJustified(80));
    sheet->done(HeaderController::Abort);

    // A KXIF master, a master whose file is gone, an XISF file that is not one: empty sheets.
    const QString other = dir.filePath(QStringLiteral("light.kxif"));
    {
        // The inner block closes the file, so its bytes are on disk before a sheet reads it.
        QFile file(other);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not an image");
    }
    // The same bytes are tried under both kinds. The sheet must still report itself loaded when it
    // has nothing to show, or openAndLoad would time out and return null.
    for (const int kind : {0, 3}) {
        auto* empty = openAndLoad(versionOfFile(other, kind));
        ASSERT_TRUE(empty) << kind;
        EXPECT_TRUE(empty->textView()->toPlainText().isEmpty()) << kind;
        empty->done(HeaderController::Abort);
        drain();
    }
    // This version is used as the fixture builds it, with no call to setFile.
    auto* noFile = openAndLoad(version(QStringLiteral("No file")));
    ASSERT_TRUE(noFile);
    EXPECT_TRUE(noFile->textView()->toPlainText().isEmpty());
}

// A master whose name is not UTF-8 is read by its bytes; one that cannot be read leaves the cards
// empty and says why, in the canvas's words.
TEST_F(HeaderSheet, AMasterNamedInOtherBytesShowsItsCardsAndAnUnreadableOneSaysWhy) {
    const QString plain = writeTwoHDUFits(dir.filePath(QStringLiteral("plain.fits")));
    ASSERT_FALSE(plain.isEmpty());
    // The byte FF never occurs in valid UTF-8. The file is written under a plain name and renamed
    // through the system call, since a QString turned into local bytes might not reproduce that
    // byte.
    const QByteArray bytes = QFile::encodeName(dir.path()) + "/latin\xFF.fits";
    ASSERT_EQ(::rename(QFile::encodeName(plain).constData(), bytes.constData()), 0);
    // Qt's own removal of the folder cannot name the file.
    const auto removal = qScopeGuard([&] { ::unlink(bytes.constData()); });
    const QString foreign = decodedName(bytes);
    auto* sheet = openAndLoad(versionOfFile(foreign, 1));
    ASSERT_TRUE(sheet);
    // isHidden reads the widget's own flag, so the result does not depend on whether the window
    // around it is on screen.
    EXPECT_TRUE(sheet->messageLabel()->isHidden());
    EXPECT_TRUE(sheet->textView()->toPlainText().contains(QStringLiteral("OBJECT  = 'M 42")))
        << sheet->textView()->toPlainText().toStdString();
    sheet->done(HeaderController::Abort);
    drain();

    // Gone since it was recorded; an XISF file that is not one (made first, so that it cannot
    // take the gone file's identity, which its bookmark would follow).
    const QString damaged = writeXISF(dir.filePath(QStringLiteral("damaged.xisf")), QByteArray());
    // Twelve bytes keep the signature and the length field (8 + 4) and cut everything after them:
    // the file starts like an XISF file, but the header it announces is missing.
    ASSERT_TRUE(QFile::resize(damaged, 12));
    const QString gone = dir.filePath(QStringLiteral("gone.fits"));
    {
        QFile file(gone);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("gone");
    }
    // The version is built while the file is still there and the file is removed afterwards, so
    // the master has recorded a file that has since vanished.
    const auto goneVersion = versionOfFile(gone, 1);
    ASSERT_TRUE(QFile::remove(gone));
    const struct {
        std::shared_ptr<MOVersion> version;
        QString says;
    } cases[] = {
        {goneVersion, QStringLiteral("The header cannot be shown. The file “%1” doesn’t exist.").arg(gone)},
        {versionOfFile(damaged, 3), QStringLiteral("The header cannot be shown. ")},
    };
    for (const auto& c : cases) {
        auto* unreadable = openAndLoad(c.version);
        ASSERT_TRUE(unreadable);
        EXPECT_FALSE(unreadable->messageLabel()->isHidden());
        EXPECT_TRUE(unreadable->messageLabel()->text().startsWith(c.says))
            << unreadable->messageLabel()->text().toStdString();
        // The first case gives the whole sentence, ending in a full stop. The second gives only
        // the prefix, ending in a space, so the label must hold more text than that.
        EXPECT_TRUE(unreadable->messageLabel()->text().size() > c.says.size() || c.says.endsWith(u'.'))
            << "a reason follows";
        EXPECT_TRUE(unreadable->textView()->toPlainText().isEmpty());
        unreadable->done(HeaderController::Abort);
        drain();
    }

    // There but refused.
    const QString refused = writeTwoHDUFits(dir.filePath(QStringLiteral("refused.fits")));
    // QTemporaryDir makes its folder accessible to the owner only. Another user must be able to
    // pass through it, or the refusal would come from the folder and not from the file.
    ASSERT_EQ(::chmod(QFile::encodeName(dir.path()).constData(), 0755), 0);
    // Root can read a file whatever its mode, so under root the file stays readable by its owner
    // and the check relies on being run as another user. For an ordinary user, mode 0000 refuses
    // even the owner.
    ASSERT_EQ(::chmod(QFile::encodeName(refused).constData(), ::geteuid() == 0 ? 0600 : 0000), 0);
    const QString expected = QStringLiteral("The file “%1” cannot be read: Permission denied.").arg(refused);
    const auto says = [&] {
        // The reader is called directly, without sheet or window, so the check is a plain yes or
        // no that can be handed to the helper.
        const auto read = HeaderController::headerTextOfFile(1, refused);
        return !read && read.error().localizedDescription() == expected;
    };
    nl::test::expectAsNobody(says);
}

TEST_F(HeaderSheet, FindSelectsTheNextMatchAndWrapsRound) {
    const QString path = writeTwoHDUFits(dir.filePath(QStringLiteral("light.fits")));
    auto* sheet = openAndLoad(versionOfFile(path, 1));
    ASSERT_TRUE(sheet);
    sheet->find();
    // NAXIS1 is in both headers, 4 in the primary and 2 in the extension, so there are two matches
    // to step through.
    sheet->findField()->setText(QStringLiteral("NAXIS1"));
    ASSERT_TRUE(sheet->findNext());
    const int first = sheet->textView()->textCursor().selectionStart();
    EXPECT_EQ(sheet->textView()->textCursor().selectedText(), QStringLiteral("NAXIS1"));
    ASSERT_TRUE(sheet->findNext());
    const int second = sheet->textView()->textCursor().selectionStart();
    EXPECT_GT(second, first) << "the extension's NAXIS1";
    // The third search starts after the last match and has to continue from the top.
    ASSERT_TRUE(sheet->findNext());
    EXPECT_EQ(sheet->textView()->textCursor().selectionStart(), first) << "wraps round to the first";
    sheet->findField()->setText(QStringLiteral("NOSUCHKEY"));
    // A miss returns false and must leave the cursor alone; the selection is still the one the
    // wrapped search made.
    EXPECT_FALSE(sheet->findNext());
    EXPECT_EQ(sheet->textView()->textCursor().selectionStart(), first) << "a miss keeps the selection";
}

// On a real display: the sheet is drawn over the window, its cards in the text view.
TEST_F(HeaderSheet, ScreenshotHeaderSheetOverTheWindow) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the inspectors_screenshots test)";
    }
    QMainWindow* main = nl::test::showLibraryWindow(*window, {1200, 800});
    ASSERT_TRUE(main);
    const QString path = writeTwoHDUFits(dir.filePath(QStringLiteral("light.fits")));
    auto* sheet = openAndLoad(versionOfFile(path, 1));
    ASSERT_TRUE(sheet);
    // A picture taken before the sheet has settled could show it half drawn.
    ASSERT_TRUE(nl::test::waitUntilSettled(*sheet));
    EXPECT_TRUE(sheet->isVisible());
    const QImage shot = nl::test::screenshot(*sheet);
    nl::test::keepScreenshot(shot, QStringLiteral("inspectors-header-sheet.png"));
    const QColor background = sheet->textView()->palette().color(QPalette::Base);
    // Counts the pixels in the text area that differ from the view's base colour. An empty or
    // unpainted view would stay below the limit even if the sheet's frame were drawn.
    EXPECT_GT(nl::test::inkIn(shot, nl::test::rectInShot(*sheet, *sheet->textView()->viewport()), background),
              500)
        << "the cards are not drawn";
}

} // namespace
} // namespace nl::inspectors::test
