// The undo step of a library window: every command the user gives in the inspectors, the
// navigators or the browser is one named step, which undo and redo take back and give again, the
// model as it was before and after that step each time.

#include "InspectorsTestSupport.h"
#include "browser/BrowserCollectionViewItem.h"
#include "browser/BrowserController.h"
#include "browser/commands/EditCommands.h"
#include "browser/commands/FolderCommands.h"
#include "browser/commands/VersionCommands.h"
#include "inspectors/FolderInspectorViewController.h"
#include "inspectors/OverviewInspectorViewController.h"
#include "model/ContextOperations.h"
#include "model/MOAlbum.h"
#include "model/MOFolder.h"
#include "model/MOVersionTag.h"
#include "navigators/Install.h"
#include "navigators/LibraryNavigatorViewController.h"
#include "navigators/SidebarViewController.h"
#include "navigators/TagNavigatorViewController.h"
#include "platform/UndoManager.h"
#include "support/ExpectedAssertions.h"

#include <functional>

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QTest>

#include <gtest/gtest.h>

namespace nl::inspectors::test {
namespace {

namespace tags = app::inspector_tags;

class UndoHistoryTest : public InspectorsFixture {
protected:
    void installMorePanes() override { navigators::installPanes(); }
    void SetUp() override {
        InspectorsFixture::SetUp();
        overview =
            qobject_cast<OverviewInspectorViewController*>(pane->viewControllerWithTag(tags::Overview));
        folderInspector =
            qobject_cast<FolderInspectorViewController*>(pane->viewControllerWithTag(tags::Folder));
        auto* sidebar = qobject_cast<navigators::SidebarViewController*>(window->sidebarViewController());
        ASSERT_TRUE(overview && folderInspector && sidebar);
        navigator = qobject_cast<navigators::LibraryNavigatorViewController*>(
            sidebar->viewControllerWithNavigatorType(app::NavigatorType::Library));
        tagNavigator = qobject_cast<navigators::TagNavigatorViewController*>(
            sidebar->viewControllerWithNavigatorType(app::NavigatorType::Tags));
        browser = qobject_cast<browser::BrowserController*>(window->browserViewController());
        ASSERT_TRUE(navigator && tagNavigator && browser);
        QMainWindow* main = window->mainWindow();
        main->resize(1200, 800);
        main->show();
        main->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(main));
        navigator->viewWillAppear();
        navigator->reloadData();
        tagNavigator->viewWillAppear();
        tagNavigator->reloadData();
        drain();
    }

    struct Step {
        QString name; // the step's name in the Edit menu
        std::function<void()> run;
        // The command opens a name editor that the next step types into: undoing and redoing it
        // in between would close that editor, so only its step is checked.
        bool opensEditor = false;
    };

    // Runs the steps one event-loop turn apart, as the user gives them. After each the window's
    // one level of undo holds that step under its name, and undo and redo bring back the model's
    // picture before and after it. With `saving`, the library is saved after every step, undo and
    // redo: a save keeps the step.
    void replay(const std::vector<Step>& steps, const std::function<QString()>& picture, bool saving) {
        const auto settle = [&] {
            drain();
            if (saving)
                ASSERT_OK(document->save());
        };
        drain();
        undo()->removeAllActions();
        // Kept as standard strings, which a failure prints.
        const auto now = [&] { return picture().toStdString(); };
        std::string before = now();
        for (const Step& step : steps) {
            SCOPED_TRACE("running " + step.name.toStdString());
            step.run();
            settle();
            const std::string after = now();
            EXPECT_NE(after, before) << "the command changed nothing";
            ASSERT_TRUE(undo()->canUndo());
            EXPECT_EQ(undo()->undoCount(), 1u) << "one step per command, one level kept";
            EXPECT_EQ(undo()->undoActionName().toStdString(), step.name.toStdString());
            if (step.opensEditor) {
                before = after;
                continue;
            }
            undo()->undo();
            settle();
            EXPECT_EQ(now(), before) << "undone";
            ASSERT_TRUE(undo()->canRedo());
            EXPECT_EQ(undo()->redoActionName().toStdString(), step.name.toStdString());
            undo()->redo();
            settle();
            EXPECT_EQ(now(), after) << "redone";
            before = after;
        }
    }

    // What the user sees of the versions: name, rating, label, filter, type, lock, state, album
    // and tags.
    static QString describe(const std::vector<std::shared_ptr<MOVersion>>& versions) {
        QStringList lines;
        for (const auto& v : versions) {
            QStringList tagNames;
            for (const auto& tag : v->tags())
                tagNames << tag->name();
            tagNames.sort();
            const auto album = v->album();
            lines << QStringLiteral("%1 ★%2 label %3 filter '%4' type '%5'%6 state %7 in '%8' tags %9")
                         .arg(v->name())
                         .arg(v->rating())
                         .arg(v->colorLabel())
                         .arg(v->filterName(), v->imageType(),
                              v->locked() ? QStringLiteral(" locked") : QString())
                         .arg(v->versionState())
                         .arg(album ? album->name() : QString(), tagNames.join(QLatin1Char(',')));
        }
        return lines.join(QLatin1Char('\n'));
    }
    // The user's albums: name, parent, state and rating, in name order.
    QString albums() const {
        QStringList lines;
        for (const auto& album :
             contextops::fetchObjectsForEntity<MOAlbum>(context, QStringLiteral("folderSubtype == 0"))) {
            if (album->isDeleted())
                continue;
            const auto parent = album->parent();
            lines << QStringLiteral("%1 in '%2' state %3 ★%4")
                         .arg(album->name(), parent ? parent->name() : QString())
                         .arg(album->folderState())
                         .arg(album->rating());
        }
        lines.sort();
        return lines.join(QLatin1Char('\n'));
    }
    // The user's albums with the names of the versions in each, in name order.
    QString contents() const {
        QStringList lines;
        for (const auto& album :
             contextops::fetchObjectsForEntity<MOAlbum>(context, QStringLiteral("folderSubtype == 0"))) {
            if (album->isDeleted())
                continue;
            QStringList names;
            for (const auto& version : album->versions())
                if (!version->isDeleted())
                    names << version->name();
            names.sort();
            lines << album->name() + QStringLiteral(": ") + names.join(QStringLiteral(", "));
        }
        lines.sort();
        return lines.join(QLatin1Char('\n'));
    }
    // The tags the user made (type 0), in name order.
    QString userTags() const {
        QStringList names;
        for (const auto& tag :
             contextops::fetchObjectsForEntity<MOVersionTag>(context, QStringLiteral("type == 0")))
            if (!tag->isDeleted())
                names << tag->name();
        names.sort();
        return names.join(QLatin1Char(','));
    }

    void showFolder(const std::shared_ptr<MOFolder>& folder) {
        ASSERT_TRUE(navigator->selectFolder(folder));
        navigator->publishSelection();
        drain();
    }
    // Types into the row editor a new folder or tag opened, as the user does.
    void typeIntoEditor(const QString& text) {
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        ASSERT_TRUE(editor) << "a name editor has the keyboard";
        editor->selectAll();
        QTest::keyClicks(editor, text);
        QTest::keyClick(editor, Qt::Key_Return);
    }
    void dragFolder(const std::shared_ptr<MOFolder>& folder, const std::shared_ptr<MOFolder>& onto) {
        auto* model = navigator->model();
        std::unique_ptr<QMimeData> data(model->mimeData({model->indexOf(navigator->findFolder(folder))}));
        ASSERT_TRUE(data);
        alerts->answer = 0; // Move, not Merge
        ASSERT_TRUE(model->dropMimeData(data.get(), Qt::MoveAction, -1, 0,
                                        model->indexOf(navigator->findFolder(onto))));
    }
    std::shared_ptr<MOAlbum> albumNamed(const QString& name) const {
        for (const auto& album :
             contextops::fetchObjectsForEntity<MOAlbum>(context, QStringLiteral("name == %@"), {name}))
            if (!album->isDeleted())
                return album;
        return nullptr;
    }

    OverviewInspectorViewController* overview = nullptr;
    FolderInspectorViewController* folderInspector = nullptr;
    navigators::LibraryNavigatorViewController* navigator = nullptr;
    navigators::TagNavigatorViewController* tagNavigator = nullptr;
    browser::BrowserController* browser = nullptr;
};

// Runs of commands of one kind and across the window's parts, each step undone and redone.
TEST_F(UndoHistoryTest, EveryCommandIsOneNamedStepThatUndoesAndRedoes) {
    nl::test::LibraryBuilder build(context);
    auto orion = build.album(QStringLiteral("Orion"));
    auto vega = build.album(QStringLiteral("Vega"));
    std::vector<std::shared_ptr<MOVersion>> six;
    for (int i = 1; i <= 6; ++i) {
        six.push_back(build.loose(orion));
        six.back()->setName(QStringLiteral("Light %1").arg(i));
    }
    auto dark = build.loose(vega);
    dark->setName(QStringLiteral("Dark 1"));
    drain();
    navigator->reloadData();
    drain();
    const std::vector<std::shared_ptr<MOVersion>> one{six.front()};
    auto tagsSource = [this] { return overview->tagsAttributesDataSource(); };
    auto observation = [this] { return versionInspector->imageAttributesDataSource(); };

    struct Run {
        const char* what;
        std::function<void()> prepare; // selection and inspector, not a step
        std::vector<Step> steps;
        std::function<QString()> picture;
        bool saving = false; // the library saved after every step, undo and redo
    };
    const std::vector<Run> runs{
        {"a rating set twice",
         [&] {
             select(one);
             press(tags::Overview);
         },
         {{"Edit Version", [&] { tagsSource()->setValue("rating", 3); }},
          {"Edit Version", [&] { tagsSource()->setValue("rating", 5); }}},
         [&] { return describe(one); }},
        {"five stars, then a red label on six versions",
         [&] {
             select(six);
             press(tags::Overview);
         },
         {{"Edit Versions", [&] { tagsSource()->setValue("rating", 5); }},
          {"Edit Versions", [&] { tagsSource()->setValue("colorLabel", 6); }}},
         [&] { return describe(six); }},
        {"a new album, named, then dragged into another",
         [&] {
             select({});
             showFolder(vega);
         },
         {{"New Album", [&] { navigator->newAlbum({}); }, true},
          {"Edit Album", [&] { typeIntoEditor(QStringLiteral("Lyra")); }},
          {"Move Album",
           [&] {
               const auto lyra = albumNamed(QStringLiteral("Lyra"));
               ASSERT_TRUE(lyra);
               dragFolder(lyra, orion);
           }}},
         [&] { return albums(); },
         true},
        {"an album rated in its inspector, trashed and put back",
         [&] {
             select({});
             showFolder(vega);
             press(tags::Folder);
         },
         {{"Edit Album", [&] { folderInspector->tagsAttributesDataSource()->setValue("rating", 4); }},
          {"Move Album To Trash", [&] { navigator->moveToTrash({}); }},
          {"Put Back Album From Trash",
           [&] {
               showFolder(vega);
               navigator->putBack({});
           }}},
         [&] { return albums() + '\n' + describe({dark}); }},
        {"two version inspector edits, then the browser's title, image type and lock",
         [&] {
             showFolder(orion);
             select(one);
             press(tags::Version);
         },
         {{"Edit Version", [&] { observation()->setValue("filterName", QStringLiteral("Ha")); }},
          {"Edit Version", [&] { observation()->setValue("filterName", QStringLiteral("OIII")); }},
          // The grid's title edit names no step.
          {"",
           [&] {
               EXPECT_EQ(browser::renameVersion(*browser, one.front()->uuid(), QStringLiteral("M 42 core")),
                         browser::RenameResult::Renamed);
           }},
          {"Image Type", [&] { browser->editCommands().selectImageType(4); }},
          {"Lock Version", [&] { browser->editCommands().toggleVersionLock({}); }}},
         [&] { return describe(one); }},
        {"a new tag, named, given to a version, then the version rated and trashed",
         [&] {
             showFolder(vega);
             select({dark});
             press(tags::Overview);
         },
         {{"New Tag", [&] { tagNavigator->addTag({}); }, true},
          {"Edit Tag", [&] { typeIntoEditor(QStringLiteral("Nebula")); }},
          {"Add Tag",
           [&] {
               const auto nebula = MOVersionTag::tagWithName(QStringLiteral("Nebula"), context);
               ASSERT_TRUE(nebula);
               ASSERT_TRUE(tagNavigator->tagVersions(nebula, {dark}));
           }},
          // The tag's row is selected now: the version is chosen again among its versions.
          {"Edit Version",
           [&] {
               select({dark});
               tagsSource()->setValue("rating", 2);
           }},
          {"Move To Trash", [&] { browser->folderCommands().moveVersionsToTrash({}); }}},
         [&] { return userTags() + '\n' + describe({dark}); }},
        {"two versions duplicated, the copies moved into a new album",
         [&] {
             showFolder(orion);
             select({six[1], six[2]});
         },
         {{"Duplicate Version", [&] { browser->versionCommands().duplicateVersion({}); }},
          {"Move to New Album", [&] { browser->folderCommands().moveToNewAlbum({}); }}},
         [&] { return contents(); },
         true},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        run.prepare();
        replay(run.steps, run.picture, run.saving);
    }
}

} // namespace
} // namespace nl::inspectors::test
