/*
 * Switches the window's centre between three stacked pages. The constructor, setPersona and the
 * folder-update subscription all go through showContainer, which also starts and stops the
 * placeholder as it comes and goes. The stack's current index is the only record of which page is
 * up, so the order of the pages must match the Container values. observe binds to the document the
 * window holds at the time of the call, and a second call does nothing until removeObservers has
 * run.
 */
#include "app/CenterViewController.h"

#include "app/EmptyLibraryViewController.h"
#include "app/LibraryWindowController.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "document/NotificationCenter.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"

#include <QPointer>
#include <QStackedWidget>

namespace nl::app {

CenterViewController::CenterViewController(LibraryWindowController* window, EmptyLibraryViewController* empty,
                                           ViewController* gallery, ViewController* archive)
    : ViewController(new QStackedWidget), m_window(window), m_empty(empty) {
    setObjectName(QStringLiteral("CenterViewController"));
    // The order here fixes both the stack index and the child index: 0 placeholder, 1 gallery, 2
    // archive. visibleContainer casts the one, gallery() reads the other. The cast gives the
    // braced list a single element type.
    for (auto* child : {static_cast<ViewController*>(empty), gallery, archive}) {
        addChildViewController(child);
        stack()->addWidget(child->view());
    }
    showContainer(EmptyLibrary);
}

QStackedWidget* CenterViewController::stack() const {
    return static_cast<QStackedWidget*>(view());
}

CenterViewController::Container CenterViewController::visibleContainer() const {
    return Container(stack()->currentIndex());
}

void CenterViewController::showContainer(Container container) {
    const Container before = visibleContainer();
    stack()->setCurrentIndex(int(container));
    // A placeholder that is already up and ticking is left alone, because viewWillAppear would
    // hide its running indicators. The timer test covers the constructor's call: the stack already
    // stands at index 0 there, yet nothing has started the timer.
    if (container == EmptyLibrary && (before != EmptyLibrary || !m_empty->timerActive()))
        m_empty->viewWillAppear();
    else if (container != EmptyLibrary && before == EmptyLibrary)
        m_empty->viewWillDisappear();
}

bool CenterViewController::isEmptyLibrary() const {
    if (emptinessForTesting)
        return emptinessForTesting();
    // A window without a document, or a document without a context, counts as empty.
    const auto doc = m_window->libraryDocument();
    const auto context = doc ? doc->managedObjectContext() : nullptr;
    return !context || contextops::countObjectsForEntityName(context, MOVersion::entityName()) == 0;
}

GalleryPane* CenterViewController::gallery() const {
    const auto& children = childViewControllers();
    return children.size() > 1 ? qobject_cast<GalleryPane*>(children[1]) : nullptr;
}

void CenterViewController::setPersona(Persona persona) {
    if (persona == Persona::ImageSearch) {
        showContainer(ArchiveSearch);
    } else {
        showContainer(isEmptyLibrary() ? EmptyLibrary : Gallery);
        // The gallery is set up even while the placeholder covers it, since a later folder update
        // only switches the page.
        if (GalleryPane* g = gallery())
            g->showCanvas(persona == Persona::Canvas || m_window->viewType() == ViewType::Strip,
                          persona == Persona::Library);
    }
}

void CenterViewController::setViewType(ViewType viewType) {
    if (GalleryPane* g = gallery()) {
        // The canvas persona keeps its canvas whatever the type (a restore sets the type after it).
        const Persona persona = m_window->persona();
        g->showCanvas(viewType == ViewType::Strip || persona == Persona::Canvas, persona == Persona::Library);
        g->setViewType(viewType);
    }
}

void CenterViewController::observe() {
    if (m_observing)
        return;
    m_observing = true;
    // The subscription ends with this controller.
    document::subscribe<document::events::DidUpdateFolder>(
        this, std::weak_ptr(m_window->libraryDocument()), [this](const auto&, const void* sender) {
            if (sender == this)
                return;
            const Persona persona = m_window->persona();
            if (persona != Persona::Canvas && persona != Persona::Library)
                return;
            const bool empty = isEmptyLibrary();
            const bool showingPlaceholder = visibleContainer() == EmptyLibrary;
            // The page changes only when it disagrees with the count: after a first import the
            // placeholder is up but empty is false, so the gallery comes forward.
            if (showingPlaceholder != empty)
                showContainer(empty ? EmptyLibrary : Gallery);
        });
}

void CenterViewController::removeObservers() {
    ViewController::removeObservers();
    document::NotificationCenter::defaultCenter().removeObserver(this);
    // Lets a later observe() subscribe again.
    m_observing = false;
}

} // namespace nl::app
