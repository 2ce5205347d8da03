// Overlay labels drawn off the GUI thread: the tile workers run on the pool, whose threads come
// and go, and several sheets paint at once.

#include "canvas/overlays/OverlayLabel.h"
#include "export/PdfPeer.h"

#include <atomic>
#include <thread>
#include <vector>

#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::canvas {
namespace {

std::vector<OverlayLabel> someLabels() {
    std::vector<OverlayLabel> labels;
    const QString texts[] = {
        QStringLiteral("M 42\nOrion Nebula"), QStringLiteral("NGC 1976"),    QStringLiteral("α Ori"),
        QStringLiteral("ω Cen – 3.9"),        QStringLiteral("03h 46m 24s"), QStringLiteral("+24° 07′")};
    for (const double size : {9.0, 10.0, 12.0, 17.0})
        for (const QString& text : texts)
            labels.push_back(OverlayLabel::styled(text, Qt::yellow, size));
    return labels;
}

QImage drawn(const std::vector<OverlayLabel>& labels, double phase = 0) {
    QImage image(160, 40 * int(labels.size()), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    for (std::size_t i = 0; i < labels.size(); ++i)
        labels[i].draw(painter, QPointF(2.5 + phase, 40.0 * double(i) + 2.25 + phase), i % 2 == 0);
    painter.end();
    return image;
}

// The tile workers of several sheets, as the pool runs them: each sheet's copies of the labels
// are drawn by one thread at a time, but not always the same one. All are drawn first by one
// thread, which then ends (its fonts with it); then each sheet by a thread of its own, all at once,
// again and again at other sub-pixel places (glyphs the first thread never rendered), while the
// GUI thread draws the labels; then by threads that start afresh. Every picture is the GUI
// thread's. A layout kept in a label from one thread's draw for another's crashes here: the
// sheets' threads render glyphs at once with the fonts of the thread that laid them out, which
// has ended.
TEST(OverlayLabel, SheetsDrawnByThreadsThatComeAndGoDrawAsTheGuiThreadDoes) {
    const std::vector<OverlayLabel> labels = someLabels();
    const QImage expected = drawn(labels);
    constexpr int sheets = 6;
    std::vector<std::vector<OverlayLabel>> copies(sheets);
    for (std::vector<OverlayLabel>& sheet : copies)
        for (const OverlayLabel& label : labels)
            sheet.push_back(label.unshared());

    std::vector<QImage> first(sheets);
    std::thread([&] {
        for (int s = 0; s < sheets; ++s)
            first[s] = drawn(copies[s]);
    }).join();
    for (const QImage& picture : first)
        EXPECT_EQ(picture, expected);

    constexpr int rounds = 8;
    std::atomic<int> differing = 0;
    std::vector<std::thread> painters;
    for (int s = 0; s < sheets; ++s)
        painters.emplace_back([&, s] {
            for (int round = 0; round < rounds; ++round)
                if (drawn(copies[s], 0.125 * (round % 4)) != drawn(labels, 0.125 * (round % 4)))
                    ++differing;
        });
    for (int round = 0; round < rounds; ++round)
        EXPECT_EQ(drawn(labels), expected);
    for (std::thread& painter : painters)
        painter.join();
    EXPECT_EQ(differing.load(), 0);

    for (int s = 0; s < sheets; ++s) {
        QImage later;
        std::thread([&] { later = drawn(copies[s]); }).join();
        EXPECT_EQ(later, expected);
    }
}

// On a page the rim is a shape: the page's text holds each label once, so that copying or
// searching it finds every name once. The rim still shows: white labels leave ink on white paper.
TEST(OverlayLabel, APageHoldsAHaloedLabelsTextOnce) {
    namespace pdf = exporting::pdf_peer;
    if (!pdf::hasPdfTools())
        GTEST_SKIP() << "poppler's pdftotext and pdftoppm read the page";
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("labels.pdf"));
    const std::vector<OverlayLabel> labels{
        OverlayLabel::styled(QStringLiteral("NGC 7000"), Qt::white, 14),
        OverlayLabel::styled(QStringLiteral("M 42\nOrion"), Qt::white, 14)};
    {
        QPdfWriter writer(path);
        writer.setResolution(72);
        QPainter painter(&writer);
        labels[0].draw(painter, QPointF(100, 100), true);
        labels[1].draw(painter, QPointF(100, 200), true);
    }
    const QString text = pdf::pdfPageText(path, 1);
    for (const char* word : {"NGC 7000", "M 42", "Orion"})
        EXPECT_EQ(text.count(QLatin1String(word)), 1) << word << " in:\n" << text.toStdString();
    const QImage page = pdf::pdfPageImage(path, 1);
    ASSERT_FALSE(page.isNull());
    EXPECT_GT(pdf::inkShare(page, page.rect()), 0.0001) << "the rims";
}

} // namespace
} // namespace nl::canvas
