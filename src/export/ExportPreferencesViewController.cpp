#include "export/ExportPreferencesViewController.h"

#include "app/Preferences.h"
#include "platform/UserDefaults.h"

#include <cmath>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

namespace nl::exporting {

namespace {

// The token menu's groups: a title and the token indexes it offers.
struct TokenGroup {
    const char* title;
    std::initializer_list<int> tokens;
};

const TokenGroup kTokenGroups[] = {
    {QT_TRANSLATE_NOOP("ExportPreferences", "Version"), {0, 1, 2, 3, 77, 34, 33, 72, 73}},
    {QT_TRANSLATE_NOOP("ExportPreferences", "Equipment"), {4, 5, 6, 7, 28, 29, 30, 31, 32, 74, 75, 76}},
    {QT_TRANSLATE_NOOP("ExportPreferences", "Site"), {8, 9, 10, 11, 12, 13, 14, 15}},
    {QT_TRANSLATE_NOOP("ExportPreferences", "Position"), {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27}},
    {QT_TRANSLATE_NOOP("ExportPreferences", "Exposure Date"), {35, 36, 37, 38, 39, 40, 41, 42, 43, 44}},
    {QT_TRANSLATE_NOOP("ExportPreferences", "Mid-Exposure Date"), {45, 46, 47, 48, 49, 50, 51, 52, 53, 54}},
    {QT_TRANSLATE_NOOP("ExportPreferences", "Duration"), {55, 56, 57, 58, 59}},
    {QT_TRANSLATE_NOOP("ExportPreferences", "Image Size"), {60, 61}},
    {QT_TRANSLATE_NOOP("ExportPreferences", "Current Date"), {62, 63, 64, 65, 66, 67, 68, 69, 70, 71}},
};

QStringList elementsOf(const QLineEdit* field) {
    return field->text().split(u',', Qt::SkipEmptyParts);
}

template <typename T>
QStringList titlesOf(const QList<T>& objects) {
    QStringList names;
    for (const T& object : objects)
        names << object.name;
    return names;
}

int selectedRow(const QListWidget* table) {
    const QList<QListWidgetItem*> selected = table->selectedItems();
    return selected.isEmpty() ? -1 : table->row(selected.first());
}

// Keeps a slider (in hundredths of the field's unit when `scale` is 100) and a field in step.
void link(QSlider* slider, QDoubleSpinBox* field, double scale) {
    QObject::connect(slider, &QSlider::valueChanged, field, [field, scale](int value) {
        const QSignalBlocker block(field);
        field->setValue(value / scale);
    });
    QObject::connect(field, &QDoubleSpinBox::valueChanged, slider, [slider, scale](double value) {
        const QSignalBlocker block(slider);
        slider->setValue(int(std::lround(value * scale)));
    });
}

} // namespace

ExportPreferencesViewController::ExportPreferencesViewController(const app::Preferences* preferences,
                                                                 QWidget* parent)
    : QWidget(parent), m_store(app::preferenceStore(preferences)) {
    setObjectName(QStringLiteral("exportPreferences"));
    auto* columns = new QHBoxLayout(this);
    columns->addWidget(buildFormatEditor());
    columns->addWidget(buildTemplateEditor(m_folderEditor, tr("Folder Names"), QStringLiteral("folder")));
    columns->addWidget(buildTemplateEditor(m_fileEditor, tr("File Names"), QStringLiteral("file")));

    m_formats = ExportFormat::loadFormats(*m_store);
    m_folders = ExportName::loadFolders(*m_store);
    m_files = ExportName::loadFiles(*m_store);
    reloadTable(m_formatTable, titlesOf(m_formats), m_formats.isEmpty() ? -1 : 0);
    displayExportFormat(m_formats.isEmpty() ? -1 : 0);
    for (TemplateEditor* editor : {&m_folderEditor, &m_fileEditor}) {
        const QList<ExportName>& names = namesOf(*editor);
        reloadTable(editor->table, titlesOf(names), names.isEmpty() ? -1 : 0);
        displayExportName(*editor, names.isEmpty() ? -1 : 0);
    }
}

QWidget* ExportPreferencesViewController::buildFormatEditor() {
    auto* box = new QGroupBox(tr("Formats"));
    auto* layout = new QVBoxLayout(box);
    m_formatTable = new QListWidget(box);
    m_formatTable->setObjectName(QStringLiteral("formatTableView"));
    layout->addWidget(m_formatTable);
    auto* buttons = new QHBoxLayout;
    m_addFormat = new QPushButton(QStringLiteral("+"), box);
    m_addFormat->setObjectName(QStringLiteral("addFormatButton"));
    m_removeFormat = new QPushButton(QStringLiteral("−"), box);
    m_removeFormat->setObjectName(QStringLiteral("removeFormatButton"));
    buttons->addWidget(m_addFormat);
    buttons->addWidget(m_removeFormat);
    buttons->addStretch();
    layout->addLayout(buttons);

    auto* form = new QFormLayout;
    m_formatPopUp = new QComboBox(box);
    m_formatPopUp->setObjectName(QStringLiteral("formatPopUpButton"));
    // What each file holds: the values in 32-bit FITS; 65536 levels from the minimum to the
    // maximum in 16-bit FITS (its scaling cards give the values back), SBIG (its header's
    // background and range do) and 16-bit TIFF (the values are lost); what the canvas shows in
    // the formats of 8 bits.
    m_formatPopUp->addItems(
        {tr("FITS (32-bit float, the values)"), tr("FITS (16-bit, levels from minimum to maximum)"),
         tr("SBIG (16-bit, levels from minimum to maximum)"), tr("TIFF (8-bit, as shown)"),
         tr("TIFF (16-bit, levels from minimum to maximum)"), tr("JPEG (as shown)"), tr("PNG (as shown)")});
    m_sizePopUp = new QComboBox(box);
    m_sizePopUp->setObjectName(QStringLiteral("sizePopUpButton"));
    m_sizePopUp->addItems({tr("Original Size"), tr("Fit Within (pixels)"), tr("Relative Size (percent)")});
    m_width = new QSpinBox(box);
    m_width->setObjectName(QStringLiteral("widthTextField"));
    m_height = new QSpinBox(box);
    m_height->setObjectName(QStringLiteral("heightTextField"));
    for (QSpinBox* field : {m_width, m_height})
        field->setRange(0, 100000);
    auto* bounds = new QHBoxLayout;
    bounds->addWidget(m_width);
    bounds->addWidget(new QLabel(QStringLiteral("×"), box));
    bounds->addWidget(m_height);
    m_relativeSizeSlider = new QSlider(Qt::Horizontal, box);
    m_relativeSizeSlider->setObjectName(QStringLiteral("relativeSizeSlider"));
    m_relativeSizeSlider->setRange(1, 400);
    m_relativeSize = new QDoubleSpinBox(box);
    m_relativeSize->setObjectName(QStringLiteral("relativeSizeTextField"));
    m_relativeSize->setRange(0, 400);
    m_relativeSize->setDecimals(1);
    m_relativeSize->setSuffix(QStringLiteral(" %"));
    link(m_relativeSizeSlider, m_relativeSize, 1);
    auto* relative = new QHBoxLayout;
    relative->addWidget(m_relativeSizeSlider);
    relative->addWidget(m_relativeSize);
    m_interpolation = new QComboBox(box);
    m_interpolation->setObjectName(QStringLiteral("interpolationPopUpButton"));
    m_interpolation->addItems({tr("Nearest Neighbor"), tr("Bilinear")});
    m_qualitySlider = new QSlider(Qt::Horizontal, box);
    m_qualitySlider->setObjectName(QStringLiteral("qualitySlider"));
    m_qualitySlider->setRange(0, 100);
    m_quality = new QDoubleSpinBox(box);
    m_quality->setObjectName(QStringLiteral("qualityTextField"));
    m_quality->setRange(0, 1);
    m_quality->setSingleStep(0.05);
    link(m_qualitySlider, m_quality, 100);
    auto* quality = new QHBoxLayout;
    quality->addWidget(m_qualitySlider);
    quality->addWidget(m_quality);
    form->addRow(tr("Format:"), m_formatPopUp);
    form->addRow(tr("Size:"), m_sizePopUp);
    form->addRow(tr("Fit within:"), bounds);
    form->addRow(tr("Relative size:"), relative);
    form->addRow(tr("Interpolation:"), m_interpolation);
    form->addRow(tr("Quality:"), quality);
    layout->addLayout(form);

    connect(m_addFormat, &QPushButton::clicked, this, [this] { addRow(m_addFormat); });
    connect(m_removeFormat, &QPushButton::clicked, this, [this] { removeRow(m_removeFormat); });
    connect(m_formatTable, &QListWidget::itemSelectionChanged, this, [this] {
        if (m_reloading)
            return;
        saveExportFormat(m_shownFormat);
        displayExportFormat(selectedRow(m_formatTable));
    });
    connect(m_formatTable, &QListWidget::itemChanged, this, [this](QListWidgetItem* item) {
        if (const int row = m_formatTable->row(item); !m_reloading && row >= 0 && row < m_formats.size())
            m_formats[row].name = item->text();
    });
    connect(m_formatPopUp, &QComboBox::activated, this, [this](int index) {
        if (m_shownFormat < 0)
            return;
        m_formats[m_shownFormat].format = index;
        displayExportFormat(m_shownFormat);
    });
    connect(m_sizePopUp, &QComboBox::activated, this, [this](int index) {
        if (m_shownFormat < 0)
            return;
        m_formats[m_shownFormat].relativeSizeType = index;
        displayExportFormat(m_shownFormat);
    });
    return box;
}

QWidget* ExportPreferencesViewController::buildTemplateEditor(TemplateEditor& editor, const QString& title,
                                                              const QString& prefix) {
    auto* box = new QGroupBox(title);
    auto* layout = new QVBoxLayout(box);
    editor.table = new QListWidget(box);
    editor.table->setObjectName(prefix + QStringLiteral("TableView"));
    layout->addWidget(editor.table);
    auto* buttons = new QHBoxLayout;
    editor.addButton = new QPushButton(QStringLiteral("+"), box);
    editor.addButton->setObjectName(
        QStringLiteral("add%1Button").arg(prefix == u"folder" ? u"Folder" : u"File"));
    editor.removeButton = new QPushButton(QStringLiteral("−"), box);
    editor.removeButton->setObjectName(
        QStringLiteral("remove%1Button").arg(prefix == u"folder" ? u"Folder" : u"File"));
    buttons->addWidget(editor.addButton);
    buttons->addWidget(editor.removeButton);
    buttons->addStretch();
    layout->addLayout(buttons);

    editor.tokenPopUpButton = new QPushButton(tr("Insert Token"), box);
    editor.tokenPopUpButton->setObjectName(prefix + QStringLiteral("TokenPopUpButton"));
    auto* menu = new QMenu(editor.tokenPopUpButton);
    for (const TokenGroup& group : kTokenGroups) {
        QMenu* submenu = menu->addMenu(QCoreApplication::translate("ExportPreferences", group.title));
        for (int index : group.tokens)
            submenu->addAction(ExportName::token(index))->setData(index);
    }
    editor.tokenPopUpButton->setMenu(menu);
    connect(menu, &QMenu::triggered, this, [this](QAction* item) { addExportNameToken(item); });
    editor.tokenField = new QLineEdit(box);
    editor.tokenField->setObjectName(prefix + QStringLiteral("TokenField"));
    editor.tokenField->setPlaceholderText(tr("Tokens and text, separated by commas"));
    editor.exampleTextField = new QLineEdit(box);
    editor.exampleTextField->setObjectName(prefix + QStringLiteral("ExampleTextField"));
    editor.exampleTextField->setReadOnly(true);
    editor.counter = new QSpinBox(box);
    editor.counter->setObjectName(prefix + QStringLiteral("CounterTextField"));
    editor.counter->setRange(0, 999999);
    editor.digits = new QSpinBox(box);
    editor.digits->setObjectName(prefix + QStringLiteral("DigitsTextField"));
    editor.digits->setRange(0, 9);
    editor.lowercaseButton = new QCheckBox(tr("Lower case"), box);
    editor.lowercaseButton->setObjectName(prefix + QStringLiteral("LowercaseButton"));
    auto* form = new QFormLayout;
    form->addRow(editor.tokenPopUpButton);
    form->addRow(tr("Template:"), editor.tokenField);
    form->addRow(tr("Example:"), editor.exampleTextField);
    form->addRow(tr("Counter start:"), editor.counter);
    form->addRow(tr("Counter digits:"), editor.digits);
    form->addRow(editor.lowercaseButton);
    layout->addLayout(form);

    TemplateEditor* e = &editor;
    connect(editor.addButton, &QPushButton::clicked, this, [this, e] { addRow(e->addButton); });
    connect(editor.removeButton, &QPushButton::clicked, this, [this, e] { removeRow(e->removeButton); });
    int* shown = &editor == &m_folderEditor ? &m_shownFolder : &m_shownFile;
    connect(editor.table, &QListWidget::itemSelectionChanged, this, [this, e, shown] {
        if (m_reloading)
            return;
        saveExportName(*e, *shown);
        displayExportName(*e, selectedRow(e->table));
    });
    connect(editor.table, &QListWidget::itemChanged, this, [this, e](QListWidgetItem* item) {
        QList<ExportName>& names = namesOf(*e);
        if (const int row = e->table->row(item); !m_reloading && row >= 0 && row < names.size())
            names[row].name = item->text();
    });
    return box;
}

QList<ExportName>& ExportPreferencesViewController::namesOf(const TemplateEditor& editor) {
    return &editor == &m_folderEditor ? m_folders : m_files;
}

void ExportPreferencesViewController::reloadTable(QListWidget* table, const QStringList& names,
                                                  int selected) {
    m_reloading = true;
    table->clear();
    for (const QString& name : names) {
        auto* item = new QListWidgetItem(name, table);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
    }
    if (selected >= 0) {
        table->setCurrentRow(selected);
        table->scrollToItem(table->item(selected));
    }
    m_reloading = false;
}

void ExportPreferencesViewController::displayExportFormat(int row) {
    m_shownFormat = row >= 0 && row < m_formats.size() ? row : -1;
    const ExportFormat shown = m_shownFormat >= 0 ? m_formats[m_shownFormat] : ExportFormat{};
    const bool has = m_shownFormat >= 0;
    m_removeFormat->setEnabled(has);
    m_formatPopUp->setEnabled(has);
    m_sizePopUp->setEnabled(has);
    const bool fit = has && shown.hasImageFitWithinSize();
    m_width->setEnabled(fit);
    m_height->setEnabled(fit);
    m_width->setValue(fit ? shown.fitWithinWidth : 0);
    m_height->setValue(fit ? shown.fitWithinHeight : 0);
    const bool percent = has && shown.hasImagePercentSize();
    m_relativeSizeSlider->setEnabled(percent);
    m_relativeSize->setEnabled(percent);
    m_relativeSize->setValue(has ? shown.relativeSize : 0);
    m_interpolation->setEnabled(has && shown.hasImageInterpolation());
    m_interpolation->setCurrentIndex(has ? int(shown.interpolation) : -1);
    const bool quality = has && shown.hasImageQuality();
    m_qualitySlider->setEnabled(quality);
    m_quality->setEnabled(quality);
    m_quality->setValue(has ? shown.quality : 0);
    m_formatPopUp->setCurrentIndex(has ? int(shown.format) : -1);
    m_sizePopUp->setCurrentIndex(has ? int(shown.relativeSizeType) : -1);
}

void ExportPreferencesViewController::saveExportFormat(int row) {
    if (row < 0 || row >= m_formats.size())
        return;
    ExportFormat& format = m_formats[row];
    format.format = m_formatPopUp->currentIndex();
    format.relativeSizeType = m_sizePopUp->currentIndex();
    format.fitWithinWidth = m_width->value();
    format.fitWithinHeight = m_height->value();
    format.relativeSize = float(m_relativeSize->value());
    format.interpolation = m_interpolation->currentIndex();
    format.quality = float(m_quality->value());
}

void ExportPreferencesViewController::displayExportName(TemplateEditor& editor, int row) {
    QList<ExportName>& names = namesOf(editor);
    int& shownRow = &editor == &m_folderEditor ? m_shownFolder : m_shownFile;
    shownRow = row >= 0 && row < names.size() ? row : -1;
    const bool has = shownRow >= 0;
    const ExportName shown = has ? names[shownRow] : ExportName{};
    for (QWidget* control : std::initializer_list<QWidget*>{
             editor.removeButton, editor.tokenPopUpButton, editor.tokenField, editor.exampleTextField,
             editor.counter, editor.digits, editor.lowercaseButton})
        control->setEnabled(has);
    editor.tokenField->setText(has ? shown.elements.join(u',') : QString());
    editor.exampleTextField->setText(has ? shown.example() : QString());
    editor.counter->setValue(has ? shown.counterStart : 0);
    editor.digits->setValue(has ? shown.counterDigits : 0);
    editor.lowercaseButton->setChecked(has && shown.makeLowerCase);
}

void ExportPreferencesViewController::saveExportName(TemplateEditor& editor, int row) {
    QList<ExportName>& names = namesOf(editor);
    if (row < 0 || row >= names.size())
        return;
    ExportName& name = names[row];
    name.elements = elementsOf(editor.tokenField);
    name.counterStart = editor.counter->value();
    name.counterDigits = editor.digits->value();
    name.makeLowerCase = editor.lowercaseButton->isChecked();
}

void ExportPreferencesViewController::addRow(QObject* sender) {
    const QString untitled = tr("Untitled");
    if (sender == m_addFormat) {
        const int row =
            selectedRow(m_formatTable) < 0 ? int(m_formats.size()) : selectedRow(m_formatTable) + 1;
        ExportFormat format;
        format.name = untitled;
        m_formats.insert(row, format);
        reloadTable(m_formatTable, titlesOf(m_formats), row);
        displayExportFormat(row);
        return;
    }
    for (TemplateEditor* editor : {&m_folderEditor, &m_fileEditor}) {
        if (sender != editor->addButton)
            continue;
        QList<ExportName>& names = namesOf(*editor);
        const int selected = selectedRow(editor->table);
        const int row = selected < 0 ? int(names.size()) : selected + 1;
        ExportName name;
        name.name = untitled;
        names.insert(row, name);
        reloadTable(editor->table, titlesOf(names), row);
        displayExportName(*editor, row);
    }
}

void ExportPreferencesViewController::removeRow(QObject* sender) {
    if (sender == m_removeFormat) {
        const int row = selectedRow(m_formatTable);
        if (row < 0)
            return;
        m_formats.removeAt(row);
        const int next = m_formats.isEmpty() ? -1 : std::min(row, int(m_formats.size()) - 1);
        reloadTable(m_formatTable, titlesOf(m_formats), next);
        displayExportFormat(next);
        return;
    }
    for (TemplateEditor* editor : {&m_folderEditor, &m_fileEditor}) {
        if (sender != editor->removeButton)
            continue;
        QList<ExportName>& names = namesOf(*editor);
        const int row = selectedRow(editor->table);
        if (row < 0)
            return;
        names.removeAt(row);
        const int next = names.isEmpty() ? -1 : std::min(row, int(names.size()) - 1);
        reloadTable(editor->table, titlesOf(names), next);
        displayExportName(*editor, next);
    }
}

void ExportPreferencesViewController::addExportNameToken(QAction* item) {
    if (!item)
        return;
    // The top menu tells which editor the item belongs to.
    QMenu* top = nullptr;
    for (QObject* object = item->parent(); object; object = object->parent())
        if (auto* menu = qobject_cast<QMenu*>(object))
            top = menu;
    TemplateEditor* editor = nullptr;
    for (TemplateEditor* candidate : {&m_folderEditor, &m_fileEditor})
        if (top && top == candidate->tokenPopUpButton->menu())
            editor = candidate;
    const QString token = ExportName::token(item->data().toInt());
    if (!editor || token.isEmpty())
        return;
    const int row = editor == &m_folderEditor ? m_shownFolder : m_shownFile;
    QList<ExportName>& names = namesOf(*editor);
    if (row < 0 || row >= names.size())
        return;
    QLineEdit* field = editor->tokenField;
    if (field->hasFocus()) {
        // Inserted as an element of its own at the cursor.
        const QString text = field->text();
        const int start = field->hasSelectedText() ? field->selectionStart() : field->cursorPosition();
        const int end = field->hasSelectedText() ? start + int(field->selectedText().size()) : start;
        QString inserted = token;
        if (start > 0 && text[start - 1] != u',')
            inserted.prepend(u',');
        if (end < text.size() && text[end] != u',')
            inserted.append(u',');
        field->setText(text.left(start) + inserted + text.mid(end));
        field->setCursorPosition(start + int(inserted.size()));
    } else {
        QStringList elements = elementsOf(field);
        elements << token;
        field->setText(elements.join(u','));
    }
    names[row].elements = elementsOf(field);
    displayExportName(*editor, row);
}

void ExportPreferencesViewController::commit() {
    saveExportFormat(m_shownFormat);
    saveExportName(m_folderEditor, m_shownFolder);
    saveExportName(m_fileEditor, m_shownFile);
    ExportFormat::saveFormats(m_formats, *m_store);
    ExportName::saveFolders(m_folders, *m_store);
    ExportName::saveFiles(m_files, *m_store);
}

void ExportPreferencesViewController::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    commit();
}

} // namespace nl::exporting
