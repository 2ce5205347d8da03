// The preview pane on a virtual X display (run by the browser_screenshots test under xvfb-run): the
// picture is drawn fitted, and the outline of the canvas's visible part is drawn on the frame the
// pane computes for it, not beside it.

#include "BrowserTestSupport.h"
#include "browser/PreviewViewController.h"
#include "platform/UserDefaults.h"
#include "support/Screenshots.h"

#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

namespace nl::browser::test {
namespace {

class ScreenshotPreview : public BrowserFixture {};

TEST_F(ScreenshotPreview, OutlineOfTheVisiblePart) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs a real display (run by the browser_screenshots test)";
    }
    UserDefaults::setStandard(UserDefaults::makeInMemory());
    QTemporaryDir cache;
    ASSERT_TRUE(cache.isValid());
    const QColor sky(30, 40, 70);
    QImage picture(400, 200, QImage::Format_RGB32);
    picture.fill(sky);
    const QString source = path(QStringLiteral("preview.png"));
    ASSERT_TRUE(picture.save(source));

    auto version = named(QStringLiteral("M42"), build().album(QStringLiteral("Orion"))->implicitStack());
    version->setCanvasWidth(4000);
    version->setCanvasHeight(2000);

    QWidget host;
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    PreviewViewController pane(document, 0);
    pane.setCacheFolder(cache.path());
    layout->addWidget(pane.view());
    host.resize(300, 220);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    pane.setSource(version->uuid(), QUrl::fromLocalFile(source));
    ASSERT_FALSE(pane.imageView()->image().isNull());
    const QRectF visible(1000, 500, 1600, 800);
    pane.showVisibleBounds(version, visible);
    ASSERT_TRUE(nl::test::waitUntilSettled(host));

    const auto frame =
        PreviewViewController::outlineFrame(visible, QSize(4000, 2000), pane.imageView()->size());
    ASSERT_TRUE(frame);
    ASSERT_FALSE(pane.box()->isHidden());
    EXPECT_EQ(pane.box()->geometry(), *frame);

    const QImage shot = nl::test::screenshot(host);
    EXPECT_TRUE(nl::test::keepScreenshot(shot, QStringLiteral("preview-outline.png")));
    const qreal ratio = host.screen()->devicePixelRatio();
    const QRect onScreen(pane.imageView()->mapTo(&host, frame->topLeft()) * ratio, frame->size() * ratio);
    auto isSky = [&](QPoint p) {
        const QColor c = shot.pixelColor(p);
        return std::abs(c.red() - sky.red()) < 12 && std::abs(c.green() - sky.green()) < 12 &&
               std::abs(c.blue() - sky.blue()) < 12;
    };
    // Along each edge of the frame the outline is drawn; a few pixels inside and outside, the sky.
    int edge = 0;
    int around = 0;
    int samples = 0;
    for (int i = 4; i < onScreen.width() - 4; i += 7) {
        for (int y : {onScreen.top(), onScreen.bottom()}) {
            edge += !isSky({onScreen.left() + i, y});
            ++samples;
        }
        around += !isSky({onScreen.left() + i, onScreen.top() + 4}) +
                  !isSky({onScreen.left() + i, onScreen.top() - 4});
    }
    for (int i = 4; i < onScreen.height() - 4; i += 7) {
        for (int x : {onScreen.left(), onScreen.right()}) {
            edge += !isSky({x, onScreen.top() + i});
            ++samples;
        }
        around += !isSky({onScreen.left() + 4, onScreen.top() + i}) +
                  !isSky({onScreen.left() - 4, onScreen.top() + i});
    }
    EXPECT_EQ(edge, samples) << "the outline lies on the computed frame";
    EXPECT_EQ(around, 0) << "and nowhere near it";
    UserDefaults::setStandard(nullptr);
}

} // namespace
} // namespace nl::browser::test
