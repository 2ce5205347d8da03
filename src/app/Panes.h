#pragma once

// The one road between the panes and their window.
//
// - `PaneRegistry`: the surfaces later libraries put into the library window (factories installed
//   before the first window opens; a surface without one is a labelled placeholder pane) and the
//   services they offer each other (sheet factories and the like, by type).
// - `PaneContext`: what every factory is handed: the document, the window (`LibraryWindow`), the
//   registry and the preferences.
// - `LibraryWindow`: the narrow window interface panes read and set (selections, sort and version
//   order, probe, persona, modifiers, analytics, the other panes). The library window implements
//   it; tests implement it without the concrete window.
// - `DocumentPane`: the base of a pane: keeps its context and owns its observers (filtered by
//   document, ended with the pane).
// The gallery, canvas and browser are found in the window's tree by the interfaces below, which
// those libraries' controllers implement. Main thread only.

#include "app/WindowModes.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocumentWindowController.h"
#include "platform/graph/FetchRequest.h"
#include "widgets/ViewController.h"
#include "widgets/WindowController.h"

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <typeindex>
#include <vector>

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QUrl>

class QLabel;
class QLineEdit;

namespace nl {
class CatalogObject;
class MOFolder;
class MOSourceFolder;
class MOTag;
class MOVersion;
class NLFAnalytics;
} // namespace nl

namespace nl::document {
class LibraryDocument;
}

namespace nl::app {

class CanvasPane;
class GalleryPane;
class BrowserPane;
class SmartAlbumPane;
class PaneRegistry;
// The application's preferences value (handed to panes with their context).
class Preferences;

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

// What panes read and set on their library window. Each setter posts the notification of what it
// changed (a setter given the value it holds posts nothing where so noted).
class LibraryWindow : public WindowController {
    Q_OBJECT
public:
    using WindowController::WindowController;

    // Set once at start when the application runs in alternate mode.
    static void setAlternateLaunch(bool alternate);
    static bool isAlternateLaunch();

    virtual QMainWindow* mainWindow() const = 0;
    virtual std::shared_ptr<document::LibraryDocument> libraryDocument() const = 0;

    virtual Persona persona() const = 0;
    virtual void setPersona(Persona persona) = 0;
    virtual NavigatorType navigatorType() const = 0;
    virtual void setNavigatorType(NavigatorType type) = 0;
    virtual ViewType viewType() const = 0;
    virtual void setViewType(ViewType type) = 0;
    // The selected folder, tag and source folder (a deleted one reads as null).
    virtual std::shared_ptr<MOFolder> selectedFolder() const = 0;
    virtual void setSelectedFolder(std::shared_ptr<MOFolder> folder) = 0;
    virtual std::shared_ptr<MOTag> selectedTag() const = 0;
    virtual void setSelectedTag(std::shared_ptr<MOTag> tag) = 0;
    virtual std::shared_ptr<MOSourceFolder> selectedSourceFolder() const = 0;
    virtual void setSelectedSourceFolder(std::shared_ptr<MOSourceFolder> folder) = 0;
    // What a navigator chose: posts WillSelect…, sets the field, posts DidSelect… (`sender` is the
    // notifications' object), so the navigator posts nothing itself.
    void selectFolder(const std::shared_ptr<MOFolder>& folder, const void* sender);
    void selectTag(const std::shared_ptr<MOTag>& tag, const void* sender);
    void selectSourceFolder(const std::shared_ptr<MOSourceFolder>& folder, const void* sender);
    // The order of the versions the browser shows, read by the canvas (any thread).
    virtual std::vector<graph::SortDescriptor> sortDescriptors() const = 0;
    virtual void setSortDescriptors(std::vector<graph::SortDescriptor> descriptors) = 0;
    // Puts versions into the browser's order (its key paths and its name comparison, which the
    // descriptors above cannot carry); set by the browser, null without one. Main thread.
    using VersionOrder = std::function<void(std::vector<std::shared_ptr<MOVersion>>& versions)>;
    virtual const VersionOrder& versionOrder() const = 0;
    virtual void setVersionOrder(VersionOrder order) = 0;
    // The photometry probe ("apertureRadius", "annulusGap", "annulusWidth"); a change posts
    // DidUpdatePhotometryProbeNotification, a set to the same values posts nothing.
    virtual QVariantMap probe() const = 0;
    virtual void setProbe(QVariantMap probe) = 0;
    // The shown inspectors' bit mask (0 without an inspector column).
    virtual quint64 inspectorType() const = 0;
    // The canvas is hidden in the gallery and no canvas window is open.
    virtual bool isHiddenCanvas() const = 0;
    // The modifier keys held while a command runs.
    virtual Qt::KeyboardModifiers modifiers() const = 0;
    // Where commands record their usage events (never null).
    virtual std::shared_ptr<NLFAnalytics> analyticsClient() const = 0;
    // The other panes (null when the window has none).
    virtual GalleryPane* galleryViewController() const = 0;
    virtual CanvasPane* canvasViewController() const = 0;
    virtual BrowserPane* browserViewController() const = 0;
    virtual SmartAlbumPane* smartAlbumViewController() const = 0;
    // The sidebar's view, where the navigators choose albums (null without one).
    virtual QWidget* sidebarView() const { return nullptr; }
    // The toolbar's search field (null without one) and its filter (0 all fields, 1 tags, 2 name,
    // 3 filter name, 4 object name, 5 status).
    virtual QLineEdit* searchField() const = 0;
    virtual int searchFilter() const = 0;
    // Validates the toolbar's items.
    virtual void validateToolbar() = 0;

signals:
    // A part of the restorable state changed (the window's or a pane's); window restoration saves
    // it a moment later.
    void restorableStateChanged();
};

// What a pane factory is handed.
struct PaneContext {
    PaneContext() = default;
    // A context of the document alone (its main window, if any).
    PaneContext(std::shared_ptr<document::LibraryDocument> document, LibraryWindow* window = nullptr,
                const PaneRegistry* registry = nullptr, const Preferences* preferences = nullptr)
        : document(std::move(document)), window(window), registry(registry), preferences(preferences) {}

    std::shared_ptr<document::LibraryDocument> document;
    LibraryWindow* window = nullptr;          // null: the document's main window, if it has one
    const PaneRegistry* registry = nullptr;   // null: no surfaces or services
    const Preferences* preferences = nullptr; // null until the application's preferences exist
};

// The library window of a document: its main window controller when that is a LibraryWindow.
LibraryWindow* libraryWindowOf(const std::shared_ptr<document::LibraryDocument>& document);

// The base of a pane: keeps what its factory was handed (the document weakly) and owns its
// observers. An observer runs only while the pane has its view and the notification concerns the
// pane's document; all of them end with removeObservers() and with the pane.
class DocumentPane : public ViewController {
    Q_OBJECT
public:
    explicit DocumentPane(QWidget* view = nullptr, QObject* parent = nullptr);
    explicit DocumentPane(const PaneContext& context, QWidget* view = nullptr, QObject* parent = nullptr);
    ~DocumentPane() override;

    // The context's window, else the document's library window (null when none).
    LibraryWindow* libraryWindow() const;
    std::shared_ptr<document::LibraryDocument> libraryDocument() const { return m_document.lock(); }
    const PaneRegistry* paneRegistry() const { return m_registry; }
    const Preferences* preferences() const { return m_preferences; }
    // The registry's service of that type (empty without one).
    template <class Service>
    Service service() const;
    // The context to hand to the panes this one makes.
    PaneContext paneContext() const;
    void removeObservers() override;

    // Follows a typed notification of the pane's document (DocumentNotifications.h); the second
    // form hands the handler the post's sender too.
    template <class E>
    void subscribe(std::function<void(const E&)> handler) {
        document::subscribe<E>(this, m_document, [this, handler = std::move(handler)](const E& event) {
            if (view())
                handler(event);
        });
    }
    template <class E>
    void subscribe(std::function<void(const E&, const void* sender)> handler) {
        document::subscribe<E>(this, m_document,
                               [this, handler = std::move(handler)](const E& event, const void* sender) {
                                   if (view())
                                       handler(event, sender);
                               });
    }

private:
    std::weak_ptr<document::LibraryDocument> m_document;
    QPointer<LibraryWindow> m_window;
    const PaneRegistry* m_registry = nullptr;
    const Preferences* m_preferences = nullptr;
};

// What the window asks of the gallery (the centre pane's canvas and browser). The gallery also
// answers the action "openCanvasWindow" (the canvas in a window of its own, or back).
class GalleryPane : public DocumentPane {
    Q_OBJECT
public:
    using DocumentPane::DocumentPane;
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

// What the window, its toolbar and the other panes ask of the canvas. The canvas answers the
// actions "zoomCanvas" (sender: the segment, 0 zoom out, 1 actual size or fit, 2 zoom in),
// "navigateCanvas" (the segment's data(): -1 back, 1 forward, 0 play or pause the blink) and
// "showInverted" (toggles the inverted display). Markers are in image pixels (pixel (i, j) covers
// [i, i + 1) × [j, j + 1)); the canvas posts its pointer and marker notifications with its
// CanvasPane as object. The defaults are those of a canvas that shows no markers and no overlay.
class CanvasPane : public DocumentPane {
    Q_OBJECT
public:
    using DocumentPane::DocumentPane;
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

    // ---- The marker exchange ----
    // The canvas's crosses as a marker provider (in the order placed, no labels); null without.
    virtual const document::MarkerProvider* markerProvider() const { return nullptr; }
    // Shows a measuring tool's markers as labelled boxes in place of the boxes shown; null without.
    virtual document::MarkerConsumer* markerConsumer() { return nullptr; }
    // Drops every cross; nothing is redrawn.
    virtual void removeAllCrosses() {}
    // Removes every box and redraws the markers.
    virtual void removeAllBoxes() {}
    // Removes the reticle; marks a catalog object with the reticle and its name (nothing without a
    // WCS or when its position cannot be converted).
    virtual void removeReticle() {}
    virtual void setReticleForCatalogObject(const CatalogObject& object) { Q_UNUSED(object); }
    // The on-screen points of an image pixel's width at the present magnification.
    virtual double imagePixelWidth() const { return 1; }

    // ---- The overlay ----
    // The faintest magnitudes of the catalog objects drawn (solar-system bodies, stars, deep sky).
    virtual double solarSystemMagnitudeLimit() const { return 20; }
    virtual double starMagnitudeLimit() const { return 20; }
    virtual double deepSkyMagnitudeLimit() const { return 20; }
    // The WCS overlay's switch and its coordinate grid's.
    virtual bool showWCSOverlay() const { return false; }
    virtual void setShowWCSOverlay(bool show) { Q_UNUSED(show); }
    virtual bool showGrid() const { return false; }
    virtual void setShowGrid(bool show) { Q_UNUSED(show); }
};

// What the window tells the navigators' sidebar: the persona (image search forces the library
// navigator and hides the tag and source-folder buttons) and the navigator to show.
class SidebarPane : public DocumentPane {
    Q_OBJECT
public:
    using DocumentPane::DocumentPane;
    virtual void setPersona(Persona persona) = 0;
    virtual void setNavigatorType(NavigatorType navigatorType) = 0;
};

// The inspectors of the inspector column by tag, as its buttons, the View menu's items and the
// action "showInspector" name them: tags 1 to 8 are the top inspectors, 9 to 14 the bottom panes,
// 101 the image-search tab's inspector.
namespace inspector_tags {
inline constexpr int Overview = 1;
inline constexpr int Version = 2;
inline constexpr int Adjustments = 3;
inline constexpr int Crop = 4;
inline constexpr int WCS = 5;
inline constexpr int Measure = 6;
inline constexpr int Stack = 7;
inline constexpr int Folder = 8;
inline constexpr int Preview = 9;
inline constexpr int Magnifier = 10;
inline constexpr int Histogram = 11;
inline constexpr int Channels = 12;
inline constexpr int Layers = 13;
inline constexpr int Attachments = 14;
inline constexpr int ArchiveImage = 101;
inline constexpr bool isTop(int tag) {
    return tag >= Overview && tag <= Folder;
}
inline constexpr bool isBottom(int tag) {
    return tag >= Preview && tag <= Attachments;
}
} // namespace inspector_tags

// The bit of an inspector in the column's mask (inspectorType): 1 << (t - 1) for a top tag t,
// 0x10000 << (t - 9) for a bottom one, nothing for any other tag.
inline constexpr quint64 inspectorBit(int tag) {
    if (inspector_tags::isTop(tag))
        return quint64(1) << (tag - inspector_tags::Overview);
    if (inspector_tags::isBottom(tag))
        return quint64(0x10000) << (tag - inspector_tags::Preview);
    return 0;
}

// The bits the canvas reads: crosses for the overview, WCS and measure inspectors, boxes and the
// marquee for the measure inspector, reticles for the overview and WCS inspectors.
namespace inspector_bits {
inline constexpr quint64 Overview = inspectorBit(inspector_tags::Overview);
inline constexpr quint64 WCS = inspectorBit(inspector_tags::WCS);
inline constexpr quint64 Measure = inspectorBit(inspector_tags::Measure);
inline constexpr quint64 CrossInspectors = Overview | WCS | Measure; // 0x31
inline constexpr quint64 ReticleInspectors = Overview | WCS;         // 0x11
} // namespace inspector_bits

// What the window tells and asks the inspector column: the persona (image search shows the
// image-search tab) and the bit mask of the shown inspectors (inspectorBit of the shown top
// inspector and of the chosen bottom pane).
class InspectorsPane : public DocumentPane {
    Q_OBJECT
public:
    using DocumentPane::DocumentPane;
    virtual void setPersona(Persona persona) = 0;
    virtual quint64 inspectorType() const = 0;
};

// What the search field asks of the smart-album editor. The editor answers the action
// "searchImages" (the sender is the search field; the filter is the window controller's
// searchFilter(): 0 all fields, 1 tags, 2 name, 3 filter name, 4 object name, 5 status).
class SmartAlbumPane : public DocumentPane {
    Q_OBJECT
public:
    using DocumentPane::DocumentPane;
    // Clears the editor's rows and posts the predicate the search text alone gives again.
    virtual void reset() = 0;
    // Criteria are being edited (a smart album's, or rows of a new one): the end of a search
    // leaves them and the pane, until they are saved or the pane is closed.
    virtual bool isEditingCriteria() const = 0;
};

// What the match toolbar items ask of the browser. It answers the actions "wcsMatch" and
// "blindWCSMatch".
class BrowserPane : public DocumentPane {
    Q_OBJECT
public:
    using DocumentPane::DocumentPane;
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

using PaneFactory = std::function<ViewController*(const PaneContext& context)>;

// Opens a plate-solver sheet over the document's window: the local solver, or the remote blind
// solver with the user's API key. The sheet keeps only the editable, unsolved versions; with
// `useMasterVersion` it works on their master versions. Returns at once; the sheet stores its
// results itself, and its settings in the store of `preferences`.
struct SolverSheetRequest {
    std::shared_ptr<document::LibraryDocument> document;
    std::vector<std::shared_ptr<MOVersion>> versions;
    bool useMasterVersion = false;
    bool blind = false;
    QString apiKey;                           // the blind solver's key
    const Preferences* preferences = nullptr; // the requesting pane's (null: the standard store)
};
using SolverSheetFactory = std::function<void(const SolverSheetRequest& request)>;

// Opens the FITS header sheet of a version's master over the document's window.
using HeaderSheetFactory = std::function<void(const std::shared_ptr<document::LibraryDocument>& document,
                                              const std::shared_ptr<MOVersion>& version)>;

// The browser's columns as the window's View menu lists them: the items of its Columns,
// Subtitles and Sort By submenus, each a column type (the item's tag) and its title, in the
// submenus' order. The browser library offers them; without them those submenus are empty.
struct BrowserColumnMenus {
    struct Item {
        int column = 0;
        QString title;
    };
    std::vector<Item> columns, subtitles, sortKeys;
};

// A pane of the preferences window that a later library adds: its tab title and a factory of
// its view (made once, when the window is first made, and handed the application's preferences).
struct PreferencePane {
    QString title;
    std::function<QWidget*(const Preferences* preferences)> make;
};

// Installation order does not matter: a later install replaces an earlier one.
class PaneRegistry {
public:
    static PaneRegistry& shared();
    void install(Pane pane, PaneFactory factory);
    bool hasFactory(Pane pane) const;
    // The installed surface, or a placeholder (a controller whose view is a centred label with
    // the pane's name and the object name "placeholder:<name>"). The context's registry is this
    // one.
    ViewController* make(Pane pane, PaneContext context) const;
    // A context of the document alone (its main window, if any).
    ViewController* make(Pane pane, const std::shared_ptr<document::LibraryDocument>& document) const;

    // Services libraries offer each other through the registry, one per type (a sheet factory of
    // the library that defines the type, provided by a library above it). A later install
    // replaces an earlier one; an empty value removes it.
    template <class Service>
    void installService(Service service) {
        if constexpr (requires { static_cast<bool>(service); })
            if (!static_cast<bool>(service)) {
                m_services.erase(typeid(Service));
                return;
            }
        m_services[typeid(Service)] = std::move(service);
    }
    // The installed service, or null.
    template <class Service>
    const Service* service() const {
        const auto found = m_services.find(typeid(Service));
        return found == m_services.end() ? nullptr : std::any_cast<Service>(&found->second);
    }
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
    std::map<std::type_index, std::any> m_services;
    SolverSheetFactory m_solverSheetFactory;
    HeaderSheetFactory m_headerSheetFactory;
    std::vector<PreferencePane> m_preferencePanes;
};

template <class Service>
Service DocumentPane::service() const {
    const Service* found = m_registry ? m_registry->service<Service>() : nullptr;
    return found ? *found : Service{};
}

} // namespace nl::app
