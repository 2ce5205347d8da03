#include "browser/commands/PlateSolveCommands.h"

#include "app/Application.h"
#include "app/Panes.h"
#include "astrometry/remote/NLWRemoteAstrometryService.h"
#include "astrometry/remote/RemoteAPIKeyStore.h"
#include "browser/BrowserController.h"
#include "browser/SelectionAnswers.h"
#include "browser/commands/CommandHost.h"
#include "document/BackgroundService.h"
#include "document/LibraryDocument.h"
#include "model/MOVersion.h"
#include "widgets/ViewController.h"

#include <QAction>
#include <QGuiApplication>

namespace nl::browser {

namespace {

// The blind solver has no key to use: why, with a way to the Accounts preferences.
void showBlindSolverKeyAlert(const std::shared_ptr<document::LibraryDocument>& document,
                             const QString& message, const QString& informative) {
    if (!document)
        return;
    document::Alert alert;
    alert.messageText = message;
    alert.informativeText = informative;
    alert.buttons = {PlateSolveCommands::tr("OK"), PlateSolveCommands::tr("Open Accounts Preferences")};
    document->alertPresenter()->present(
        alert, document->mainWindowController().get(), [](document::AlertResponse response) {
            if (response.button != 1)
                return;
            if (auto* application = qobject_cast<app::Application*>(QCoreApplication::instance()))
                application->showAccountsPreferences({});
        });
}

} // namespace

void PlateSolveCommands::setSolverServices(std::shared_ptr<document::BackgroundService> local,
                                           std::shared_ptr<document::BackgroundService> remote) {
    m_localSolver = std::move(local);
    m_remoteSolver = std::move(remote);
}

void PlateSolveCommands::setAPIKeyStore(std::shared_ptr<RemoteAPIKeyStore> store, QUrl site) {
    m_keyStore = std::move(store);
    m_remoteSolverSite = std::move(site);
}

std::shared_ptr<document::BackgroundService> PlateSolveCommands::localSolver() const {
    if (m_localSolver)
        return m_localSolver;
    const auto document = m_host.libraryDocument();
    return document ? document->plateSolverBackgroundService() : nullptr;
}

std::shared_ptr<document::BackgroundService> PlateSolveCommands::remoteSolver() const {
    if (m_remoteSolver)
        return m_remoteSolver;
    const auto document = m_host.libraryDocument();
    return document ? document->remotePlateSolverBackgroundService() : nullptr;
}

// ---- Enabling ----

bool PlateSolveCommands::canWCSMatch() const {
    const auto document = m_host.libraryDocument();
    if (!document || document->isLocked())
        return false;
    const auto answers = m_host.selectionAnswers();
    return answers->facts().triEditable() == 1 && answers->canMatch();
}

bool PlateSolveCommands::canBlindWCSMatch() const {
    return canWCSMatch() && !remoteSolverOffReason();
}

QUrl PlateSolveCommands::remoteSolverSite() const {
    return m_remoteSolverSite.isEmpty() ? NLWRemoteAstrometryService::configuredAPIURL() : m_remoteSolverSite;
}

std::optional<QString> PlateSolveCommands::remoteSolverOffReason() const {
    const QUrl site = remoteSolverSite();
    if (!NLWRemoteAstrometryService::unusableAPIURLError(site))
        return std::nullopt;
    const QString key = NLWRemoteAstrometryService::apiURLSettingsKey;
    if (site.isEmpty())
        return tr("Remote solving is off. Set its address under %1 in the settings to turn it on.").arg(key);
    return tr("Remote solving is off: the address under %1 in the settings is not an https address (or "
              "http to this computer).")
        .arg(key);
}

bool PlateSolveCommands::canWCSUnmatch() const {
    const auto document = m_host.libraryDocument();
    if (!document || document->isLocked())
        return false;
    const VersionFacts& facts = m_host.selectionAnswers()->facts();
    return facts.triEditable() == 1 && facts.anyEditableMatched;
}

// ---- Solving ----

bool PlateSolveCommands::useMasterVersion(const QVariant& sender) const {
    // A menu item says which of the pair it is (the alternate one shows while Alt is held); any
    // other sender (a toolbar item, a button) asks the keyboard.
    if (auto* action = qobject_cast<QAction*>(sender.value<QObject*>());
        action && action->property("alternate").isValid())
        return action->property("alternate").toBool();
    return m_host.keyboardModifiers().testFlag(Qt::AltModifier);
}

void PlateSolveCommands::showSolverBusyAlert(const std::shared_ptr<document::BackgroundService>& service) {
    const auto document = m_host.libraryDocument();
    if (!document)
        return;
    document::Alert alert;
    alert.messageText = tr("Nightloom is plate solving");
    alert.informativeText =
        tr("You can view the active plate solving tasks in the Activity panel. If you wish to plate solve "
           "other "
           "images, you\u2018ll need to wait for these tasks to complete, or cancel them all.") +
        QStringLiteral("\n\n") +
        tr("You can cancel individual tasks in the Activity panel, or cancel them all here.");
    alert.buttons = {tr("OK"), tr("Stop Tasks")};
    document->alertPresenter()->present(alert, document->mainWindowController().get(),
                                        [service](document::AlertResponse response) {
                                            if (response.button == 1 && service)
                                                service->cancelTasks();
                                        });
}

void PlateSolveCommands::openSolverSheet(const VersionSet& versions, bool master, bool blind,
                                         const QString& apiKey) {
    const auto factory =
        m_host.paneRegistry() ? m_host.paneRegistry()->solverSheetFactory() : app::SolverSheetFactory();
    const auto document = m_host.libraryDocument();
    if (!factory || !document)
        return;
    app::SolverSheetRequest request;
    request.document = document;
    request.versions = MOVersion::sortVersions(versions);
    request.useMasterVersion = master;
    request.blind = blind;
    request.apiKey = apiKey;
    request.preferences = m_host.preferences();
    factory(request);
}

void PlateSolveCommands::wcsMatch(const QVariant& sender) {
    const auto solver = localSolver();
    if (solver && solver->hasActiveTasks()) {
        showSolverBusyAlert(solver);
        return;
    }
    const VersionSet versions = m_host.clickedOrSelection();
    m_host.track(QStringLiteral("Image"), QStringLiteral("Match"), std::int64_t(versions.size()));
    openSolverSheet(versions, useMasterVersion(sender), false, {});
}

void PlateSolveCommands::blindWCSMatch(const QVariant& sender) {
    // What the command works on is taken now; the key store may answer a moment later.
    const VersionSet versions = m_host.clickedOrSelection();
    const bool master = useMasterVersion(sender);
    // The address first: with remote solving off there is no key to ask for.
    if (const std::optional<QString> off = remoteSolverOffReason()) {
        if (const auto document = m_host.libraryDocument()) {
            document::Alert alert;
            alert.messageText = tr("Remote plate solving is off.");
            alert.informativeText = *off;
            alert.buttons = {tr("OK")};
            document->alertPresenter()->present(alert, document->mainWindowController().get(),
                                                [](document::AlertResponse) {});
        }
        return;
    }
    if (!m_keyStore)
        m_keyStore = RemoteAPIKeyStore::makeSecretStore();
    const QUrl site = remoteSolverSite();
    // The secret store may wait for its answer: asked without blocking the window.
    m_keyStore->requestAPIKey(
        site, m_host.browserObject(), [this, versions, master](Expected<std::optional<QString>> stored) {
            const auto document = m_host.libraryDocument();
            if (!document)
                return;
            if (!stored) {
                // No secret store (none running, or it refused): the key cannot be read, and the
                // Accounts pane says the same and keeps nothing until a store answers.
                showBlindSolverKeyAlert(
                    document, tr("The API key of the remote astrometry service cannot be read."),
                    tr("The key is kept in the desktop's secret store, which did not answer (%1).")
                            .arg(stored.error().localizedDescription()) +
                        QStringLiteral("\n\n") +
                        tr("Start the desktop's secret service (a keyring), then set the API key in the "
                           "Accounts "
                           "preferences."));
                return;
            }
            // An empty key is no key: the service would refuse it.
            if (!*stored || (*stored)->trimmed().isEmpty()) {
                showBlindSolverKeyAlert(
                    document, tr("The API key of the remote astrometry service is missing."),
                    tr("The blind plate solver uses the services of the remote astrometry service.") +
                        QLatin1Char(' ') +
                        tr("It does not require an estimate of the image center and scale, but it does "
                           "require "
                           "an "
                           "internet connection and a valid API key.") +
                        QStringLiteral("\n\n") + tr("Please set the API key in the Accounts preferences."));
                return;
            }
            const auto solver = remoteSolver();
            if (solver && solver->hasActiveTasks()) {
                showSolverBusyAlert(solver);
                return;
            }
            m_host.track(QStringLiteral("Image"), QStringLiteral("Blind Match"),
                         std::int64_t(versions.size()));
            openSolverSheet(versions, master, true, **stored);
        });
}

void PlateSolveCommands::wcsUnmatch(const QVariant& sender) {
    // Undo and redo hand back the step of the first run: they refresh the versions it changed.
    auto step = sender.value<PlateSolveStepPtr>();
    const auto document = m_host.libraryDocument();
    const VersionSet versions =
        step ? MOVersion::versionsWithUUIDs(step->versions, m_host.context()) : m_host.clickedOrSelection();
    if (!step)
        step = std::make_shared<const PlateSolveStep>(PlateSolveStep{MOVersion::uuidsFromVersions(versions)});
    m_host.track(QStringLiteral("Image"), QStringLiteral("Unmatch"), std::int64_t(versions.size()));
    auto reload = [self = QPointer<QObject>(m_host.browserObject()), weakDocument = std::weak_ptr(document),
                   versions] {
        const auto document = weakDocument.lock();
        if (!self || !document)
            return;
        document->updateChangeCount(LibraryOwner::ChangeType::Done);
        document->post(document::events::WillUpdateVersions{document::versionUUIDs(versions),
                                                            QStringList{document::propertyKeys::wcs}},
                       self.data());
    };
    auto change = [versions] {
        for (const auto& version : versions)
            if (version->isEditableVersion() && version->isMatch())
                version->removeWCS();
        return true;
    };
    m_host.undoableAction("wcsUnmatch", QVariant::fromValue(step), tr("Unmatch"), 0, reload, change);
}

// ---- Validation ----

namespace {

using B = BrowserController;
using In = ValidationInput;
using P = BrowserActionValidator::PersonaRule;

const BrowserActionValidator::Row plateSolveRows[]{
    {"wcsMatch", P::NotSearch, [](B& b, const In&) { return b.plateSolveCommands().canWCSMatch(); }},
    {"blindWCSMatch", P::NotSearch, [](B& b, const In&) { return b.plateSolveCommands().canBlindWCSMatch(); },
     nullptr, nullptr,
     [](B& b, bool) { return b.plateSolveCommands().remoteSolverOffReason().value_or(QString()); }},
    {"wcsUnmatch", P::NotSearch, [](B& b, const In&) { return b.plateSolveCommands().canWCSUnmatch(); }},
};

} // namespace

std::span<const BrowserActionValidator::Row> PlateSolveCommands::validationRows() {
    return plateSolveRows;
}

namespace {

constexpr UnitAction<PlateSolveCommands> kPlateSolveActions[] = {
    {"wcsMatch", &PlateSolveCommands::wcsMatch},
    {"blindWCSMatch", &PlateSolveCommands::blindWCSMatch},
    {"wcsUnmatch", &PlateSolveCommands::wcsUnmatch},
};

} // namespace

std::span<const UnitAction<PlateSolveCommands>> PlateSolveCommands::actions() {
    return kPlateSolveActions;
}

} // namespace nl::browser
