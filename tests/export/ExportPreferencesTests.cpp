#include "app/Preferences.h"
#include "export/ExportPreferencesViewController.h"
#include "platform/UserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>

#include <gtest/gtest.h>

namespace nl::exporting {
namespace {

class ExportPreferencesTests : public ::testing::Test {
protected:
    void SetUp() override {
        QLocale::setDefault(QLocale::c());
        QList<ExportFormat> formats;
        QList<ExportName> names;
        for (int i = 0; i < 5; ++i) {
            ExportFormat format;
            format.name = QStringLiteral("F%1").arg(i);
            formats << format;
            ExportName name;
            name.name = QStringLiteral("N%1").arg(i);
            name.elements = QStringList{"name:"};
            name.makeLowerCase = false;
            names << name;
        }
        ExportFormat::saveFormats(formats, store());
        ExportName::saveFolders(names, store());
        ExportName::saveFiles(names, store());
    }
    static QAction* tokenItem(QPushButton* popUp, const QString& token) {
        for (QAction* group : popUp->menu()->actions())
            for (QAction* item : group->menu()->actions())
                if (item->text() == token)
                    return item;
        return nullptr;
    }
    UserDefaults& store() { return *m_preferences.store(); }
    ScopedStandardUserDefaults m_defaults; // the process's store, which the pane never uses
    app::Preferences m_preferences{UserDefaults::makeInMemory()};
};

TEST_F(ExportPreferencesTests, RowsAreAddedAfterTheSelectionAndRemovedTowardTheEnd) {
    ExportPreferencesViewController pane(&m_preferences);
    QListWidget* table = pane.formatTableView();
    ASSERT_EQ(table->count(), 5);
    EXPECT_EQ(table->currentRow(), 0);

    table->setCurrentRow(2);
    pane.addFormatButton()->click();
    ASSERT_EQ(pane.exportFormats().size(), 6);
    EXPECT_EQ(pane.exportFormats()[3].name, "Untitled");
    EXPECT_EQ(pane.exportFormats()[3].interpolation, 1);
    EXPECT_EQ(pane.exportFormats()[3].quality, 1.0);
    EXPECT_EQ(table->currentRow(), 3);
    EXPECT_EQ(table->item(3)->text(), "Untitled");

    table->clearSelection();
    pane.folderEditor().table->clearSelection();
    pane.addFormatButton()->click();
    EXPECT_EQ(pane.exportFormats().last().name, "Untitled");
    EXPECT_EQ(table->currentRow(), 6);
    pane.folderEditor().addButton->click();
    EXPECT_EQ(pane.exportFolders().size(), 6);
    EXPECT_EQ(pane.folderEditor().table->currentRow(), 5);

    // Removing the last of five selects the new last; removing the only one empties the editor.
    QListWidget* files = pane.fileEditor().table;
    files->setCurrentRow(4);
    pane.fileEditor().removeButton->click();
    EXPECT_EQ(pane.exportFiles().size(), 4);
    EXPECT_EQ(files->currentRow(), 3);
    while (!pane.exportFiles().isEmpty())
        pane.fileEditor().removeButton->click();
    EXPECT_FALSE(pane.fileEditor().removeButton->isEnabled());
    EXPECT_FALSE(pane.fileEditor().tokenField->isEnabled());
    EXPECT_TRUE(pane.fileEditor().tokenField->text().isEmpty());
}

TEST_F(ExportPreferencesTests, FormatAndSizeChoicesEnableTheirControlsAtOnce) {
    ExportPreferencesViewController pane(&m_preferences);
    pane.formatTableView()->setCurrentRow(1);
    // Choosing in a pop-up as the user does: the item, then its activation.
    auto choose = [](QComboBox* popUp, int index) {
        popUp->setCurrentIndex(index);
        emit popUp->activated(index);
    };
    choose(pane.formatPopUpButton(), ExportFormat::Jpeg);
    EXPECT_TRUE(pane.qualitySlider()->isEnabled());
    EXPECT_TRUE(pane.qualityField()->isEnabled());
    EXPECT_EQ(pane.exportFormats()[1].format, ExportFormat::Jpeg);
    choose(pane.formatPopUpButton(), ExportFormat::Png);
    EXPECT_FALSE(pane.qualityField()->isEnabled());

    const struct {
        int rule;
        bool bounds, percent, interpolation;
    } rules[] = {{0, false, false, false}, {1, true, false, true}, {2, false, true, true}};
    for (const auto& r : rules) {
        choose(pane.sizePopUpButton(), r.rule);
        EXPECT_EQ(pane.widthField()->isEnabled(), r.bounds) << r.rule;
        EXPECT_EQ(pane.heightField()->isEnabled(), r.bounds) << r.rule;
        EXPECT_EQ(pane.relativeSizeSlider()->isEnabled(), r.percent) << r.rule;
        EXPECT_EQ(pane.relativeSizeField()->isEnabled(), r.percent) << r.rule;
        EXPECT_EQ(pane.interpolationPopUpButton()->isEnabled(), r.interpolation) << r.rule;
    }
    // With no formats every control is off.
    while (!pane.exportFormats().isEmpty())
        pane.removeFormatButton()->click();
    for (QWidget* control :
         std::initializer_list<QWidget*>{pane.removeFormatButton(), pane.formatPopUpButton(),
                                         pane.sizePopUpButton(), pane.qualityField()})
        EXPECT_FALSE(control->isEnabled()) << control->objectName().toStdString();
}

TEST_F(ExportPreferencesTests, TokenMenusAppendToTheirTemplateAndShowTheExample) {
    ExportPreferencesViewController pane(&m_preferences);
    for (const auto* editor : {&pane.folderEditor(), &pane.fileEditor()}) {
        QAction* filter = tokenItem(editor->tokenPopUpButton, "filter:");
        ASSERT_TRUE(filter);
        EXPECT_EQ(filter->data().toInt(), ExportName::tokenIndex("filter:"));
        filter->trigger();
        EXPECT_EQ(editor->tokenField->text(), "name:,filter:");
        EXPECT_EQ(editor->exampleTextField->text(), "NGC 869V");
    }
    EXPECT_EQ(pane.exportFolders()[0].elements, (QStringList{"name:", "filter:"}));
    EXPECT_EQ(pane.exportFiles()[0].elements, (QStringList{"name:", "filter:"}));
    EXPECT_EQ(pane.exportFiles()[1].elements, QStringList{"name:"});
}

TEST_F(ExportPreferencesTests, EditsAreCommittedOnSelectionChangeAndHidingWritesTheLists) {
    ExportPreferencesViewController pane(&m_preferences);
    const auto& files = pane.fileEditor();
    files.counter->setValue(40);
    files.digits->setValue(5);
    files.lowercaseButton->setChecked(true);
    files.tokenField->setText("object:,-,counter:");
    EXPECT_EQ(pane.exportFiles()[0].counterStart, 1) << "not before the commit";
    files.table->setCurrentRow(2);
    const ExportName committed = pane.exportFiles()[0];
    EXPECT_EQ(committed.counterStart, 40);
    EXPECT_EQ(committed.counterDigits, 5);
    EXPECT_TRUE(committed.makeLowerCase);
    EXPECT_EQ(committed.elements, (QStringList{"object:", "-", "counter:"}));
    EXPECT_EQ(files.counter->value(), 1) << "row 2 is shown";

    pane.formatTableView()->setCurrentRow(3);
    pane.widthField()->setValue(0);
    pane.qualityField()->setValue(0.3);
    pane.folderEditor().addButton->click();
    pane.show();
    pane.hide();
    const QList<ExportFormat> formats = ExportFormat::loadFormats(store());
    ASSERT_EQ(formats.size(), 5);
    EXPECT_FLOAT_EQ(float(formats[3].quality), 0.3f);
    EXPECT_EQ(ExportName::loadFolders(store()).size(), 6);
    EXPECT_EQ(ExportName::loadFiles(store())[0], committed);
    for (const char* key : {"ExportFormats", "ExportFolderNames", "ExportFileNames"})
        EXPECT_FALSE(m_defaults.defaults()->objectForKey(QLatin1String(key)).isValid())
            << key << ": written to the preferences' store only";
}

} // namespace
} // namespace nl::exporting
