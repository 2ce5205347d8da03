#include "archive/ui/VOSearchViewController.h"

#include "archive/ArchiveSource.h"
#include "archive/ui/SearchField.h"
#include "archive/ui/VOArchiveViewController.h"
#include "document/LibraryDocument.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/formatters/RightAscensionFormatter.h"
#include "foundation/system/FileOperations.h"
#include "foundation/values/NumberValue.h"
#include "model/MOAlbum.h"
#include "model/MOVersion.h"
#include "model/VersionSolution.h"
#include "platform/UserDefaults.h"
#include "widgets/NLAPopover.h"
#include "widgets/SharedViews.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QDir>
#include <QDoubleValidator>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

namespace nl::archive {

namespace events = nl::document::events;

namespace {

const QString stateKey = QStringLiteral("VOSearchViewController");
const QString category = QStringLiteral("Virtual Observatory");

QString maskName(std::uint64_t mask) {
    return QString::number(mask, 16).toUpper();
}

// A number of the state dictionary: numbers only, never a text or a boolean that reads as one.
std::optional<double> storedNumber(const QVariant& value) {
    if (value.typeId() == QMetaType::Bool || !number_value::isNumber(value))
        return std::nullopt;
    return number_value::toDouble(value);
}

} // namespace

VOSearchViewController::VOSearchViewController(const app::PaneContext& context, VOSearchOptions options,
                                               QObject* parent)
    : DocumentPane(context, nullptr, parent), m_options(std::move(options)) {
    setObjectName(QStringLiteral("VOSearchViewController"));
    buildView();
    updateTableViewSortIndicator();

    subscribe<document::events::DidDownloadURL>([this](const auto&) { didDownloadURL(); });
    subscribe<document::events::DidSelectFolder>([this](const document::events::DidSelectFolder& event) {
        m_folderUUID = event.uuid;
        updateAddToAlbumButton();
    });
    subscribe<document::events::DidUpdateFolder>([this](const document::events::DidUpdateFolder& event) {
        if (!m_folderUUID.isEmpty() && event.uuid == m_folderUUID)
            updateAddToAlbumButton();
    });
    m_membership =
        std::make_unique<LibraryMembership>(libraryDocument(), [this] { return !m_results.empty(); });
    connect(m_membership.get(), &LibraryMembership::changed, this, [this] {
        m_model->setLibraryIdentities(m_membership->identities());
        updateImportButton();
    });
}

VOSearchViewController::~VOSearchViewController() {
    m_membership->stop();
    endSearches();
    // The chooser's view is in a widget tree only once its popover was made (whose frame then
    // deletes it); until then nothing else would.
    if (QWidget* chooser = m_chooser ? m_chooser->view() : nullptr; chooser && !chooser->parentWidget())
        delete chooser;
}

void VOSearchViewController::endSearches() {
    ++m_searchGeneration;
    m_hintsController->end();
    if (m_ended)
        return;
    m_ended = true;
    if (m_imageSearch)
        m_imageSearch->reset();
}

void VOSearchViewController::buildView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("archiveSearch"));
    root->installEventFilter(this);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);

    // The header: search field, radius, archives, search and the look-ups.
    auto* header = new QHBoxLayout;
    column->addLayout(header);
    m_searchField = new SearchField;
    m_searchField->setPlaceholderText(QString());
    m_searchField->setClearButtonEnabled(true);
    m_searchField->setupRecentSearchesMenu();
    m_searchField->setMinimumWidth(220);
    connect(m_searchField, &QLineEdit::textEdited, this, [this] { searchHints(); });
    header->addWidget(m_searchField, 1);
    auto* radiusLabel = new QLabel(tr("Radius:"));
    header->addWidget(radiusLabel);
    m_radius = new QLineEdit(QStringLiteral("10"));
    m_radius->setObjectName(QStringLiteral("radiusTextField"));
    auto* validator = new QDoubleValidator(0.001, 600, 3, m_radius);
    validator->setLocale(QLocale::c());
    m_radius->setValidator(validator);
    m_radius->setMaximumWidth(60);
    m_radius->setToolTip(tr("Search radius in arc minutes"));
    connect(m_radius, &QLineEdit::returnPressed, this, [this] { searchRadius(); });
    header->addWidget(m_radius);
    header->addWidget(new QLabel(QStringLiteral("\u2032")));
    m_archiveButton = new QToolButton;
    m_archiveButton->setObjectName(QStringLiteral("archiveButton"));
    m_archiveButton->setText(tr("Archives"));
    m_archiveButton->setToolTip(tr("Choose the archives to search"));
    connect(m_archiveButton, &QToolButton::clicked, this, [this] { showArchiveChooser(); });
    header->addWidget(m_archiveButton);
    m_searchButton = new QPushButton(tr("Search"));
    m_searchButton->setObjectName(QStringLiteral("searchButton"));
    m_searchButton->setEnabled(false);
    connect(m_searchButton, &QPushButton::clicked, this, [this] { searchArchives(); });
    header->addWidget(m_searchButton);
    m_hintsController = std::make_unique<HintsController>(
        m_searchField, NameResolverRegistry::make(NameResolverService::Simbad),
        NameResolverRegistry::make(NameResolverService::Ned), m_options.catalogs);
    header->addWidget(simbadButton());
    header->addWidget(nedButton());
    connect(simbadButton(), &QPushButton::clicked, this, [this] { searchSIMBAD(); });
    connect(nedButton(), &QPushButton::clicked, this, [this] { searchNED(); });
    header->addWidget(hintsProgressIndicator());

    m_archivesOff = new QLabel;
    m_archivesOff->setObjectName(QStringLiteral("archivesOffLabel"));
    m_archivesOff->setWordWrap(true);
    m_archivesOff->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_archivesOff->setForegroundRole(QPalette::PlaceholderText);
    m_archivesOff->hide();
    column->addWidget(m_archivesOff);

    // The hints list under the search field.
    connect(m_hintsController.get(), &HintsController::hintsChanged, this,
            [this] { m_searchButton->setEnabled(!hints().empty()); });
    connect(m_hintsController.get(), &HintsController::hintChosen, this, [this](const WCSHint& hint) {
        searchArchivesWithCentre({hint.rightAscension, hint.declination, hint.name});
    });
    connect(m_hintsController.get(), &HintsController::hintActivated, this, [this] { searchArchives(); });
    column->addWidget(hintsView());

    // The results.
    m_model = new ArchiveResultModel(this);
    m_model->setShowsDSSDataId(app::LibraryWindow::isAlternateLaunch());
    m_proxy = new ArchiveResultProxy(m_model, this);
    m_table = new TableView;
    m_table->setObjectName(QStringLiteral("tableView"));
    m_table->setModel(m_proxy);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setTextElideMode(Qt::ElideMiddle);
    m_table->setWordWrap(false);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 6);
    m_table->horizontalHeader()->setSectionsClickable(true);
    m_table->horizontalHeader()->setSortIndicatorShown(true);
    m_table->horizontalHeader()->setHighlightSections(false);
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    m_table->setColumnWidth(0, 24);
    m_table->setColumnWidth(ArchiveResultModel::columnOfIdentifier(QStringLiteral("name")), 200);
    m_table->setColumnWidth(ArchiveResultModel::columnOfIdentifier(QStringLiteral("date")), 140);
    m_table->setIconSize(QSize(14, 14));
    m_table->installEventFilter(this);
    QFont small = m_table->font();
    small.setPointSizeF(std::max(7.0, small.pointSizeF() - 1));
    small.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    m_table->setFont(small);
    connect(m_table->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this](int section) { clickColumn(ArchiveResultModel::columnIdentifiers().value(section)); });
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { tableViewSelectionDidChange(); });
    connect(m_table, &QTableView::clicked, this, [this](const QModelIndex& index) {
        if (index.column() == 0 && index.data(ArchiveResultModel::InLibraryRole).toBool())
            showImageInLibrary(index.row());
    });
    column->addWidget(m_table, 1);

    // The footer: progress, warning, label, filter, album, cancel and import.
    auto* footer = new QHBoxLayout;
    column->addLayout(footer);
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("progressIndicator"));
    m_progress->setRange(0, 0);
    m_progress->setMaximumWidth(80);
    m_progress->setTextVisible(false);
    m_progress->hide();
    footer->addWidget(m_progress);
    m_warningButton = new QToolButton;
    m_warningButton->setObjectName(QStringLiteral("warningButton"));
    m_warningButton->setIcon(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning));
    m_warningButton->setAutoRaise(true);
    m_warningButton->setToolTip(tr("Show what went wrong"));
    m_warningButton->hide();
    connect(m_warningButton, &QToolButton::clicked, this,
            [this] { showWarnings(QVariant::fromValue<QObject*>(m_warningButton)); });
    footer->addWidget(m_warningButton);
    m_selectionLabel = new QLabel;
    m_selectionLabel->setObjectName(QStringLiteral("selectionLabel"));
    footer->addWidget(m_selectionLabel);
    footer->addStretch(1);
    m_filterField = new QLineEdit;
    m_filterField->setObjectName(QStringLiteral("filterField"));
    m_filterField->setPlaceholderText(tr("Filter"));
    m_filterField->setClearButtonEnabled(true);
    m_filterField->setMaximumWidth(200);
    m_filterField->setEnabled(false);
    connect(m_filterField, &QLineEdit::textChanged, this,
            [this](const QString& text) { setFilterText(text); });
    footer->addWidget(m_filterField);
    m_addToAlbum = new QCheckBox(tr("Add to album"));
    m_addToAlbum->setObjectName(QStringLiteral("addToAlbum"));
    m_addToAlbum->setEnabled(false);
    footer->addWidget(m_addToAlbum);
    m_cancelButton = new QPushButton(tr("Cancel"));
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_cancelButton->setEnabled(false);
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { cancelSearch(); });
    footer->addWidget(m_cancelButton);
    m_importButton = new QPushButton(tr("Import"));
    m_importButton->setObjectName(QStringLiteral("importButton"));
    m_importButton->setEnabled(false);
    connect(m_importButton, &QPushButton::clicked, this, [this] { importImages(); });
    footer->addWidget(m_importButton);

    m_chooser = new VOArchiveViewController(this);
    m_chooser->setImageSearchType(m_imageSearchType);
    connect(m_chooser, &VOArchiveViewController::changedImageSearchType, this,
            [this](quint64 mask) { changedImageSearchType(mask); });
    setView(root);
    updateLabel();
}

// ---- Showing ----

bool VOSearchViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view() && event->type() == QEvent::Show) {
        viewWillAppear();
    } else if (watched == m_table && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Space && key->modifiers() == Qt::NoModifier) {
            const auto rows = selectedSourceRows();
            if (rows.size() == 1) {
                const ArchiveRow& row = m_model->row(rows.front());
                if (row.dataId && row.previewURL)
                    if (auto* window = windowController())
                        window->sendAction("quickLook", QVariant::fromValue<QObject*>(this));
            }
            return true;
        }
    }
    return DocumentPane::eventFilter(watched, event);
}

void VOSearchViewController::viewWillAppear() {
    if (auto* window = libraryWindow())
        if (const auto selected = window->selectedFolder())
            m_folderUUID = selected->uuid();
    updateAddToAlbumButton();
    imageSearch();
    if (!m_viewShown && m_searchField->text().isEmpty())
        m_searchField->setFocus();
    m_viewShown = true;
}

ImageSearch* VOSearchViewController::imageSearch() {
    if (!m_imageSearch) {
        const auto document = libraryDocument();
        const auto context = document ? document->managedObjectContext() : nullptr;
        if (m_options.makeImageSearch)
            m_imageSearch = m_options.makeImageSearch(context);
        else
            m_imageSearch =
                std::make_unique<ImageSearch>(std::vector<std::shared_ptr<ImageSearchDataSource>>{});
        const std::uint64_t available = m_imageSearch->availableImageSearchTypes();
        m_chooser->setAvailableImageSearchTypes(available);
        // The archives that are off, and how to turn them on.
        QStringList off, keys;
        for (const ImageSearchSource& source : imageSearchSourceTable)
            if (source.address && !(available & source.bit)) {
                off << archiveName(source.bit);
                keys << ArchiveEndpoints::settingsKey(source.address->service);
            }
        if (!off.isEmpty()) {
            const QString settings = QDir::toNativeSeparators(UserDefaults::standardFilePath());
            m_archivesOff->setText(
                off.size() == qsizetype(imageSearchSourceTable.size()) - 1
                    ? tr("No archive is configured: only the library is searched. An archive is turned on by "
                         "its address setting (%1) in %2.")
                          .arg(keys.join(QStringLiteral(", ")), settings)
                    : tr("Off: %1. Each is turned on by its address setting (%2) in %3.")
                          .arg(off.join(QStringLiteral(", ")), keys.join(QStringLiteral(", ")), settings));
        }
        m_archivesOff->setVisible(!off.isEmpty());
    }
    return m_imageSearch.get();
}

void VOSearchViewController::showArchiveChooser() {
    m_chooser->setImageSearchType(m_imageSearchType);
    m_chooser->setAvailableImageSearchTypes(imageSearch()->availableImageSearchTypes());
    if (!m_chooserPopover) {
        m_chooserPopover = std::make_unique<DetachablePopover>(tr("Archives"), view());
        m_chooserPopover->setContentViewController(m_chooser);
    }
    m_chooser->updateButtons();
    m_chooserPopover->showRelativeTo(m_archiveButton);
}

// ---- Hints ----

void VOSearchViewController::searchHints(QVariant) {
    m_hintsController->textChanged();
}

void VOSearchViewController::searchSIMBAD(QVariant) {
    track(QStringLiteral("Search SIMBAD"));
    m_hintsController->lookUp(NameResolverService::Simbad);
}

void VOSearchViewController::searchNED(QVariant) {
    track(QStringLiteral("Search NED"));
    m_hintsController->lookUp(NameResolverService::Ned);
}

// ---- Searching ----

void VOSearchViewController::searchArchives(QVariant sender) {
    if (const auto version = sender.value<std::shared_ptr<MOVersion>>()) {
        // Around the centre of the version as it is rendered now; a version without a solution
        // that reaches its canvas gives its stored position (a header's target).
        const std::optional<SkyView> sky = versionSkyView(version);
        const auto ra = sky ? std::optional<double>(sky->centre.x) : version->rightAscensionIfKnown();
        const auto dec = sky ? std::optional<double>(sky->centre.y) : version->declinationIfKnown();
        if (!ra || !dec)
            return;
        track(QStringLiteral("Search Plate Solved"), maskName(m_imageSearchType));
        m_searchField->setText(
            QStringLiteral("%1 %2").arg(RightAscensionFormatter().stringForObjectValue(*ra),
                                        DeclinationFormatter().stringForObjectValue(*dec)));
        searchArchivesWithCentre({ra, dec, std::nullopt});
        return;
    }
    const auto hint = m_hintsController->selectedHint();
    if (!hint)
        return;
    track(QStringLiteral("Search"), maskName(m_imageSearchType));
    searchArchivesWithCentre({hint->rightAscension, hint->declination, hint->name});
}

void VOSearchViewController::searchRadius(QVariant sender) {
    searchArchives(sender);
    if (auto* window = libraryWindow())
        emit window->restorableStateChanged();
}

void VOSearchViewController::changedImageSearchType(std::uint64_t mask) {
    m_imageSearchType = mask;
    searchArchives();
    if (auto* window = libraryWindow())
        emit window->restorableStateChanged();
}

void VOSearchViewController::searchArchivesWithCentre(const SearchCentre& centre) {
    if (centre.name)
        m_searchField->setText(*centre.name);
    m_hintsController->showHints(false);
    m_searchField->updateRecentSearches();
    const double ra = centre.rightAscension.value_or(0);
    const double dec = centre.declination.value_or(0);
    const double radius = QLocale::c().toDouble(m_radius->text());
    noteSelectionAndPosition();
    m_results.clear();
    reloadData();
    // The previous search's preview goes with its rows.
    postPreview({});
    setSearching(true);
    m_warningButton->hide();
    m_progress->show();

    const std::uint64_t generation = ++m_searchGeneration;
    QPointer<VOSearchViewController> pane(this);
    // Each source's batch goes to the main queue as it is; the merge happens there.
    auto receive = [pane, generation](std::uint64_t, const std::vector<ArchiveRow>& rows,
                                      const std::optional<Error>&) {
        if (rows.empty())
            return;
        dispatch::Queue::main()->async([pane, generation, rows]() mutable {
            if (pane)
                pane->received(generation, std::move(rows));
        });
    };
    auto completion = [pane, generation](std::vector<ArchiveRow> rows, std::optional<Error> error) {
        if (pane)
            pane->completed(generation, std::move(rows), std::move(error));
    };
    imageSearch()->search(QPointF(ra, dec), radius / 60.0, {}, m_imageSearchType, std::move(receive),
                          std::move(completion));
}

void VOSearchViewController::received(std::uint64_t generation, std::vector<ArchiveRow> batch) {
    if (generation != m_searchGeneration)
        return;
    batch.insert(batch.end(), std::make_move_iterator(m_results.begin()),
                 std::make_move_iterator(m_results.end()));
    m_results = std::move(batch);
    reloadData();
    restoreSelectionAndPosition();
}

void VOSearchViewController::completed(std::uint64_t generation, std::vector<ArchiveRow> rows,
                                       std::optional<Error> error) {
    if (generation != m_searchGeneration)
        return;
    m_progress->hide();
    // The user's own Cancel is no failure to warn about.
    if (error && !error->isCancelled()) {
        m_warningMessage = error->localizedDescription();
        m_warningButton->show();
    }
    m_results = std::move(rows);
    reloadData();
    restoreSelectionAndPosition();
    setSearching(false);
}

void VOSearchViewController::setSearching(bool searching) {
    m_searching = searching;
    m_searchField->setEnabled(!searching);
    m_radius->setEnabled(!searching);
    m_cancelButton->setEnabled(searching);
    if (searching) {
        m_filterField->setEnabled(true);
        m_importButton->setEnabled(false);
    }
}

void VOSearchViewController::cancelSearch(QVariant) {
    track(QStringLiteral("Search Cancelled"), maskName(m_imageSearchType));
    if (m_imageSearch)
        m_imageSearch->cancelSearch();
}

void VOSearchViewController::showWarnings(QVariant sender) {
    auto* anchor = qobject_cast<QWidget*>(sender.value<QObject*>());
    if (!anchor)
        anchor = m_warningButton;
    NLAPopover::showRelativeToRect(anchor->rect(), anchor, Qt::BottomEdge, m_warningMessage, 250);
}

// ---- The table ----

std::vector<ArchiveRow> VOSearchViewController::filteredResults() const {
    std::vector<ArchiveRow> shown;
    shown.reserve(std::size_t(m_proxy->rowCount()));
    for (int i = 0; i < m_proxy->rowCount(); ++i)
        shown.push_back(m_model->row(m_proxy->mapToSource(m_proxy->index(i, 0)).row()));
    return shown;
}

void VOSearchViewController::reloadData() {
    m_selecting = true;
    m_model->setRows(withoutLibraryCopies(m_results), m_membership->identities());
    m_selecting = false;
    updateLabel();
}

void VOSearchViewController::noteSelectionAndPosition() {
    m_notedFirstRow = uuidOfFirstVisibleRow();
    m_notedSelection = selectedRowUUIDs();
}

void VOSearchViewController::restoreSelectionAndPosition() {
    selectRowUUIDs(m_notedSelection);
    if (m_notedFirstRow)
        scrollUUIDToVisible(*m_notedFirstRow);
    updateLabel();
}

std::vector<int> VOSearchViewController::selectedSourceRows() const {
    std::vector<std::pair<int, int>> rows; // (shown row, source row)
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        rows.emplace_back(index.row(), m_proxy->mapToSource(index).row());
    std::ranges::sort(rows);
    std::vector<int> source;
    for (const auto& [shown, row] : rows)
        source.push_back(row);
    return source;
}

QSet<QString> VOSearchViewController::selectedRowUUIDs() const {
    QSet<QString> uuids;
    for (const int row : selectedSourceRows())
        uuids.insert(m_model->row(row).uuid);
    return uuids;
}

void VOSearchViewController::selectRowUUIDs(const QSet<QString>& uuids) {
    QItemSelection selection;
    if (!uuids.isEmpty())
        for (int i = 0; i < m_proxy->rowCount(); ++i) {
            const QModelIndex index = m_proxy->index(i, 0);
            if (uuids.contains(m_model->row(m_proxy->mapToSource(index).row()).uuid))
                selection.select(index, m_proxy->index(i, m_proxy->columnCount() - 1));
        }
    m_selecting = true;
    m_table->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
    m_selecting = false;
    updateImportButton();
    if (const auto document = libraryDocument()) {
        QVariantList dictionaries;
        for (const int row : selectedSourceRows())
            dictionaries.append(m_model->row(row).toVariantMap());
        document->post(events::DidSelectImageSearchItems{dictionaries}, this);
    }
    postPreview(selectedSourceRows());
}

std::optional<QString> VOSearchViewController::uuidOfFirstVisibleRow() const {
    const int row = m_table->rowAt(0);
    if (row <= 0)
        return std::nullopt;
    return m_model->row(m_proxy->mapToSource(m_proxy->index(row, 0)).row()).uuid;
}

void VOSearchViewController::scrollUUIDToVisible(const QString& uuid) {
    for (int i = 0; i < m_proxy->rowCount(); ++i) {
        const QModelIndex index = m_proxy->index(i, 0);
        if (m_model->row(m_proxy->mapToSource(index).row()).uuid == uuid) {
            m_table->scrollTo(index, QAbstractItemView::PositionAtTop);
            return;
        }
    }
}

void VOSearchViewController::tableViewSelectionDidChange() {
    if (m_selecting || m_table->reloading())
        return;
    updateLabel();
    updateImportButton();
    postSelection(selectedSourceRows());
}

void VOSearchViewController::postSelection(const std::vector<int>& rows) {
    const auto document = libraryDocument();
    if (!document)
        return;
    QVariantList dictionaries;
    for (const int row : rows)
        dictionaries.append(m_model->row(row).toVariantMap());
    document->post(events::DidSelectImageSearchItems{dictionaries}, this);
    m_postedPreview.reset(); // a selection change always tells the preview
    postPreview(rows);
}

void VOSearchViewController::postPreview(const std::vector<int>& rows) {
    const auto document = libraryDocument();
    if (!document)
        return;
    QString key;
    QUrl url;
    if (rows.size() == 1) {
        const ArchiveRow& row = m_model->row(rows.front());
        key = previewKey(row);
        if (row.previewURL)
            url = QUrl(*row.previewURL);
    }
    if (m_postedPreview && m_postedPreview->first == key && m_postedPreview->second == url)
        return;
    m_postedPreview = std::pair(key, url);
    document->post(events::WillPreviewURL{key, url}, this);
}

QString VOSearchViewController::previewKey(const ArchiveRow& row) {
    if (!row.dataId)
        return {};
    return hash::sha1String(QStringLiteral("%1/%2").arg(row.sourceId).arg(*row.dataId).toUtf8());
}

bool VOSearchViewController::isLibraryLocked() const {
    const auto document = libraryDocument();
    return !document || document->isLocked();
}

void VOSearchViewController::updateImportButton() {
    const auto rows = selectedSourceRows();
    bool mayImport = !m_importing && !m_searching && !isLibraryLocked() && !rows.empty();
    QStringList problems;
    for (const int row : rows) {
        if (m_model->existsInLibrary(row))
            mayImport = false;
        if (const auto& problem = m_model->row(row).importProblem) {
            mayImport = false;
            problems << *problem;
        }
    }
    m_importButton->setEnabled(mayImport);
    problems.removeDuplicates();
    m_importButton->setToolTip(problems.join(QChar(u'\n')));
}

void VOSearchViewController::updateLabel() {
    const int shown = m_proxy->rowCount();
    const int selected = int(m_table->selectionModel()->selectedRows().size());
    QString text;
    if (shown == 0)
        text = tr("no items");
    else if (shown == 1)
        text = selected > 0 ? tr("1 of 1 selected") : tr("1 item");
    else
        text = selected > 0 ? tr("%1 of %2 selected").arg(selected).arg(shown) : tr("%1 items").arg(shown);
    m_selectionLabel->setText(text);
}

QString VOSearchViewController::sortColumnIdentifier() const {
    return m_proxy->sortColumnIdentifier();
}

bool VOSearchViewController::sortDirection() const {
    return m_proxy->sortAscending();
}

void VOSearchViewController::clickColumn(const QString& identifier) {
    if (identifier.isEmpty() || identifier == QLatin1String("hasPreview")) {
        updateTableViewSortIndicator();
        return;
    }
    const bool ascending = identifier == m_proxy->sortColumnIdentifier()
                               ? !m_proxy->sortAscending()
                               : identifier != QLatin1String("date");
    const QSet<QString> selected = selectedRowUUIDs();
    m_selecting = true;
    m_proxy->setSort(identifier, ascending);
    m_selecting = false;
    updateTableViewSortIndicator();
    selectRowUUIDs(selected);
    updateLabel();
    if (auto* window = libraryWindow())
        emit window->restorableStateChanged();
}

void VOSearchViewController::updateTableViewSortIndicator() {
    const int column = ArchiveResultModel::columnOfIdentifier(m_proxy->sortColumnIdentifier());
    auto* header = m_table->horizontalHeader();
    const QSignalBlocker blocker(header);
    if (column < 0) {
        header->setSortIndicator(-1, Qt::AscendingOrder);
        return;
    }
    header->setSortIndicator(column, m_proxy->sortAscending() ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void VOSearchViewController::setFilterText(const QString& text) {
    const QSet<QString> selected = selectedRowUUIDs();
    m_selecting = true;
    m_proxy->setFilterText(text);
    m_selecting = false;
    selectRowUUIDs(selected);
    updateLabel();
}

// ---- The library ----

void VOSearchViewController::showImageInLibrary(QVariant sender) {
    track(QStringLiteral("Show Image in Library"));
    const int shown = sender.toInt();
    if (shown < 0 || shown >= m_proxy->rowCount())
        return;
    const ArchiveRow& row = m_model->row(m_proxy->mapToSource(m_proxy->index(shown, 0)).row());
    const auto document = libraryDocument();
    if (!document)
        return;
    const auto version = m_membership->versionOfRow(row);
    if (!version)
        return;
    // A version outside any album selects no folder.
    if (const auto album = version->album())
        document->post(document::events::WillSelectFolder{document::uuidOf(album)}, this,
                       document::Delivery::Now);
    if (auto* window = libraryWindow())
        window->setPersona(Persona::Library);
    document->post(events::WillSelectVersions{nl::document::versionUUIDs(VersionSet{version})}, this);
}

void VOSearchViewController::didDownloadURL() {
    noteSelectionAndPosition();
    m_membership->refresh();
    m_selecting = true;
    m_model->setLibraryIdentities(m_membership->identities());
    m_selecting = false;
    restoreSelectionAndPosition();
}

std::shared_ptr<MOFolder> VOSearchViewController::folder() const {
    const auto document = libraryDocument();
    if (!document || m_folderUUID.isEmpty())
        return nullptr;
    return MOFolder::folderWithUUID(m_folderUUID, document->managedObjectContext());
}

void VOSearchViewController::updateAddToAlbumButton() {
    const auto target = folder();
    if (target && target->folderType() == 1 && target->isEditableFolder()) {
        m_addToAlbum->setText(tr("Add to album \u201c%1\u201d").arg(target->name()));
        m_addToAlbum->setEnabled(true);
    } else {
        m_addToAlbum->setText(tr("Add to album"));
        m_addToAlbum->setEnabled(false);
    }
}

void VOSearchViewController::importImages(QVariant) {
    const auto rows = selectedSourceRows();
    if (rows.empty() || isLibraryLocked())
        return;
    ArchiveImportRequest request;
    for (const int row : rows)
        request.rows.push_back(m_model->row(row));
    request.searchText = m_searchField->text();
    const auto target = folder();
    if (target && target->folderType() == 1 && m_addToAlbum->isChecked())
        request.albumUUID = target->uuid();
    if (target)
        request.folderUUID = target->uuid();
    if (!m_options.importImages)
        return;
    m_importing = true;
    m_importButton->setEnabled(false);
    m_progress->show();
    m_options.importImages(*this, std::move(request));
}

void VOSearchViewController::importFinished() {
    m_importing = false;
    if (!m_searching)
        m_progress->hide();
    updateImportButton();
}

// ---- State ----

void VOSearchViewController::encodeOwnState(QVariantMap& coder) const {
    coder.insert(stateKey,
                 QVariantMap{
                     {QStringLiteral("imageSearchType"), QVariant::fromValue<qulonglong>(m_imageSearchType)},
                     {QStringLiteral("searchRadius"), QLocale::c().toDouble(m_radius->text())},
                     {QStringLiteral("sortColumnIdentifier"), m_proxy->sortColumnIdentifier().isEmpty()
                                                                  ? QStringLiteral("date")
                                                                  : m_proxy->sortColumnIdentifier()},
                     {QStringLiteral("sortDirection"), m_proxy->sortAscending()},
                 });
}

void VOSearchViewController::restoreOwnState(const QVariantMap& coder) {
    const QVariant stored = coder.value(stateKey);
    if (stored.typeId() != QMetaType::QVariantMap) {
        updateTableViewSortIndicator();
        return;
    }
    const QVariantMap state = stored.toMap();
    if (const auto mask = storedNumber(state.value(QStringLiteral("imageSearchType")));
        mask && *mask >= 0 && *mask <= double(0x7FFF) && *mask == std::floor(*mask)) {
        m_imageSearchType = std::uint64_t(*mask);
        m_chooser->setImageSearchType(m_imageSearchType);
    }
    if (const auto radius = storedNumber(state.value(QStringLiteral("searchRadius")));
        radius && std::isfinite(*radius) && *radius > 0)
        m_radius->setText(QLocale::c().toString(*radius, 'g', 8));
    QString column = m_proxy->sortColumnIdentifier();
    bool ascending = m_proxy->sortAscending();
    if (const QVariant value = state.value(QStringLiteral("sortColumnIdentifier"));
        value.typeId() == QMetaType::QString && ArchiveResultModel::columnOfIdentifier(value.toString()) > 0)
        column = value.toString();
    if (const QVariant value = state.value(QStringLiteral("sortDirection"));
        value.typeId() == QMetaType::Bool)
        ascending = value.toBool();
    m_proxy->setSort(column, ascending);
    updateTableViewSortIndicator();
}

// ---- Teardown and events ----

void VOSearchViewController::removeObservers() {
    DocumentPane::removeObservers();
    m_membership->stop();
    endSearches();
}

void VOSearchViewController::track(const QString& action, const std::optional<QString>& name) const {
    const auto document = libraryDocument();
    const auto client = document ? document->analytics() : nullptr;
    if (!client)
        return;
    if (name)
        client->track(category, action, *name);
    else
        client->track(category, action);
}

} // namespace nl::archive
