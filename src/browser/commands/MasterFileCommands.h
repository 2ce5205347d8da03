#pragma once

// The master files behind versions and the world outside: open, open with, show in the file
// manager, show the FITS header, re-link a missing master (Locate, one undo step) and show a solved
// field in a planetarium. Owned by the browser, which registers actions() as its action handlers.
// Main thread only.

#include "browser/BrowserActionValidator.h"
#include "browser/commands/UnitActions.h"
#include "foundation/math/Geometry.h"
#include "model/MOObject.h"
#include "widgets/OpenWith.h"

#include <memory>
#include <span>
#include <vector>

#include <QCoreApplication>
#include <QFileDialog>
#include <QMetaType>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QVariant>

class QMenu;

namespace nl::app {
class NLAProgressSheet;
}

namespace nl::browser {

class CommandHost;
class Workspace;

// What Locate keeps for its undo and redo: the version it re-linked, which they refresh.
struct LocateMasterStep {
    QSet<QString> versions;
};
using LocateMasterStepPtr = std::shared_ptr<const LocateMasterStep>;

class MasterFileCommands {
    Q_DECLARE_TR_FUNCTIONS(nl::browser::BrowserController)
public:
    explicit MasterFileCommands(CommandHost& host);
    ~MasterFileCommands();

    void openMaster(const QVariant& sender);
    // Opens the outside master files with the application (the Open With menu's action).
    void openMasterWith(const openwith::DesktopApplication& application);
    // Fills the Open With menu for the outside master files; false when there are none.
    bool prepareOpenWithMenu(QMenu& menu);
    void showMasterInFinder(const QVariant& sender);
    // Opens the panel; what it chooses is hashed on a sheet and, when it is the same file, re-linked
    // in one undo step. Undo and redo get the step back as the sender.
    void locateMissingMaster(const QVariant& sender);
    // The FITS header sheet the registry's HeaderSheetFactory opens.
    void showMasterFITSHeader(const QVariant& sender);
    void openSkyChart(const QVariant& sender);
    bool canOpenMaster() const;
    bool canShowMasterInFinder() const;
    // The two follow the canvas's answer for the one version's master file: Locate only when it
    // is missing, the header whenever it is there (a refused file's sheet says why).
    bool canLocateMissingMaster() const;
    bool canShowMasterFITSHeader() const;
    bool canOpenSkyChart() const;

    // The outside master files of the versions (with the alternate launch, managed ones too).
    // With `refusedToo`, a file that does not resolve because a folder on its recorded path
    // refuses the user is named by that path (a file manager can show where it is).
    std::vector<QUrl> outsideMasterURLs(bool refusedToo = false) const;
    // "skysafari://ra_dec_fov/<hours>/<degrees>/<field>" for a version's stored centre and scale;
    // empty for another app.
    static QUrl skyChartURL(const MOVersion& version, int skyChartApp);
    // The same for a centre, the pixel scale (degrees) and the canvas it spans.
    static QUrl skyChartURL(Point centre, Size pixelScale, QSize canvas, int skyChartApp);
    // Seam: the desktop the files are opened and shown with (made on first use when none is set).
    void setWorkspace(std::shared_ptr<Workspace> workspace);
    const std::shared_ptr<Workspace>& workspace() const { return m_workspace; }
    // The open panel of locateMissingMaster while it is shown; the hashing sheet while it runs.
    QFileDialog* locatePanel() const { return m_locatePanel; }
    const std::shared_ptr<app::NLAProgressSheet>& locateSheet() const { return m_locateSheet; }
    // Locates the master of the version at the file (what the panel's OK does).
    void locateMaster(const std::shared_ptr<MOVersion>& version, const QUrl& file);

    static std::span<const BrowserActionValidator::Row> validationRows();

    // The routed actions this unit answers (UnitActions.h).

    static std::span<const UnitAction<MasterFileCommands>> actions();

private:
    CommandHost& m_host;
    mutable std::shared_ptr<Workspace> m_workspace;
    QPointer<QFileDialog> m_locatePanel;
    std::shared_ptr<app::NLAProgressSheet> m_locateSheet;
};

} // namespace nl::browser

Q_DECLARE_METATYPE(nl::browser::LocateMasterStepPtr)
