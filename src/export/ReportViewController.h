#pragma once

// The content of the integration report window (Pane::Report): a filter field, a table with one
// row per object name (its light-frame total and a column per filter met in the library) and a
// details button. The window hands it the document before it shows and clears it when it closes;
// the report is counted again each time the view is shown and each time the filter text changes,
// not when the library changes while it shows. The details of the selected object open as a
// window-modal window (double click or the button); versions without an object name get an alert
// instead. Main thread only.

#include "app/Panes.h"
#include "export/IntegrationReport.h"

#include <QDialog>
#include <QPointer>

class QLineEdit;
class QPushButton;
class QTableView;
class QTextEdit;

namespace nl::exporting {

class ReportTableModel;

class ReportViewController : public app::DocumentPane {
    Q_OBJECT
public:
    explicit ReportViewController(const app::PaneContext& context = {});
    ~ReportViewController() override;

    // Counts the represented document's versions again and refills the table.
    void reloadReport();
    // Takes the filter field's text (trimmed; empty shows every object) and reloads.
    void filterReportObjectNames();
    // Opens the selected object's details (nothing without a selection).
    Q_INVOKABLE void showDetails(QVariant sender);

    const IntegrationReport& report() const { return m_report; }
    const QStringList& filteredObjectNames() const { return m_filteredObjectNames; }
    // Empty when no row is selected.
    QString selectedObjectName() const;
    bool hasSelectedObject() const;
    const ObjectSummary* selectedObjectReport() const;

    QLineEdit* searchField() const { return m_searchField; }
    QTableView* tableView() const { return m_tableView; }
    QPushButton* detailsButton() const { return m_detailsButton; }
    // The details window while it is open.
    QDialog* detailsWindow() const { return m_details; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateDetailsButton();

    QLineEdit* m_searchField;
    QTableView* m_tableView;
    QPushButton* m_detailsButton;
    ReportTableModel* m_model;
    QString m_filterText; // trimmed; empty: no filter
    IntegrationReport m_report;
    QStringList m_filteredObjectNames;
    QPointer<QDialog> m_details;
};

// What the table's name column shows for the versions without an object name (filed under the
// empty name): "(no object name)", in italics.
QString unnamedObjectsText();

// Whether the object name passes the filter text: a case- and diacritic-insensitive substring,
// taken literally. An empty filter passes everything.
bool objectNameMatchesFilter(const QString& objectName, const QString& filterText);

// The window of one object's detail text.
class ReportDetailsViewController : public QDialog {
    Q_OBJECT
public:
    ReportDetailsViewController(const QString& objectName, const ObjectSummary& summary, QWidget* parent);
    QTextEdit* textView() const { return m_textView; }

private:
    QTextEdit* m_textView;
};

} // namespace nl::exporting
