// Browser commands that read the pictures of every selected light, with the library's own render
// engine, on the road a user takes: three lights selected and one of them shown (the engine keeps
// the pixels of that one only). Share ▸ Save Images… is accepted each way a user accepts its panel,
// and every version's own picture is written into the folder the panel shows; a save that can
// write nothing says why. Reset with master sync takes each master version's attributes from its
// own master, and New Master makes each new master of its own light's picture
// (support/BlockPictures.h: a blank or repeated picture fails).

#include "BrowserTestSupport.h"
#include "browser/ResetWindowController.h"
#include "browser/commands/EditCommands.h"
#include "browser/commands/VersionCommands.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "render/engine/RenderEngine.h"
#include "render/previews/RenderPreviews.h"
#include "support/BlockPictures.h"

#include <map>
#include <mutex>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace nl::browser::test {
namespace {

using namespace std::chrono_literals;
using document::test::runUntil;
namespace n = document::notifications;

constexpr int Lights = 3;

class ShareSaveTest : public BrowserFixture {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override {
        o.renderEngineFactory = {}; // the library's own engine
        o.clock = document::DocumentClock::system();
    }
    void SetUp() override {
        BrowserFixture::SetUp();
        const auto album = build().album(QStringLiteral("Lights"));
        VersionSet selection;
        for (int i = 0; i < Lights; ++i) {
            const QString file = path(QStringLiteral("light%1.fits").arg(i + 1));
            // Each file names its own field, which its master version reads.
            ASSERT_TRUE(
                nl::test::blocks::writeFrame(i, file, {QStringLiteral("OBJECT  = 'Field %1'").arg(i + 1)}));
            auto imported = MOVersion::masterFromURL(QUrl::fromLocalFile(file), context);
            ASSERT_TRUE(imported) << imported.error().debugDescription().toStdString();
            const auto version = imported->firstObject();
            version->setName(QStringLiteral("Light %1").arg(i + 1));
            version->setStack(album->implicitStack());
            lights.push_back(version);
            selection.insert(version);
        }
        selectFolder(album);
        window->mainWindow()->resize(1000, 700);
        window->mainWindow()->show();
        document->setSelectedVersions(selection);
        document->post(document::events::WillFocusVersion{lights[1]->uuid()}, nullptr);
        drain();
    }

    // Share ▸ Save Images… with its panel open at `start`.
    QFileDialog* openPanel(const QString& start) {
        browser->shareVersions({});
        QMenu* menu = browser->shareMenu();
        auto* save = menu ? menu->findChild<QAction*>(QStringLiteral("shareSave")) : nullptr;
        if (!save)
            return nullptr;
        menu->close();
        save->trigger();
        QFileDialog* panel = nullptr;
        runUntil([&] { return (panel = window->mainWindow()->findChild<QFileDialog*>("shareSavePanel")); },
                 20s);
        if (panel)
            panel->setDirectory(start);
        return panel;
    }

    // The files written into the folder, by the number of the light whose picture each shows
    // (-1: none does).
    std::map<QString, int> written(const QString& folder) const {
        std::map<QString, int> files;
        for (const QString& name : QDir(folder).entryList({QStringLiteral("*.png")}, QDir::Files))
            files[name] = nl::test::blocks::brightBlock(QImage(QDir(folder).filePath(name))) + 1;
        return files;
    }

    std::shared_ptr<MOVersion> masterVersionOf(const std::shared_ptr<MOVersion>& version) const {
        const auto master = version->master();
        return master ? master->masterVersion() : nullptr;
    }

    std::vector<std::shared_ptr<MOVersion>> lights;
};

// Typed into the name field, the folder is accepted with the Choose button, with Return while the
// field's completion list is shown, or with Escape (which closes the list) and then Choose. Each
// way writes the three lights, each file its own light's picture.
TEST_F(ShareSaveTest, EveryWayOfAcceptingThePanelWritesEveryPicture) {
    const struct Case {
        const char* way;
        bool waitForList;
        std::vector<int> keys; // pressed in the completion list
        bool choose;
    } cases[] = {
        {"Choose", false, {}, true},
        {"Return in the completion list", true, {Qt::Key_Return}, false},
        {"Escape, then Choose", true, {Qt::Key_Escape}, true},
    };
    const QString start = path(QStringLiteral("start"));
    ASSERT_TRUE(QDir().mkpath(start));
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        const QString folder = path(QStringLiteral("shared%1").arg(++n));
        ASSERT_TRUE(QDir().mkpath(folder));
        QFileDialog* panel = openPanel(start);
        ASSERT_TRUE(panel);
        const QPointer<QFileDialog> closed(panel);
        auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        auto* box = panel->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        ASSERT_TRUE(field && box && field->completer());
        // Typed as a user types, into the focused field: the panel rewrites a field without focus
        // with the names it selects in its list as the text grows.
        panel->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
        field->setFocus();
        ASSERT_TRUE(runUntil([&] { return field->hasFocus(); }, 20s));
        field->clear();
        QTest::keyClicks(field, folder);
        if (c.waitForList) {
            QAbstractItemView* list = field->completer()->popup();
            ASSERT_TRUE(runUntil([&] { return list->isVisible(); }, 20s)) << "the completion list shows";
            for (const int key : c.keys)
                QTest::keyClick(list, Qt::Key(key));
        }
        if (c.choose) {
            QPushButton* choose = box->button(QDialogButtonBox::Open);
            ASSERT_TRUE(choose && choose->isEnabled());
            QTest::mouseClick(choose, Qt::LeftButton);
        }
        ASSERT_TRUE(runUntil([&] { return written(folder).size() == Lights; }, 120s))
            << written(folder).size() << " files in the folder";
        EXPECT_EQ(written(folder),
                  (std::map<QString, int>{{"Light 1.png", 1}, {"Light 2.png", 2}, {"Light 3.png", 3}}));
        EXPECT_TRUE(QDir(start).entryList(QDir::Files).isEmpty()) << "nothing where the panel started";
        EXPECT_FALSE(closed && closed->isVisible()) << "the panel closed";
        delete closed; // closed panels go on their deferred deletion, which the loop here does not run
    }
    EXPECT_TRUE(alerts->alerts.empty());
}

// Several folders named together in the panel's field: which of them the user meant cannot be
// told, so nothing is written anywhere and the alert names them. The panel's list chooses one
// folder only: a click on one and a Control-click on another leaves the second selected, which is
// written into (also while the name field stays empty).
TEST_F(ShareSaveTest, SeveralFoldersChosenAtOnceSaveNothingAndAreNamed) {
    const QString start = path(QStringLiteral("start"));
    const QString a = QDir(start).filePath(QStringLiteral("a"));
    const QString b = QDir(start).filePath(QStringLiteral("b"));
    ASSERT_TRUE(QDir().mkpath(a) && QDir().mkpath(b));
    const auto accept = [&](const std::function<void(QFileDialog&)>& choose) {
        QFileDialog* panel = openPanel(start);
        ASSERT_TRUE(panel);
        panel->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(panel));
        choose(*panel);
        auto* box = panel->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QPushButton* button = box ? box->button(QDialogButtonBox::Open) : nullptr;
        ASSERT_TRUE(button && button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        delete panel; // closed panels go on their deferred deletion, which the loop here does not run
    };

    accept([&](QFileDialog& panel) {
        auto* field = panel.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(field);
        field->setFocus();
        ASSERT_TRUE(runUntil([&] { return field->hasFocus(); }, 20s));
        field->clear();
        QTest::keyClicks(field, QStringLiteral("\"a\" \"b\""));
    });
    ASSERT_TRUE(runUntil([&] { return !alerts->alerts.empty(); }, 60s));
    drain();
    EXPECT_TRUE(QDir(a).isEmpty() && QDir(b).isEmpty() && QDir(start).entryList(QDir::Files).isEmpty());
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts.front().messageText, "No image was saved.");
    const QString why = alerts->alerts.front().informativeText;
    EXPECT_TRUE(why.contains(QDir::toNativeSeparators(a)) && why.contains(QDir::toNativeSeparators(b)))
        << why.toStdString();

    alerts->alerts.clear();
    accept([&](QFileDialog& panel) {
        auto* list = panel.findChild<QAbstractItemView*>(QStringLiteral("listView"));
        ASSERT_TRUE(list);
        const auto row = [&](const QString& name) {
            const QModelIndex root = list->rootIndex();
            for (int r = 0; r < list->model()->rowCount(root); ++r)
                if (const QModelIndex index = list->model()->index(r, 0, root);
                    index.data().toString() == name)
                    return index;
            return QModelIndex();
        };
        ASSERT_TRUE(runUntil([&] { return row("a").isValid() && row("b").isValid(); }, 20s));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(row("a")).center());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          list->visualRect(row("b")).center());
        EXPECT_EQ(panel.selectedFiles(), QStringList{b});
    });
    ASSERT_TRUE(runUntil([&] { return written(b).size() == Lights; }, 120s));
    EXPECT_TRUE(QDir(a).isEmpty());
    EXPECT_TRUE(QDir(start).entryList(QDir::Files).isEmpty());
    EXPECT_TRUE(alerts->alerts.empty());
}

// A folder that is gone by the time the save begins (removed after the panel closed): nothing is
// rendered or written, and the alert says why.
TEST_F(ShareSaveTest, ASaveThatCanWriteNothingSaysWhy) {
    const QString folder = path(QStringLiteral("gone"));
    std::optional<QStringList> failures;
    browser->saveVersionImages(VersionSet(lights.begin(), lights.end()), folder,
                               [&](QStringList f) { failures = f; });
    ASSERT_TRUE(runUntil([&] { return failures.has_value(); }, 60s));
    EXPECT_EQ(failures->size(), Lights);
    ASSERT_EQ(alerts->alerts.size(), 1u);
    EXPECT_EQ(alerts->alerts.front().messageText, "No image was saved.");
    EXPECT_TRUE(alerts->alerts.front().informativeText.contains(QDir::toNativeSeparators(folder)));
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// The library's record of each field went stale; Reset, reading the master files again and
// replacing the metadata, gives each master version and each light its own file's field back.
TEST_F(ShareSaveTest, ResetWithMasterSyncResetsEachVersionFromItsOwnMaster) {
    // Binned, each light's rendered picture is not its master's: the master is an image of its own,
    // which a render of a version not shown lets go.
    for (const auto& light : lights) {
        QVariantMap options = document->renderEngine()->renderOptions(light);
        options.insert(QStringLiteral("Binning.enable"), true);
        options.insert(QStringLiteral("Binning.x"), 2.0);
        options.insert(QStringLiteral("Binning.y"), 2.0);
        document->renderEngine()->sync(light, options);
    }
    for (int i = 0; i < Lights; ++i) {
        const auto masterVersion = masterVersionOf(lights[i]);
        ASSERT_TRUE(masterVersion);
        ASSERT_EQ(masterVersion->objectName(), QStringLiteral("Field %1").arg(i + 1));
        masterVersion->setObjectName(QStringLiteral("Stale"));
        lights[i]->setObjectName(QStringLiteral("Stale"));
    }
    BusRecorder bus;
    browser->editCommands().resetVersions({});
    auto* sheet = browser->editCommands().resetSheet();
    ASSERT_TRUE(sheet);
    sheet->metadataPopupButton()->setCurrentIndex(2); // replace with the master's
    sheet->syncMasterButton()->setChecked(true);
    sheet->ok();
    ASSERT_TRUE(runUntil([&] { return !bus.named(n::WillUpdateVersionsNotification).empty(); }, 120s));
    drain();

    QStringList fields; // each light's field and its master version's, in the lights' order
    for (const auto& light : lights)
        fields << light->objectName() + u'/' + masterVersionOf(light)->objectName();
    EXPECT_EQ(fields, QStringList({"Field 1/Field 1", "Field 2/Field 2", "Field 3/Field 3"}));
    EXPECT_TRUE(alerts->alerts.empty());
}

// New Master: three new masters, each of its own light's picture (read back through a render of
// the new master alone, as the light's own picture is made displayable).
TEST_F(ShareSaveTest, NewMasterMakesEachMasterOfItsOwnVersionsPicture) {
    browser->versionCommands().newMaster(QVariant());
    const auto made = [&] {
        return contextops::fetchObjectsForEntity<MOVersion>(
            context, QStringLiteral("name BEGINSWITH %@ AND versionNumber > 0"),
            {QStringLiteral("Master of")});
    };
    ASSERT_TRUE(runUntil([&] { return made().size() == std::size_t(Lights); }, 120s));
    drain();
    auto engine = std::dynamic_pointer_cast<render::RenderEngine>(document->renderEngine());
    ASSERT_TRUE(engine);
    std::mutex mutex;
    std::map<QString, int> shown; // new master → the light whose picture it shows
    for (const auto& master : made())
        engine->renderForUse(
            master, [&mutex, &shown, name = master->name()](Expected<std::shared_ptr<MOImage>> image) {
                int block = -2;
                if (image && *image)
                    if (auto picture = render::RenderPictures::newAutoSTFImage(**image))
                        block = nl::test::blocks::brightBlock(*picture);
                std::lock_guard lock(mutex);
                shown[name] = block + 1;
            });
    ASSERT_TRUE(runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return shown.size() == std::size_t(Lights);
        },
        120s));
    EXPECT_EQ(shown, (std::map<QString, int>{
                         {"Master of Light 1", 1}, {"Master of Light 2", 2}, {"Master of Light 3", 3}}));
    EXPECT_TRUE(alerts->alerts.empty());
}

} // namespace
} // namespace nl::browser::test
