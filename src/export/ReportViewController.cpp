/*
 * Counts integration time per object and filter and shows it as a filterable table, with a details
 * window for one object at a time. Showing the view or editing the filter text leads to
 * reloadReport(), which summarizes the document's context and swaps the report and the shown names
 * inside one model reset. The table model owns neither: it points at the controller's m_report and
 * m_filteredObjectNames, so both may change only within such a reset. The button and the details
 * find their object by using the selected row as an index into the filtered names.
 */
#include "export/ReportViewController.h"

#include "document/AlertPresenter.h"
#include "document/LibraryDocument.h"
#include "foundation/formatters/DurationFormatter.h"
#include "platform/graph/Predicate.h"

#include <functional>

#include <QAbstractTableModel>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTextEdit>
#include <QVBoxLayout>

namespace nl::exporting {

namespace {
constexpr int kFoldOptions = graph::caseInsensitive | graph::diacriticInsensitive;
const QString kObjectNameColumn = QStringLiteral("objectName");
} // namespace

QString unnamedObjectsText() {
    return QCoreApplication::translate("ReportViewController", "(no object name)");
}

bool objectNameMatchesFilter(const QString& objectName, const QString& filterText) {
    if (filterText.isEmpty())
        return true;
    // Both sides go through the same folding, so the filter “m 3” finds “M 31” as well as “M 33”.
    return graph::foldText(objectName, kFoldOptions).contains(graph::foldText(filterText, kFoldOptions));
}

// The table of the report: a row per shown object name; the columns "objectName", the light-frame
// total and one per filter, each named by the summary key it shows.
class ReportTableModel : public QAbstractTableModel {
public:
    explicit ReportTableModel(QObject* parent) : QAbstractTableModel(parent) {
        m_formatter.setUnit(QStringLiteral("hms"));
    }

    // Runs the change of the report and names it shows as one reset of the model.
    void reset(const IntegrationReport* report, const QStringList* names,
               const std::function<void()>& change) {
        // The change has to run between beginResetModel() and endResetModel(), since it alters the
        // very lists that rowCount() and data() read; outside them the view would keep indexes
        // into the old names. The columns are rebuilt after it, so they follow the new report's
        // filters.
        beginResetModel();
        change();
        m_report = report;
        m_names = names;
        // Keys, titles and tooltips are parallel lists that must grow in step, because one column
        // number indexes all three. With the filters “R” and “G”, column 0 is the name, 1 the
        // total, 2 “R” and 3 “G”.
        m_columns = {kObjectNameColumn, integrationKey(QStringLiteral("Light"))};
        m_titles = {tr("Object"), tr("Total")};
        m_tooltips = {tr("Object name"), tr("Total integration time for all filters (lights only)")};
        for (const QString& filter : report->filterNames) {
            m_columns << integrationKey(QStringLiteral("Light"), filter);
            m_titles << filter;
            m_tooltips << tr("Total integration time for “%1” filter (lights only)").arg(filter);
        }
        endResetModel();
    }

    int rowCount(const QModelIndex& parent = {}) const override {
        // A valid parent is a cell, which has no children in a flat table. Until the first reset()
        // m_names is null and the table has no rows.
        return parent.isValid() || !m_names ? 0 : int(m_names->size());
    }
    int columnCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(m_columns.size());
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || section < 0 || section >= m_columns.size())
            return {};
        if (role == Qt::DisplayRole)
            return m_titles[section];
        if (role == Qt::ToolTipRole)
            return m_tooltips[section];
        return {};
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || !m_names || index.row() >= m_names->size() ||
            index.column() >= m_columns.size())
            return {};
        const QString& name = m_names->at(index.row());
        const bool isName = index.column() == 0;
        // The versions without an object name have a row of their own, named in words.
        const bool unnamed = isName && name.isEmpty();
        switch (role) {
        case Qt::DisplayRole:
            if (unnamed)
                return unnamedObjectsText();
            if (isName)
                return name;
            // The column's key is also the key of its value in the object's summary, so the total
            // and the filter columns need no separate cases.
            return durationText(name, m_columns[index.column()]);
        case Qt::ToolTipRole:
            if (unnamed)
                return tr("Images without an object name");
            return m_tooltips[index.column()];
        case Qt::FontRole:
            if (unnamed) {
                QFont font;
                font.setItalic(true);
                return font;
            }
            return {};
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::AlignVCenter | (isName ? Qt::AlignLeft : Qt::AlignRight));
        default:
            return {};
        }
    }

private:
    // Leaves the cell blank when the object has no summary or the summary has no value under the
    // key, and shows a dash for a sum of exactly zero, so that “nothing recorded” and “zero” look
    // different.
    QString durationText(const QString& name, const QString& key) const {
        const auto summary = m_report->objectSummaries.constFind(name);
        if (summary == m_report->objectSummaries.constEnd())
            return {};
        const auto seconds = summary->number(key);
        if (!seconds)
            return {};
        if (*seconds == 0)
            return QStringLiteral("-");
        return m_formatter.stringForObjectValue(*seconds);
    }

    const IntegrationReport* m_report = nullptr;
    const QStringList* m_names = nullptr;
    QStringList m_columns, m_titles, m_tooltips;
    DurationFormatter m_formatter;
};

ReportViewController::ReportViewController(const app::PaneContext& context) : DocumentPane(context) {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("reportView"));
    m_searchField = new QLineEdit(view);
    m_searchField->setObjectName(QStringLiteral("reportSearchField"));
    m_searchField->setPlaceholderText(tr("Filter object names"));
    m_searchField->setClearButtonEnabled(true);
    m_detailsButton = new QPushButton(tr("Details…"), view);
    m_detailsButton->setObjectName(QStringLiteral("detailsButton"));
    m_detailsButton->setEnabled(false);
    m_tableView = new QTableView(view);
    m_tableView->setObjectName(QStringLiteral("reportTable"));
    m_tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_tableView->setSelectionMode(QAbstractItemView::SingleSelection);
    m_tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tableView->verticalHeader()->hide();
    m_tableView->horizontalHeader()->setDefaultSectionSize(70);
    m_model = new ReportTableModel(this);
    // With an empty change this only hands the model its two pointers and builds the columns; the
    // counting waits for the view's first Show event.
    m_model->reset(&m_report, &m_filteredObjectNames, [] {});
    m_tableView->setModel(m_model);

    auto* top = new QHBoxLayout;
    top->addWidget(m_searchField, 1);
    top->addWidget(m_detailsButton);
    auto* layout = new QVBoxLayout(view);
    layout->addLayout(top);
    layout->addWidget(m_tableView, 1);
    setView(view);
    view->installEventFilter(this);

    connect(m_searchField, &QLineEdit::textChanged, this, [this] { filterReportObjectNames(); });
    connect(m_detailsButton, &QPushButton::clicked, this, [this] { showDetails({}); });
    connect(m_tableView, &QTableView::doubleClicked, this, [this] { showDetails({}); });
    // The selection model comes into being with setModel(), so this connection has to follow it.
    // Another setModel() call would bring a new selection model that is not connected here.
    connect(m_tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { updateDetailsButton(); });
}

ReportViewController::~ReportViewController() = default;

// Reloads on Show and then passes the event on to the base class, so the view still handles it
// normally.
bool ReportViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view() && event->type() == QEvent::Show)
        reloadReport();
    return DocumentPane::eventFilter(watched, event);
}

void ReportViewController::reloadReport() {
    const auto library = std::dynamic_pointer_cast<document::LibraryDocument>(document());
    // The count finishes before the reset begins, so the model keeps showing the old report in
    // full until the new one is ready. Without a library document the summary is made from a null
    // context.
    IntegrationReport report = summarizeContext(library ? library->managedObjectContext() : nullptr);
    m_model->reset(&m_report, &m_filteredObjectNames, [&] {
        // The new report must be in place before the loop, which picks the shown names from it in
        // the report's own order.
        m_report = std::move(report);
        m_filteredObjectNames.clear();
        for (const QString& name : m_report.objectNames)
            if (objectNameMatchesFilter(name, m_filterText))
                m_filteredObjectNames << name;
    });
    // Sections 0 and 1 exist whatever filters the report has, because reset() puts the name and
    // the total first. The filter columns are left at the default width.
    m_tableView->horizontalHeader()->resizeSection(0, 160);
    m_tableView->horizontalHeader()->resizeSection(1, 90);
    // A model reset clears the selection without emitting selectionChanged, so the button would
    // stay enabled if it were not updated here.
    updateDetailsButton();
}

void ReportViewController::filterReportObjectNames() {
    m_filterText = m_searchField->text().trimmed();
    reloadReport();
}

void ReportViewController::updateDetailsButton() {
    m_detailsButton->setEnabled(hasSelectedObject());
}

// The bound check is what lets selectedObjectName() use the row as an index into
// m_filteredObjectNames. The table allows a single selection, so the first row is the only one.
bool ReportViewController::hasSelectedObject() const {
    const QModelIndexList rows = m_tableView->selectionModel()->selectedRows();
    return !rows.isEmpty() && rows.first().row() < m_filteredObjectNames.size();
}

// An empty result has two meanings: no selection, or the row of the versions without an object
// name. Use hasSelectedObject() to tell them apart.
QString ReportViewController::selectedObjectName() const {
    if (!hasSelectedObject())
        return {};
    return m_filteredObjectNames.at(m_tableView->selectionModel()->selectedRows().first().row());
}

// The pointer leads into m_report and is good only until the next reloadReport() replaces the
// report.
const ObjectSummary* ReportViewController::selectedObjectReport() const {
    if (!hasSelectedObject())
        return nullptr;
    const auto found = m_report.objectSummaries.constFind(selectedObjectName());
    return found == m_report.objectSummaries.constEnd() ? nullptr : &*found;
}

void ReportViewController::showDetails(QVariant) {
    const ObjectSummary* summary = selectedObjectReport();
    // One details window at a time: while m_details is set, a further double click or button press
    // does nothing.
    if (!summary || m_details)
        return;
    const QString name = selectedObjectName();
    // The row without an object name has a summary too, but only its image count is used, for the
    // alert; a missing count reads as 0.
    if (name.isEmpty()) {
        const auto library = std::dynamic_pointer_cast<document::LibraryDocument>(document());
        if (!library)
            return;
        document::Alert alert;
        alert.messageText = tr("Object names are missing for %1 images.")
                                .arg(qint64(summary->number(QStringLiteral("count")).value_or(0)));
        alert.informativeText =
            tr("You should assign object names to your images for the creation of integration reports.");
        alert.buttons = {tr("OK")};
        auto presenter = library->alertPresenter();
        if (presenter)
            presenter->present(alert, library->mainWindowController().get(), [](document::AlertResponse) {});
        return;
    }
    // The dialog writes its text from the summary in its constructor and keeps no reference to it,
    // so a later reload cannot disturb an open window.
    auto* details = new ReportDetailsViewController(name, *summary, view() ? view()->window() : nullptr);
    details->setAttribute(Qt::WA_DeleteOnClose);
    m_details = details;
    // Deletion on close is deferred to the event loop, so the QPointer alone would stay set for a
    // moment after closing and block a new window; finished() clears it at once.
    connect(details, &QDialog::finished, this, [this] { m_details = nullptr; });
    details->open();
}

ReportDetailsViewController::ReportDetailsViewController(const QString& objectName,
                                                         const ObjectSummary& summary, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("reportDetails"));
    setWindowTitle(tr("Integration Report for “%1”").arg(objectName));
    setWindowModality(Qt::WindowModal);
    m_textView = new QTextEdit(this);
    m_textView->setObjectName(QStringLiteral("reportDetailsText"));
    m_textView->setReadOnly(true);
    reportDetails(*m_textView->document(), objectName, summary);
    auto* close = new QPushButton(tr("Close"), this);
    // accept() emits finished(), which clears the controller's m_details, and also deletes the
    // dialog when delete-on-close is set.
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_textView, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    resize(640, 480);
}

} // namespace nl::exporting
