#pragma once

// The library window's centre pane: a QStackedWidget that shows the empty-library view, the
// gallery or the archive search by persona and library emptiness (again after each folder
// update). Owned by the library window controller, which it asks for the persona, the view type
// and the document. Main thread only.

#include "app/Panes.h"
#include "widgets/ViewController.h"

#include <functional>

class QStackedWidget;

namespace nl::app {

class EmptyLibraryViewController;
class LibraryWindowController;

class CenterViewController : public ViewController {
    Q_OBJECT
public:
    enum Container { EmptyLibrary = 0, Gallery = 1, ArchiveSearch = 2 };
    CenterViewController(LibraryWindowController* window, EmptyLibraryViewController* empty,
                         ViewController* gallery, ViewController* archive);
    QStackedWidget* stack() const;
    Container visibleContainer() const;
    void setPersona(Persona persona);
    // Tells the gallery to show the canvas for the strip and the browser in the library persona,
    // then forwards the type.
    void setViewType(ViewType viewType);
    // The gallery (the child at index 1), when it is a GalleryPane.
    GalleryPane* gallery() const;
    // No version in the document's main context (the test hook replaces the count).
    bool isEmptyLibrary() const;
    std::function<bool()> emptinessForTesting;
    void removeObservers() override;
    void observe();

private:
    void showContainer(Container container);
    LibraryWindowController* m_window;
    EmptyLibraryViewController* m_empty;
    bool m_observing = false;
};

} // namespace nl::app
