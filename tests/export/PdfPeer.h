#pragma once

// What poppler's tools read of a PDF file we wrote: the page count (pdfinfo), a page's text
// (pdftotext), a page's picture (pdftoppm) and the number of pictures in the file (pdfimages). Each answers
// nothing when its tool is missing or fails; tests skip without the tools.

#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace nl::exporting::pdf_peer {

inline bool hasPdfTools() {
    for (const char* tool : {"pdfinfo", "pdftotext", "pdftoppm", "pdfimages"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return false;
    return true;
}

inline QString runPdfTool(const QString& tool, const QStringList& arguments) {
    QProcess process;
    process.start(tool, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// -1 when pdfinfo cannot read the file.
inline int pdfPageCount(const QString& path) {
    const auto match =
        QRegularExpression(QStringLiteral("^Pages:\\s+(\\d+)$"), QRegularExpression::MultilineOption)
            .match(runPdfTool(QStringLiteral("pdfinfo"), {path}));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// The pictures the file holds (its image objects, soft masks left out); -1 when pdfimages
// cannot read the file.
inline int pdfImageCount(const QString& path) {
    const QString list = runPdfTool(QStringLiteral("pdfimages"), {QStringLiteral("-list"), path});
    if (list.isEmpty())
        return -1;
    int count = 0;
    // Two heading lines, then one line per picture: page, number, type ("image", "smask", ...).
    for (const QString& line : list.split(u'\n').mid(2))
        if (line.simplified().section(u' ', 2, 2) == QStringLiteral("image"))
            ++count;
    return count;
}

// The page's text (pages count from 1).
inline QString pdfPageText(const QString& path, int page) {
    return runPdfTool(QStringLiteral("pdftotext"),
                      {QStringLiteral("-f"), QString::number(page), QStringLiteral("-l"),
                       QString::number(page), QStringLiteral("-layout"), path, QStringLiteral("-")});
}

// The page drawn at 72 dots per inch: one pixel per point.
inline QImage pdfPageImage(const QString& path, int page) {
    QTemporaryDir folder;
    const QString prefix = folder.filePath(QStringLiteral("page"));
    runPdfTool(QStringLiteral("pdftoppm"),
               {QStringLiteral("-f"), QString::number(page), QStringLiteral("-l"), QString::number(page),
                QStringLiteral("-r"), QStringLiteral("72"), QStringLiteral("-png"),
                QStringLiteral("-singlefile"), path, prefix});
    return QImage(prefix + QStringLiteral(".png"));
}

// The share of the rectangle's pixels that are not white.
inline double inkShare(const QImage& image, const QRect& rect) {
    const QRect inside = rect & image.rect();
    if (inside.isEmpty())
        return 0;
    qint64 ink = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (QColor(image.pixel(x, y)).lightness() < 240)
                ++ink;
    return double(ink) / double(inside.width() * inside.height());
}

} // namespace nl::exporting::pdf_peer
