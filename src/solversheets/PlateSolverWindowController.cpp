#include "solversheets/PlateSolverWindowController.h"

#include "document/LibraryDocument.h"
#include "model/MOMaster.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "solversheets/HintTableModel.h"
#include "solversheets/LocalSolves.h"
#include "widgets/NLASearchField.h"

#include <algorithm>
#include <unordered_set>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

namespace nl::solversheets {

namespace {

constexpr int typingDelay = 300; // ms

QString numberText(double value) {
    return QString::number(value, 'g', 10);
}

} // namespace

PlateSolverWindowController::PlateSolverWindowController(SheetEnvironment environment,
                                                         const QStringList& versionUUIDs,
                                                         bool useMasterVersion, Options options)
    : QDialog(environment.window ? environment.window->mainWindow() : nullptr),
      m_environment(std::move(environment)), m_options(std::move(options)),
      m_useMasterVersion(useMasterVersion),
      m_parseQueue(dispatch::Queue::serial(QStringLiteral("PlateSolverWindowController (hints)"))) {
    setObjectName(QStringLiteral("PlateSolverWindow"));
    setWindowTitle(tr("Plate Solver"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);

    LocalSolverSettings::registerDefaults(m_environment.userDefaults());

    // The versions, and what the hints are first made from.
    std::vector<std::shared_ptr<MOVersion>> versions;
    if (m_environment.document)
        versions = solvableVersions(*m_environment.document, versionUUIDs);
    std::unordered_set<QString> masterVersionsSeen;
    for (const auto& version : versions) {
        const auto snapshot = VersionHintSnapshot::make(version);
        m_versionUUIDs << snapshot->uuid();
        m_targets.push_back({snapshot->uuid(), snapshot->masterVersionUUID()});
        if (!m_useMasterVersion) {
            m_parserVersions.push_back(snapshot);
            continue;
        }
        std::shared_ptr<MOVersion> masterVersion;
        if (const auto master = version->master())
            masterVersion = master->masterVersion();
        if (masterVersion && masterVersionsSeen.insert(masterVersion->uuid()).second)
            m_parserVersions.push_back(VersionHintSnapshot::make(masterVersion));
    }

    const auto make = [this](NameResolverService service) {
        return m_options.makeResolver ? m_options.makeResolver(service) : NameResolverRegistry::make(service);
    };
    m_simbad = make(NameResolverService::Simbad);
    m_ned = make(NameResolverService::Ned);

    buildWindow();

    m_typingTimer.setSingleShot(true);
    m_typingTimer.setInterval(typingDelay);
    connect(&m_typingTimer, &QTimer::timeout, this, &PlateSolverWindowController::findObject);

    // Opening.
    m_searchField->setRecentSearches([this] {
        QStringList recents;
        for (const QVariant& value : m_environment.userDefaults().arrayForKey(recentSearchesKey))
            recents << value.toString();
        return recents;
    }());
    m_searchField->setupRecentSearchesMenu();
    connect(m_searchField, &NLASearchField::recentSearchesChanged, this, [this](const QStringList& searches) {
        m_environment.userDefaults().setObject(searches, recentSearchesKey);
    });
    for (QPushButton* button : {m_simbadButton, m_nedButton}) {
        button->setEnabled(false);
        button->setChecked(false);
    }
    m_progress->setVisible(false);
    const LocalSolverSettings settings = LocalSolverSettings::read(m_environment.userDefaults());
    m_disclosure->setChecked(!settings.autoPixelScale || !settings.autoLimit);
    initAccessoryView();
    toggleOptions();
    reloadData();
    parse(std::nullopt);
}

PlateSolverWindowController::~PlateSolverWindowController() {
    // The look-ups end here: their answers, which hop to this thread, find the sheet gone.
    for (const auto& resolver : {m_simbad, m_ned})
        if (resolver)
            resolver->reset();
}

const std::vector<WCSHint>& PlateSolverWindowController::hints() const {
    return m_model->hints();
}

void PlateSolverWindowController::buildWindow() {
    auto* layout = new QVBoxLayout(this);

    auto* searchRow = new QHBoxLayout;
    m_searchField = new NLASearchField(this);
    m_searchField->setObjectName(QStringLiteral("searchField"));
    m_searchField->setPlaceholderText(QString());
    m_searchField->setToolTip(tr("Coordinates, a constellation, a catalog designation, a name or a planet"));
    searchRow->addWidget(m_searchField, 1);
    m_simbadButton = new QPushButton(tr("SIMBAD"), this);
    m_nedButton = new QPushButton(tr("NED"), this);
    m_simbadButton->setObjectName(QStringLiteral("simbadButton"));
    m_nedButton->setObjectName(QStringLiteral("nedButton"));
    for (QPushButton* button : {m_simbadButton, m_nedButton}) {
        button->setCheckable(true);
        button->setAutoDefault(false);
        searchRow->addWidget(button);
    }
    m_simbadButton->setVisible(bool(m_simbad));
    m_nedButton->setVisible(bool(m_ned));
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QStringLiteral("progressIndicator"));
    m_progress->setRange(0, 0);
    m_progress->setMaximumWidth(60);
    m_progress->setTextVisible(false);
    searchRow->addWidget(m_progress);
    layout->addLayout(searchRow);

    m_model = new HintTableModel(this);
    m_tableView = new QTableView(this);
    m_tableView->setObjectName(QStringLiteral("tableView"));
    m_tableView->setModel(m_model);
    m_tableView->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_tableView->setAlternatingRowColors(true);
    m_tableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_tableView->verticalHeader()->setVisible(false);
    m_tableView->horizontalHeader()->setStretchLastSection(true);
    m_tableView->setColumnWidth(HintTableModel::RightAscension, 130);
    m_tableView->setColumnWidth(HintTableModel::Declination, 130);
    m_tableView->setMinimumSize(460, 160);
    layout->addWidget(m_tableView, 1);

    m_disclosure = new QToolButton(this);
    m_disclosure->setObjectName(QStringLiteral("disclosureButton"));
    m_disclosure->setCheckable(true);
    m_disclosure->setText(tr("Options"));
    m_disclosure->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_disclosure->setAutoRaise(true);
    layout->addWidget(m_disclosure, 0, Qt::AlignLeft);

    m_optionsBox = new QGroupBox(this);
    m_optionsBox->setObjectName(QStringLiteral("optionsView"));
    auto* form = new QFormLayout(m_optionsBox);
    auto* scaleRow = new QHBoxLayout;
    m_pixelScaleField = new QLineEdit(m_optionsBox);
    m_pixelScaleField->setObjectName(QStringLiteral("pixelScaleTextField"));
    m_autoPixelScale = new QCheckBox(tr("Automatic"), m_optionsBox);
    m_autoPixelScale->setObjectName(QStringLiteral("autoPixelScaleButton"));
    scaleRow->addWidget(m_pixelScaleField);
    scaleRow->addWidget(new QLabel(tr("″/pixel"), m_optionsBox));
    scaleRow->addWidget(m_autoPixelScale);
    form->addRow(tr("Pixel scale:"), scaleRow);
    auto* limitRow = new QHBoxLayout;
    m_limitField = new QLineEdit(m_optionsBox);
    m_limitField->setObjectName(QStringLiteral("limitTextField"));
    m_autoLimit = new QCheckBox(tr("Automatic"), m_optionsBox);
    m_autoLimit->setObjectName(QStringLiteral("autoLimitButton"));
    limitRow->addWidget(m_limitField);
    limitRow->addWidget(new QLabel(tr("stars"), m_optionsBox));
    limitRow->addWidget(m_autoLimit);
    form->addRow(tr("Number of stars:"), limitRow);
    layout->addWidget(m_optionsBox);

    auto* buttons = new QDialogButtonBox(this);
    m_cancelButton = buttons->addButton(QDialogButtonBox::Cancel);
    m_matchAllButton = buttons->addButton(tr("Match All"), QDialogButtonBox::ApplyRole);
    m_matchButton = buttons->addButton(tr("Match"), QDialogButtonBox::AcceptRole);
    m_matchButton->setObjectName(QStringLiteral("matchButton"));
    m_matchAllButton->setObjectName(QStringLiteral("matchAllButton"));
    m_matchButton->setDefault(true);
    layout->addWidget(buttons);

    connect(m_searchField, &QLineEdit::returnPressed, this, [this] {
        m_typingTimer.stop();
        findObject();
    });
    connect(m_searchField, &QLineEdit::textEdited, this, [this] { m_typingTimer.start(); });
    connect(m_simbadButton, &QPushButton::clicked, this, &PlateSolverWindowController::searchSIMBAD);
    connect(m_nedButton, &QPushButton::clicked, this, &PlateSolverWindowController::searchNED);
    connect(m_cancelButton, &QPushButton::clicked, this, &PlateSolverWindowController::cancel);
    connect(m_matchButton, &QPushButton::clicked, this, &PlateSolverWindowController::match);
    connect(m_matchAllButton, &QPushButton::clicked, this, &PlateSolverWindowController::matchAll);
    connect(m_disclosure, &QToolButton::toggled, this, &PlateSolverWindowController::toggleOptions);
    connect(m_autoPixelScale, &QCheckBox::toggled, this,
            [this](bool automatic) { m_pixelScaleField->setEnabled(!automatic); });
    connect(m_autoLimit, &QCheckBox::toggled, this,
            [this](bool automatic) { m_limitField->setEnabled(!automatic); });
    connect(m_tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &PlateSolverWindowController::updateMatchButton);
    connect(m_model, &QAbstractItemModel::modelReset, this, [this] {
        connect(m_tableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &PlateSolverWindowController::updateMatchButton, Qt::UniqueConnection);
    });
}

void PlateSolverWindowController::initAccessoryView() {
    const LocalSolverSettings settings = LocalSolverSettings::read(m_environment.userDefaults());
    m_pixelScaleField->setText(numberText(settings.pixelScale));
    m_autoPixelScale->setChecked(settings.autoPixelScale);
    m_pixelScaleField->setEnabled(!settings.autoPixelScale);
    m_limitField->setText(numberText(settings.limit));
    m_autoLimit->setChecked(settings.autoLimit);
    m_limitField->setEnabled(!settings.autoLimit);
}

void PlateSolverWindowController::toggleOptions() {
    m_optionsBox->setVisible(m_disclosure->isChecked());
    m_disclosure->setArrowType(m_disclosure->isChecked() ? Qt::DownArrow : Qt::RightArrow);
    adjustSize();
}

LocalSolverSettings PlateSolverWindowController::typedSettings() const {
    LocalSolverSettings settings = LocalSolverSettings::read(m_environment.userDefaults());
    bool ok = false;
    if (const double scale = m_pixelScaleField->text().trimmed().toDouble(&ok); ok)
        settings.pixelScale = scale;
    if (const double limit = m_limitField->text().trimmed().toDouble(&ok); ok)
        settings.limit = limit;
    settings.autoPixelScale = m_autoPixelScale->isChecked();
    settings.autoLimit = m_autoLimit->isChecked();
    return settings;
}

void PlateSolverWindowController::saveDefaults() {
    typedSettings().write(m_environment.userDefaults());
}

void PlateSolverWindowController::parse(const std::optional<QString>& text) {
    const std::uint64_t generation = ++m_generation;
    ++m_parsing;
    QPointer<PlateSolverWindowController> sheet(this);
    m_parseQueue->async(
        [sheet, generation, text, versions = m_parserVersions, catalogs = m_options.catalogs] {
            auto hints = WCSHintParser(text, versions, catalogs).parse();
            dispatch::Queue::main()->async([sheet, generation, hints = std::move(hints)]() mutable {
                if (sheet)
                    sheet->parsed(generation, std::move(hints));
            });
        });
}

void PlateSolverWindowController::parsed(std::uint64_t generation, std::vector<WCSHint> hints) {
    --m_parsing;
    if (generation != m_generation)
        return; // the text changed meanwhile
    m_parsedHints = std::move(hints);
    showHints();
}

void PlateSolverWindowController::showHints() {
    m_model->setHints(WCSHintParser::unionOfHints(m_parsedHints, m_lookedUpHints));
    reloadData();
}

void PlateSolverWindowController::findObject() {
    m_typingTimer.stop();
    m_text = m_searchField->text().trimmed();
    m_lookedUpHints.clear();
    const bool hasText = !m_text.isEmpty();
    for (QPushButton* button : {m_simbadButton, m_nedButton}) {
        button->setChecked(false);
        button->setEnabled(hasText);
    }
    if (hasText) {
        parse(m_text);
        return;
    }
    ++m_generation; // a parse under way is for an older text
    m_parsedHints.clear();
    showHints();
}

QPushButton* PlateSolverWindowController::buttonOf(NameResolverService service) const {
    return service == NameResolverService::Simbad ? m_simbadButton : m_nedButton;
}

void PlateSolverWindowController::search(NameResolverService service) {
    const auto& resolver = service == NameResolverService::Simbad ? m_simbad : m_ned;
    QPushButton* button = buttonOf(service);
    if (!resolver || m_text.isEmpty())
        return;
    button->setChecked(true);
    button->setEnabled(false);
    m_progress->setVisible(true);
    m_matchButton->setEnabled(false);
    m_matchAllButton->setEnabled(false);
    ++m_lookups;
    QPointer<PlateSolverWindowController> sheet(this);
    resolver->search(m_text, [sheet, text = m_text](Expected<std::vector<WCSHint>> hints) {
        dispatch::Queue::main()->async([sheet, text, hints = std::move(hints)]() mutable {
            if (sheet)
                sheet->lookedUp(text, std::move(hints));
        });
    });
}

void PlateSolverWindowController::lookedUp(const QString& text, Expected<std::vector<WCSHint>> hints) {
    --m_lookups;
    if (m_lookups == 0)
        m_progress->setVisible(false);
    // Results for a text no longer in the field are dropped; a failed look-up keeps the hints.
    if (hints && text == m_text)
        for (WCSHint& hint : *hints) {
            hint.version = nullptr;
            if (std::find(m_lookedUpHints.begin(), m_lookedUpHints.end(), hint) == m_lookedUpHints.end())
                m_lookedUpHints.push_back(std::move(hint));
        }
    showHints();
}

void PlateSolverWindowController::reloadData() {
    const HintButtonRules rules = hintButtonRules(m_model->hints(), m_targets);
    m_tableView->clearSelection();
    m_tableView->setSelectionMode(rules.allowsMultipleSelection ? QAbstractItemView::ExtendedSelection
                                                                : QAbstractItemView::SingleSelection);
    m_searchField->setPlaceholderText(rules.placeholder);
    m_matchButton->setEnabled(false);
    m_matchAllButton->setEnabled(rules.matchAllEnabled && m_lookups == 0);
}

void PlateSolverWindowController::updateMatchButton() {
    m_matchButton->setEnabled(m_lookups == 0 && m_tableView->selectionModel()->hasSelection());
}

void PlateSolverWindowController::cancel() {
    for (const auto& resolver : {m_simbad, m_ned})
        if (resolver)
            resolver->cancel();
    reject();
}

void PlateSolverWindowController::match() {
    std::vector<WCSHint> selected;
    const auto rows = m_tableView->selectionModel()->selectedRows();
    std::vector<int> indices;
    for (const QModelIndex& row : rows)
        indices.push_back(row.row());
    std::sort(indices.begin(), indices.end());
    for (int row : indices)
        if (row >= 0 && std::size_t(row) < m_model->hints().size())
            selected.push_back(m_model->hints()[std::size_t(row)]);
    if (selected.empty())
        return;
    matchVersions(std::move(selected));
}

void PlateSolverWindowController::matchAll() {
    if (m_model->hints().empty())
        return;
    matchVersions(m_model->hints());
}

void PlateSolverWindowController::matchVersions(std::vector<WCSHint> hints) {
    m_searchField->updateRecentSearches();
    saveDefaults();
    const LocalSolverSettings settings = typedSettings();
    for (const auto& resolver : {m_simbad, m_ned})
        if (resolver)
            resolver->cancel();
    accept();

    if (!m_environment.document)
        return;
    const auto versions = solvableVersions(*m_environment.document, m_versionUUIDs);
    if (versions.empty())
        return;
    LocalSolveRequest request;
    request.document = m_environment.document;
    request.hints = std::move(hints);
    request.options = settings.requestOptions(pixelScaleFromVersions(versions));
    request.services = m_environment.reportServices();
    request.sender = this;
    m_environment.requestImagePairs(versions, [request](const std::vector<app::VersionImagePair>& pairs) {
        startLocalSolves(request, pairs);
    });
}

} // namespace nl::solversheets
