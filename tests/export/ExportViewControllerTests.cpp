#include "app/Preferences.h"
#include "document/LibraryDocumentWindowController.h"
#include "export/ExportViewController.h"
#include "model/MOMaster.h"
#include "model/MOMasterFile.h"
#include "model/MOVersion.h"
#include "model/support/LibraryBuilder.h"
#include "platform/UserDefaults.h"
#include "widgets/SharedViews.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

void storeLists(UserDefaults& store, int formats, int folders, int files) {
    QList<ExportFormat> f;
    for (int i = 0; i < formats; ++i)
        f << ExportFormat{.name = QStringLiteral("F%1").arg(i)};
    ExportFormat::saveFormats(f, store);
    auto names = [](int n) {
        QList<ExportName> list;
        for (int i = 0; i < n; ++i)
            list << ExportName{.name = QStringLiteral("N%1").arg(i)};
        return list;
    };
    ExportName::saveFolders(names(folders), store);
    ExportName::saveFiles(names(files), store);
}

TEST(ExportAccessoryTests, ShowingRestoresStoredChoicesAndHidingStoresThem) {
    ScopedStandardUserDefaults scoped; // the process's store, which the accessory never uses
    app::Preferences preferences(UserDefaults::makeInMemory());
    const auto defaults = preferences.store();
    storeLists(*defaults, 3, 2, 0);
    defaults->setInteger(2, "SelectedExportFormat");
    defaults->setInteger(5, "SelectedExportFolderTemplate"); // beyond a list edited shorter
    defaults->setInteger(1, "SelectedExportFileTemplate");
    defaults->setString("Run 1", "ExportFolderCustomName");

    ExportViewController controller(app::PaneContext{nullptr, nullptr, nullptr, &preferences});
    controller.view()->show(); // as the panel shows its accessory
    EXPECT_EQ(controller.formatPopUpButton()->count(), 3);
    EXPECT_EQ(controller.formatPopUpButton()->currentIndex(), 2);
    EXPECT_EQ(controller.selectedFormat()->name, "F2");
    EXPECT_EQ(controller.folderPopUpButton()->currentIndex(), 0);
    EXPECT_EQ(controller.filePopUpButton()->count(), 0);
    EXPECT_EQ(controller.filePopUpButton()->currentIndex(), -1);
    EXPECT_EQ(controller.selectedFile(), nullptr);
    EXPECT_EQ(controller.folderCustomNameTextField()->text(), "Run 1");
    EXPECT_EQ(controller.fileCustomNameTextField()->text(), "");

    controller.formatPopUpButton()->setCurrentIndex(0);
    controller.fileCustomNameTextField()->setText("Frame");
    controller.view()->hide();
    EXPECT_EQ(defaults->integerForKey("SelectedExportFormat"), 0);
    EXPECT_EQ(defaults->stringForKey("ExportFileCustomName"), "Frame");
    EXPECT_TRUE(scoped.defaults()->dictionaryRepresentation().isEmpty()) << "the preferences' store only";

    // Edits in the preferences between two exports reach the next showing.
    storeLists(*defaults, 1, 2, 2);
    controller.view()->show();
    EXPECT_EQ(controller.formatPopUpButton()->count(), 1);
    EXPECT_EQ(controller.filePopUpButton()->count(), 2);
    EXPECT_EQ(controller.fileCustomNameTextField()->text(), "Frame");
    controller.view()->hide();
}

TEST(ExportAccessoryTests, CommandsFollowPersonaSelectionAndMasters) {
    const QTemporaryDir dir;
    auto document = test::TestLibraryDocument::make(dir.path());
    ASSERT_TRUE(document);
    test::LibraryBuilder build(document->context());
    auto managedFile = [&](int type, bool managed) {
        auto master = build.master();
        master->setMasterType(type);
        auto file = build.make<MOMasterFile>();
        file->setIsManaged(managed);
        master->setFile(file);
        return build.version(nullptr, 1, master);
    };
    auto fits = managedFile(1, true);
    auto kxif = managedFile(0, true);
    auto referenced = managedFile(1, false);
    auto orphan = build.make<MOVersion>();

    using V = std::vector<std::shared_ptr<MOVersion>>;
    const struct {
        const char* what;
        Persona persona;
        V versions;
        bool alternate;
        bool versionsOn, mastersOn, managedOn;
    } cases[] = {
        {"managed masters", Persona::Library, {fits}, false, true, true, true},
        {"canvas persona", Persona::Canvas, {fits}, false, true, true, true},
        {"image search", Persona::ImageSearch, {fits}, false, false, false, false},
        {"no selection", Persona::Library, {}, false, false, false, false},
        {"one without master", Persona::Library, {fits, orphan}, false, true, false, false},
        {"a referenced master", Persona::Library, {fits, referenced}, false, true, true, false},
        {"a KXIF master", Persona::Library, {fits, kxif}, false, true, true, false},
        {"a KXIF master, alternate launch", Persona::Library, {fits, kxif}, true, true, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validateExportAction("exportVersions", c.persona, c.versions, c.alternate), c.versionsOn)
            << c.what;
        EXPECT_EQ(validateExportAction("exportMasterVersions", c.persona, c.versions, c.alternate),
                  c.mastersOn)
            << c.what;
        EXPECT_EQ(validateExportAction("exportManagedMaster", c.persona, c.versions, c.alternate),
                  c.managedOn)
            << c.what;
        EXPECT_TRUE(validateExportAction("somethingElse", c.persona, c.versions, c.alternate)) << c.what;
    }
}

TEST(ExportAccessoryTests, CheckBoxAccessoryIsThreeTimesItsFittedHeight) {
    QCheckBox reference("Export into subfolders");
    const QSize fitted = reference.sizeHint();
    QCheckBox* box = checkBoxAccessoryView("Export into subfolders");
    EXPECT_EQ(box->size(), QSize(fitted.width(), 3 * fitted.height()));
    EXPECT_EQ(box->text(), "Export into subfolders");
    delete box;
}

} // namespace
} // namespace nl::exporting
