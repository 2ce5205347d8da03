#pragma once

// The surfaces later libraries put into the library window, and the registry they install their
// factories in before the first window opens. A surface without a factory is a labelled
// placeholder pane. Main thread only.

#include "widgets/ViewController.h"

#include <functional>
#include <memory>

namespace nl::document {
class LibraryDocument;
}

namespace nl::app {

enum class Pane {
    Gallery,           // canvas and browser of the centre pane
    SmartAlbumEditor,  // the smart-album rule editor
    Sidebar,           // the navigators
    Inspectors,        // the inspector column
    ArchiveSearch,     // the archive-search pane of the image-search persona
    Export,            // the export accessory and command target
    Report,            // the integration report window's content
    TransferFunction,  // canvas popovers
    Overlay,
    Activity,
};

QString paneName(Pane pane);

using PaneFactory = std::function<ViewController*(const std::shared_ptr<document::LibraryDocument>& document)>;

class PaneRegistry {
public:
    static PaneRegistry& shared();
    void install(Pane pane, PaneFactory factory);
    bool hasFactory(Pane pane) const;
    // The installed surface, or a placeholder (a controller whose view is a centred label with
    // the pane's name and the object name "placeholder:<name>").
    ViewController* make(Pane pane, const std::shared_ptr<document::LibraryDocument>& document) const;
    void clear();

private:
    std::map<Pane, PaneFactory> m_factories;
};

} // namespace nl::app
