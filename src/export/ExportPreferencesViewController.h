#pragma once

// The export pane of the preferences window: the export formats, the folder naming templates
// and the file naming templates side by side, each a list of names with add and remove buttons
// and the controls that edit the selected row. The pane works on its own copies of the lists,
// loaded when it is made; edits to a row are committed when another row is chosen and when the
// pane is hidden, which also writes the three lists to the store of the preferences it is
// handed. Main thread only.

#include "export/ExportFormat.h"
#include "export/ExportName.h"

#include <memory>

#include <QWidget>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSlider;
class QSpinBox;

namespace nl {
class UserDefaults;
}

namespace nl::app {
class Preferences;
}

namespace nl::exporting {

class ExportPreferencesViewController : public QWidget {
    Q_OBJECT
public:
    // Over the store of `preferences` (null: the process's standard store).
    explicit ExportPreferencesViewController(const app::Preferences* preferences = nullptr,
                                             QWidget* parent = nullptr);

    // The controls of one template editor (folders or files).
    struct TemplateEditor {
        QListWidget* table = nullptr;
        QPushButton* addButton = nullptr;
        QPushButton* removeButton = nullptr;
        QPushButton* tokenPopUpButton = nullptr; // its menu's items carry the token index as data
        QLineEdit* tokenField = nullptr;         // the elements, separated by ","
        QLineEdit* exampleTextField = nullptr;
        QSpinBox* counter = nullptr;
        QSpinBox* digits = nullptr;
        QCheckBox* lowercaseButton = nullptr;
    };

    QListWidget* formatTableView() const { return m_formatTable; }
    QPushButton* addFormatButton() const { return m_addFormat; }
    QPushButton* removeFormatButton() const { return m_removeFormat; }
    QComboBox* formatPopUpButton() const { return m_formatPopUp; }
    QComboBox* sizePopUpButton() const { return m_sizePopUp; }
    QSpinBox* widthField() const { return m_width; }
    QSpinBox* heightField() const { return m_height; }
    QSlider* relativeSizeSlider() const { return m_relativeSizeSlider; }
    QDoubleSpinBox* relativeSizeField() const { return m_relativeSize; }
    QComboBox* interpolationPopUpButton() const { return m_interpolation; }
    QSlider* qualitySlider() const { return m_qualitySlider; }
    QDoubleSpinBox* qualityField() const { return m_quality; }
    const TemplateEditor& folderEditor() const { return m_folderEditor; }
    const TemplateEditor& fileEditor() const { return m_fileEditor; }

    const QList<ExportFormat>& exportFormats() const { return m_formats; }
    const QList<ExportName>& exportFolders() const { return m_folders; }
    const QList<ExportName>& exportFiles() const { return m_files; }

    // Adds an "Untitled" row after the selected one (at the end without one) of the list whose
    // add button is `sender`, selects and shows it; other senders are ignored.
    void addRow(QObject* sender);
    // Removes the selected row of the list whose remove button is `sender`.
    void removeRow(QObject* sender);
    // Inserts the token of a token menu's item into its template editor and stores the template.
    void addExportNameToken(QAction* item);

    // Commits every selected row and writes the three lists.
    void commit();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    QWidget* buildFormatEditor();
    QWidget* buildTemplateEditor(TemplateEditor& editor, const QString& title, const QString& objectName);
    void displayExportFormat(int row);
    void saveExportFormat(int row);
    void displayExportName(TemplateEditor& editor, int row);
    void saveExportName(TemplateEditor& editor, int row);
    QList<ExportName>& namesOf(const TemplateEditor& editor);
    void reloadTable(QListWidget* table, const QStringList& names, int selected);

    QListWidget* m_formatTable;
    QPushButton* m_addFormat;
    QPushButton* m_removeFormat;
    QComboBox* m_formatPopUp;
    QComboBox* m_sizePopUp;
    QSpinBox* m_width;
    QSpinBox* m_height;
    QSlider* m_relativeSizeSlider;
    QDoubleSpinBox* m_relativeSize;
    QComboBox* m_interpolation;
    QSlider* m_qualitySlider;
    QDoubleSpinBox* m_quality;
    TemplateEditor m_folderEditor;
    TemplateEditor m_fileEditor;

    QList<ExportFormat> m_formats;
    QList<ExportName> m_folders;
    QList<ExportName> m_files;
    // The rows the editors show (-1 for none): the rows their controls are committed into.
    int m_shownFormat = -1;
    int m_shownFolder = -1;
    int m_shownFile = -1;
    bool m_reloading = false;
    std::shared_ptr<UserDefaults> m_store;
};

} // namespace nl::exporting
