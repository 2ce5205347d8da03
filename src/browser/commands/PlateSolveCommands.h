#pragma once

// Plate solving from the browser: the local and the blind solver's sheets (opened through the
// pane registry's solver-sheet factory) and Unmatch. The commands solve nothing themselves: they
// check that the solver is idle and, for the blind solver, that its address is on (else the item
// is disabled, its tooltip naming the settings key) and that the user has an API key, choose
// the versions and the master-version mode, and hand over to the sheet. Owned by the browser,
// which registers actions() as its action handlers. Main thread only.

#include "browser/BrowserActionValidator.h"
#include "browser/commands/UnitActions.h"
#include "model/MOObject.h"

#include <memory>
#include <optional>
#include <span>

#include <QCoreApplication>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QVariant>

namespace nl {
class RemoteAPIKeyStore;
}

namespace nl::document {
class BackgroundService;
}

namespace nl::browser {

class CommandHost;

// What Unmatch keeps for its undo and redo: the versions it changed, which they refresh.
struct PlateSolveStep {
    QSet<QString> versions;
};
using PlateSolveStepPtr = std::shared_ptr<const PlateSolveStep>;

class PlateSolveCommands {
    Q_DECLARE_TR_FUNCTIONS(nl::browser::BrowserController)
public:
    explicit PlateSolveCommands(CommandHost& host) : m_host(host) {}

    // A menu item's "alternate" property picks the master-version mode; another sender asks the
    // keyboard (Alt).
    void wcsMatch(const QVariant& sender);
    void blindWCSMatch(const QVariant& sender);
    // Undoable; undo and redo get the step back as the sender.
    void wcsUnmatch(const QVariant& sender);
    bool canWCSMatch() const;
    // As Match, while the remote solver's address can be used.
    bool canBlindWCSMatch() const;
    bool canWCSUnmatch() const;
    // Why the remote solver cannot be used, naming its settings key (an empty address turns it
    // off, another than https or http to this computer is refused); none when it can.
    std::optional<QString> remoteSolverOffReason() const;

    // Seams: the busy state of the two solvers (null: the document's background services), the
    // key store and site of the remote solver (null/empty: the desktop's secret store and the
    // configured service).
    void setSolverServices(std::shared_ptr<document::BackgroundService> local,
                           std::shared_ptr<document::BackgroundService> remote);
    void setAPIKeyStore(std::shared_ptr<RemoteAPIKeyStore> store, QUrl site = {});

    static std::span<const BrowserActionValidator::Row> validationRows();

    // The routed actions this unit answers (UnitActions.h).

    static std::span<const UnitAction<PlateSolveCommands>> actions();

private:
    bool useMasterVersion(const QVariant& sender) const;
    void showSolverBusyAlert(const std::shared_ptr<document::BackgroundService>& service);
    void openSolverSheet(const VersionSet& versions, bool useMasterVersion, bool blind,
                         const QString& apiKey);
    std::shared_ptr<document::BackgroundService> localSolver() const;
    std::shared_ptr<document::BackgroundService> remoteSolver() const;
    QUrl remoteSolverSite() const;

    CommandHost& m_host;
    std::shared_ptr<document::BackgroundService> m_localSolver;
    std::shared_ptr<document::BackgroundService> m_remoteSolver;
    std::shared_ptr<RemoteAPIKeyStore> m_keyStore;
    QUrl m_remoteSolverSite;
};

} // namespace nl::browser

Q_DECLARE_METATYPE(nl::browser::PlateSolveStepPtr)
