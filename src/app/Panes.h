#pragma once

// The surfaces later libraries put into the library window, and the registry they install their
// factories in before the first window opens. A surface without a factory is a labelled
// placeholder pane. The gallery, canvas and browser are found in the window's tree by the
// interfaces below, which those libraries' controllers implement. Main thread only.

#include "app/WindowModes.h"
#include "widgets/ViewController.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QList>
#include <QUrl>

class QLabel;

namespace nl {
class MOVersion;
}

namespace nl::document {
class LibraryDocument;
}

namespace nl::app {

enum class Pane {
    Gallery,          // canvas and browser of the centre pane
    Canvas,           // the canvas of the gallery (a CanvasPane)
    SmartAlbumEditor, // the smart-album rule editor
    Sidebar,          // the navigators
    Inspectors,       // the inspector column
    ArchiveSearch,    // the archive-search pane of the image-search persona
    Export,           // the export accessory and command target
    Report,           // the integration report window's content
    TransferFunction, // canvas popovers
    Overlay,
    Activity,
    Channels,  // the channel pane of the inspector column
    Layers,    // the layer pane of the inspector column
    Histogram, // the histogram pane of the inspector column
    Magnifier, // the magnifier pane of the inspector column
};

QString paneName(Pane pane);

// What the window asks of the gallery (the centre pane's canvas and browser). The gallery also
// answers the action "openCanvasWindow" (the canvas in a window of its own, or back).
class GalleryPane : public ViewController {
    Q_OBJECT
public:
    using ViewController::ViewController;
    // No separate canvas window is open.
    virtual bool isHiddenCanvasWindow() const = 0;
    // The canvas pane is hidden and no separate canvas window is open.
    virtual bool isHiddenCanvas() const = 0;
    // Shows or hides the canvas pane and the browser pane.
    virtual void showCanvas(bool canvas, bool browser) = 0;
    // Forwarded to the browser.
    virtual void setViewType(ViewType viewType) = 0;
    virtual void showSmartAlbum() = 0;
    virtual void hideSmartAlbum() = 0;
};

// What the window and its toolbar ask of the canvas. The canvas answers the actions
// "zoomCanvas" (sender: the segment, 0 zoom out, 1 actual size or fit, 2 zoom in),
// "navigateCanvas" (the segment's data(): -1 back, 1 forward, 0 play or pause the blink) and
// "showInverted" (toggles the inverted display).
class CanvasPane : public ViewController {
    Q_OBJECT
public:
    using ViewController::ViewController;
    // The version shown; null when none.
    virtual std::shared_ptr<MOVersion> version() const = 0;
    // The transfer-function filter has an input (an image is loaded).
    virtual bool stfHasInput() const = 0;
    virtual float magnification() const = 0;
    virtual bool isInverted() const = 0;
    // The canvas shows at least one cross (markers a measuring tool can take over).
    virtual bool hasCrosses() const { return false; }
    // The canvas can step to the version before or after the one it shows (the navigate item's
    // segments), and blinks through the selection.
    virtual bool canFocusBack() const { return false; }
    virtual bool canFocusForward() const { return false; }
    virtual bool isAnimating() const { return false; }
};

// What the window tells the navigators' sidebar: the persona (image search forces the library
// navigator and hides the tag and source-folder buttons) and the navigator to show.
class SidebarPane : public ViewController {
    Q_OBJECT
public:
    using ViewController::ViewController;
    virtual void setPersona(Persona persona) = 0;
    virtual void setNavigatorType(NavigatorType navigatorType) = 0;
};

// What the window tells and asks the inspector column: the persona (image search shows the
// image-search tab) and the bit mask of the shown inspectors.
class InspectorsPane : public ViewController {
    Q_OBJECT
public:
    using ViewController::ViewController;
    virtual void setPersona(Persona persona) = 0;
    virtual quint64 inspectorType() const = 0;
};

// What the search field asks of the smart-album editor. The editor answers the action
// "searchImages" (the sender is the search field; the filter is the window controller's
// searchFilter(): 0 all fields, 1 tags, 2 name, 3 filter name, 4 object name, 5 status).
class SmartAlbumPane : public ViewController {
    Q_OBJECT
public:
    using ViewController::ViewController;
    // Clears the editor's rows and posts the predicate the search text alone gives again.
    virtual void reset() = 0;
};

// What the match toolbar items ask of the browser. It answers the actions "wcsMatch" and
// "blindWCSMatch".
class BrowserPane : public ViewController {
    Q_OBJECT
public:
    using ViewController::ViewController;
    // The clicked or selected versions can be plate solved.
    virtual bool canWCSMatch() const = 0;
};

// The gallery's stand-in until the browser library installs one: a labelled pane that keeps
// and shows what the window asked of it (view type, canvas and browser panes).
class PlaceholderGallery : public GalleryPane {
    Q_OBJECT
public:
    PlaceholderGallery();
    bool isHiddenCanvasWindow() const override { return true; }
    bool isHiddenCanvas() const override { return !m_showsCanvas; }
    void showCanvas(bool canvas, bool browser) override;
    void setViewType(ViewType viewType) override;
    void showSmartAlbum() override { m_showsSmartAlbum = true; }
    void hideSmartAlbum() override { m_showsSmartAlbum = false; }
    ViewType viewType() const { return m_viewType; }
    bool showsCanvas() const { return m_showsCanvas; }
    bool showsBrowser() const { return m_showsBrowser; }
    bool showsSmartAlbum() const { return m_showsSmartAlbum; }
    QString detailText() const;

private:
    void update();
    QLabel* m_detail = nullptr;
    ViewType m_viewType = ViewType::Grid;
    bool m_showsCanvas = false;
    bool m_showsBrowser = true;
    bool m_showsSmartAlbum = false;
};

using PaneFactory =
    std::function<ViewController*(const std::shared_ptr<document::LibraryDocument>& document)>;

// Imports files and folders dropped on a library window with the import options ("add",
// "recursive", "watch", "stack", "attach", "directoryURL"); true when an import started.
using ImportHandler = std::function<bool(const std::shared_ptr<document::LibraryDocument>& document,
                                         const QList<QUrl>& urls, const QVariantMap& options)>;

// Opens a plate-solver sheet over the document's window: the local solver, or the remote blind
// solver with the user's API key. The sheet keeps only the editable, unsolved versions; with
// `useMasterVersion` it works on their master versions. Returns at once; the sheet stores its
// results itself.
struct SolverSheetRequest {
    std::shared_ptr<document::LibraryDocument> document;
    std::vector<std::shared_ptr<MOVersion>> versions;
    bool useMasterVersion = false;
    bool blind = false;
    QString apiKey; // the blind solver's key
};
using SolverSheetFactory = std::function<void(const SolverSheetRequest& request)>;

// Opens the FITS header sheet of a version's master over the document's window.
using HeaderSheetFactory = std::function<void(const std::shared_ptr<document::LibraryDocument>& document,
                                              const std::shared_ptr<MOVersion>& version)>;

// A pane of the preferences window that a later library adds: its tab title and a factory of
// its view (made once, when the window is first made).
struct PreferencePane {
    QString title;
    std::function<QWidget*()> make;
};

class PaneRegistry {
public:
    static PaneRegistry& shared();
    void install(Pane pane, PaneFactory factory);
    bool hasFactory(Pane pane) const;
    // The installed surface, or a placeholder (a controller whose view is a centred label with
    // the pane's name and the object name "placeholder:<name>").
    ViewController* make(Pane pane, const std::shared_ptr<document::LibraryDocument>& document) const;
    // The import that drops on a library window start (null until the import library installs it:
    // drops are refused).
    void installImportHandler(ImportHandler handler) { m_importHandler = std::move(handler); }
    const ImportHandler& importHandler() const { return m_importHandler; }
    // The plate-solver sheets (null until the sheets' library installs them: nothing opens).
    void installSolverSheetFactory(SolverSheetFactory factory) { m_solverSheetFactory = std::move(factory); }
    const SolverSheetFactory& solverSheetFactory() const { return m_solverSheetFactory; }
    // The master's FITS header sheet (null until the inspectors' library installs it).
    void installHeaderSheetFactory(HeaderSheetFactory factory) { m_headerSheetFactory = std::move(factory); }
    const HeaderSheetFactory& headerSheetFactory() const { return m_headerSheetFactory; }
    // Preference panes, in the order added, after the application's own ones. A pane added again
    // under a title already present replaces it.
    void addPreferencePane(PreferencePane pane);
    const std::vector<PreferencePane>& preferencePanes() const { return m_preferencePanes; }
    void clear();

private:
    std::map<Pane, PaneFactory> m_factories;
    ImportHandler m_importHandler;
    SolverSheetFactory m_solverSheetFactory;
    HeaderSheetFactory m_headerSheetFactory;
    std::vector<PreferencePane> m_preferencePanes;
};

} // namespace nl::app
