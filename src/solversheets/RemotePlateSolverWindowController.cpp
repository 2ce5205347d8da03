/*
 * Fills the sheet with its controls and the uuids of the versions that can be solved, then turns
 * both into one request when Match is clicked. match() copies what the run needs out of the sheet,
 * ends the dialog, and then asks the environment for the images, whose arrival starts the remote
 * solves. The callback holds the request and not the sheet, because the sheet deletes itself once
 * closed.
 */
#include "solversheets/RemotePlateSolverWindowController.h"

#include "solversheets/RemoteSolves.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace nl::solversheets {

// The base class is built first, so environment.window is read before the initialiser below moves
// environment away; the body must use m_environment.
RemotePlateSolverWindowController::RemotePlateSolverWindowController(SheetEnvironment environment,
                                                                     const QStringList& versionUUIDs,
                                                                     QString apiKey, bool useMasterVersion)
    : QDialog(environment.window ? environment.window->mainWindow() : nullptr),
      m_environment(std::move(environment)), m_apiKey(std::move(apiKey)),
      m_useMasterVersion(useMasterVersion) {
    setObjectName(QStringLiteral("RemotePlateSolverWindow"));
    setWindowTitle(tr("Blind Plate Solver"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    if (m_environment.document)
        for (const auto& version : solvableVersions(*m_environment.document, versionUUIDs))
            m_versionUUIDs << version->uuid();

    auto* layout = new QVBoxLayout(this);
    auto* intro =
        new QLabel(tr("The blind plate solver needs no estimate of the image centre or scale. It uploads "
                      "each image, or the star positions detected in it, to %1.")
                       .arg(remoteServiceName()),
                   this);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* form = new QFormLayout;
    m_uploadPositions = new QRadioButton(tr("Star positions"), this);
    m_uploadImage = new QRadioButton(tr("Whole image"), this);
    m_uploadPositions->setObjectName(QStringLiteral("uploadPositionsButton"));
    m_uploadImage->setObjectName(QStringLiteral("uploadImageButton"));
    auto* group = new QButtonGroup(this);
    group->addButton(m_uploadPositions);
    group->addButton(m_uploadImage);
    m_uploadPositions->setChecked(true);
    auto* choice = new QVBoxLayout;
    choice->addWidget(m_uploadPositions);
    choice->addWidget(m_uploadImage);
    form->addRow(tr("Upload:"), choice);
    m_timeout = new QComboBox(this);
    m_timeout->setObjectName(QStringLiteral("timeoutPopUpButton"));
    // The second value counts polls: 12 polls of 10 s are the 120 s of "2 minutes". Title and
    // number must be kept in step, since match() reads the number alone.
    const std::pair<QString, int> items[] = {{tr("1 minute"), 6},     {tr("2 minutes"), 12},
                                             {tr("5 minutes"), 30},   {tr("10 minutes"), 60},
                                             {tr("20 minutes"), 120}, {tr("30 minutes"), 180}};
    for (const auto& [title, tag] : items)
        m_timeout->addItem(title, tag);
    // Looks the default up by its tag, so reordering the items does not change it.
    m_timeout->setCurrentIndex(m_timeout->findData(defaultTimeoutTag));
    form->addRow(tr("Wait for a solution:"), m_timeout);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(this);
    auto* cancelButton = buttons->addButton(QDialogButtonBox::Cancel);
    m_matchButton = buttons->addButton(tr("Match"), QDialogButtonBox::AcceptRole);
    m_matchButton->setObjectName(QStringLiteral("matchButton"));
    m_matchButton->setDefault(true);
    // Stays off for good when there is no document or no solvable version, as nothing enables it
    // later.
    m_matchButton->setEnabled(!m_versionUUIDs.isEmpty());
    layout->addWidget(buttons);
    connect(cancelButton, &QPushButton::clicked, this, &RemotePlateSolverWindowController::cancel);
    connect(m_matchButton, &QPushButton::clicked, this, &RemotePlateSolverWindowController::match);
}

RemotePlateSolverWindowController::~RemotePlateSolverWindowController() = default;

void RemotePlateSolverWindowController::match() {
    // Keeps a second click from starting a second run.
    m_matchButton->setEnabled(false);
    RemoteSolveRequest request;
    request.document = m_environment.document;
    request.apiKey = m_apiKey;
    request.useExtractor = m_uploadPositions->isChecked();
    request.useMasterVersion = m_useMasterVersion;
    // Missing item data converts to 0, so the lower bound still leaves one poll.
    request.maxPollCount = quint64(std::max(1, m_timeout->currentData().toInt()));
    request.services = m_environment.reportServices();
    request.sender = this;
    request.willPrepare = m_willPrepare;
    // Deletion on close is deferred to the event loop, so the members can still be read in the
    // rest of this method, but not in the callback below.
    accept();
    if (!request.document)
        return;
    // Filters again, because a version may have been solved or removed while the sheet was open.
    const auto versions = solvableVersions(*request.document, m_versionUUIDs);
    if (versions.empty())
        return;
    m_environment.requestImagePairs(versions, [request](const std::vector<app::VersionImagePair>& pairs) {
        startRemoteSolves(request, pairs);
    });
}

} // namespace nl::solversheets
