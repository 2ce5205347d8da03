#include "archive/ui/HintsController.h"

#include "archive/ArchiveEndpoints.h"
#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/formatters/RightAscensionFormatter.h"

#include <algorithm>
#include <tuple>

#include <QHeaderView>
#include <QKeyEvent>
#include <QVBoxLayout>

namespace nl::archive {

HintsController::HintsController(SearchField* field, std::shared_ptr<NameResolver> simbad,
                                 std::shared_ptr<NameResolver> ned,
                                 const CatalogContainer::ContainerList* catalogs, QObject* parent)
    : QObject(parent), m_searchField(field), m_simbad(std::move(simbad)), m_ned(std::move(ned)),
      m_catalogs(catalogs),
      m_parseQueue(dispatch::Queue::serial(QStringLiteral("VOSearchViewController (hints)"))) {
    m_searchField->installEventFilter(this);
    m_simbadButton = new QPushButton(QStringLiteral("SIMBAD"));
    m_simbadButton->setObjectName(QStringLiteral("simbadButton"));
    m_nedButton = new QPushButton(QStringLiteral("NED"));
    m_nedButton->setObjectName(QStringLiteral("nedButton"));
    const std::tuple<QPushButton*, ArchiveService, bool> lookUps[] = {
        {m_simbadButton, ArchiveService::Simbad, m_simbad != nullptr},
        {m_nedButton, ArchiveService::Ned, m_ned != nullptr}};
    for (const auto& [button, service, available] : lookUps) {
        button->setCheckable(true);
        button->setEnabled(false);
        button->setToolTip(available
                               ? tr("Look the name up in %1").arg(button->text())
                               : tr("%1 is off. Set its address under %2 in the settings to turn it on.")
                                     .arg(button->text(), ArchiveEndpoints::settingsKey(service)));
    }
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("hintsProgressIndicator"));
    m_progress->setRange(0, 0);
    m_progress->setMaximumWidth(60);
    m_progress->setTextVisible(false);
    m_progress->hide();

    m_hintsView = new HintsView;
    auto* hintsColumn = new QVBoxLayout(m_hintsView);
    hintsColumn->setContentsMargins(0, 0, 0, 6);
    m_hintsTable = new QTableWidget(0, 3);
    m_hintsTable->setObjectName(QStringLiteral("hintsTableView"));
    m_hintsTable->setHorizontalHeaderLabels({tr("RA"), tr("Dec"), tr("Name")});
    m_hintsTable->horizontalHeader()->setStretchLastSection(true);
    m_hintsTable->verticalHeader()->hide();
    m_hintsTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_hintsTable->setSelectionMode(QAbstractItemView::SingleSelection);
    m_hintsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_hintsTable->setMaximumHeight(140);
    // A position is one line: never wrapped, its columns as wide as their texts.
    m_hintsTable->setWordWrap(false);
    m_hintsTable->setTextElideMode(Qt::ElideNone);
    m_hintsTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    m_hintsTable->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    connect(m_hintsTable, &QTableWidget::cellDoubleClicked, this, [this] { emit hintActivated(); });
    hintsColumn->addWidget(m_hintsTable);
    m_hintsView->hide();
    m_searchField->setHintsView(m_hintsView);
    updateLookUpButtons(false);
}

HintsController::~HintsController() {
    // What the pane never placed in its view has no other owner.
    for (QWidget* widget :
         std::initializer_list<QWidget*>{m_simbadButton, m_nedButton, m_progress, m_hintsView})
        if (widget && !widget->parentWidget())
            delete widget;
}

void HintsController::end() {
    ++m_hintGeneration;
    ++m_lookupGeneration;
    if (m_ended)
        return;
    m_ended = true;
    for (const auto& resolver : {m_simbad, m_ned})
        if (resolver)
            resolver->reset();
}

bool HintsController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_searchField && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Up:
            moveHintSelection(-1);
            return true;
        case Qt::Key_Down:
            moveHintSelection(1);
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (const auto hint = selectedHint(); hint && m_hintsTable->rowCount() > 0) {
                emit hintChosen(*hint);
                return true;
            }
            return false;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void HintsController::textChanged() {
    const QString text = m_searchField->text();
    const std::uint64_t generation = ++m_hintGeneration;
    ++m_lookupGeneration; // answers of look-ups for an earlier text are dropped
    updateLookUpButtons(!text.trimmed().isEmpty());
    m_lookedUpHints.clear();
    if (text.trimmed().isEmpty()) {
        m_parsedHints.clear();
        m_hints.clear();
        showHints(false);
        reloadHintsData();
        return;
    }
    showHints(true);
    QPointer<HintsController> controller(this);
    m_parseQueue->async([controller, generation, text, catalogs = m_catalogs] {
        auto hints = WCSHintParser(text, {}, catalogs).parse();
        dispatch::Queue::main()->async([controller, generation, hints = std::move(hints)]() mutable {
            if (controller)
                controller->parsed(generation, std::move(hints));
        });
    });
}

void HintsController::parsed(std::uint64_t generation, std::vector<WCSHint> hints) {
    if (generation != m_hintGeneration)
        return; // the text changed meanwhile
    m_parsedHints = std::move(hints);
    m_hints = WCSHintParser::unionOfHints(m_parsedHints, m_lookedUpHints);
    reloadHintsData();
}

void HintsController::lookUp(NameResolverService service) {
    const std::shared_ptr<NameResolver>& resolver = service == NameResolverService::Simbad ? m_simbad : m_ned;
    QPushButton* button = service == NameResolverService::Simbad ? m_simbadButton : m_nedButton;
    const QString text = m_searchField->text().trimmed();
    button->setChecked(true);
    button->setEnabled(false);
    if (!resolver || text.isEmpty())
        return; // no service: the button stays on until the text changes
    // A look-up superseded by a newer one of its service never answers: the newer one's token
    // replaces it, and the progress shows while any service waits for its latest answer.
    const std::size_t index = service == NameResolverService::Simbad ? 0 : 1;
    const std::uint64_t token = ++m_lookupTokens;
    m_pendingLookups[index] = token;
    m_progress->show();
    QPointer<HintsController> controller(this);
    const std::uint64_t generation = m_lookupGeneration;
    resolver->search(text, [controller, generation, index, token](Expected<std::vector<WCSHint>> answer) {
        dispatch::Queue::main()->async([controller, generation, index, token,
                                        answer = std::move(answer)]() mutable {
            if (!controller)
                return;
            if (controller->m_pendingLookups[index] == token)
                controller->m_pendingLookups[index] = 0;
            if (!controller->m_pendingLookups[0] && !controller->m_pendingLookups[1])
                controller->m_progress->hide();
            // A failed look-up, or one for an earlier text, leaves the hints as they are.
            if (!answer || generation != controller->m_lookupGeneration)
                return;
            for (WCSHint& hint : *answer) {
                hint.version = nullptr;
                if (std::ranges::find(controller->m_lookedUpHints, hint) == controller->m_lookedUpHints.end())
                    controller->m_lookedUpHints.push_back(hint);
            }
            controller->m_hints =
                WCSHintParser::unionOfHints(controller->m_parsedHints, controller->m_lookedUpHints);
            controller->reloadHintsData();
        });
    });
}

void HintsController::updateLookUpButtons(bool hasText) {
    for (const auto& [button, resolver] :
         {std::pair{m_simbadButton.data(), m_simbad.get()}, std::pair{m_nedButton.data(), m_ned.get()}}) {
        button->setChecked(false);
        button->setEnabled(hasText && resolver);
    }
}

void HintsController::showHints(bool shown) {
    m_hintsView->setVisible(shown);
}

void HintsController::reloadHintsData() {
    m_searchField->setPlaceholderText(m_hints.size() >= 2 ? tr("Multiple Values") : QString());
    m_hintsTable->clearContents();
    m_hintsTable->setRowCount(int(m_hints.size()));
    const RightAscensionFormatter ra;
    const DeclinationFormatter dec;
    for (int i = 0; i < int(m_hints.size()); ++i) {
        const WCSHint& hint = m_hints[std::size_t(i)];
        m_hintsTable->setItem(i, 0, new QTableWidgetItem(ra.stringForObjectValue(hint.rightAscension)));
        m_hintsTable->setItem(i, 1, new QTableWidgetItem(dec.stringForObjectValue(hint.declination)));
        m_hintsTable->setItem(i, 2, new QTableWidgetItem(hint.name.value_or(QString())));
    }
    if (!m_hints.empty())
        m_hintsTable->selectRow(0);
    emit hintsChanged();
}

std::optional<WCSHint> HintsController::selectedHint() const {
    const auto rows = m_hintsTable->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    const int row = rows.front().row();
    if (row < 0 || row >= int(m_hints.size()))
        return std::nullopt;
    return m_hints[std::size_t(row)];
}

bool HintsController::moveHintSelection(int step) {
    const auto rows = m_hintsTable->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return false;
    const int target = rows.front().row() + step;
    if (target < 0 || target >= m_hintsTable->rowCount())
        return false;
    m_hintsTable->selectRow(target);
    m_hintsTable->scrollTo(m_hintsTable->model()->index(target, 0));
    return true;
}

} // namespace nl::archive
