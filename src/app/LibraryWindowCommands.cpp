// The library window's own commands: persona, view type and search filter switches, undo and
// redo through the document, closing, and their validation.

#include "app/LibraryWindowController.h"
#include "app/LibraryWindowMenus.h"
#include "document/LibraryDocument.h"

#include <algorithm>

#include <QApplication>
#include <QLineEdit>

namespace nl::app {
namespace {

// The tag of a sender: an action's data, else a "tag" property.
int senderTag(const QVariant& sender) {
    if (auto* object = sender.value<QObject*>()) {
        if (auto* action = qobject_cast<QAction*>(object); action && action->data().isValid())
            return action->data().toInt();
        const QVariant tag = object->property("tag");
        if (tag.isValid())
            return tag.toInt();
    }
    return sender.canConvert<int>() ? sender.toInt() : -1;
}

} // namespace

void LibraryWindowController::searchImagesFilter(QVariant sender) {
    auto* action = qobject_cast<QAction*>(sender.value<QObject*>());
    m_menus->setSearchFilter(std::max(0, senderTag(sender)), action ? action->text() : QString());
    if (action)
        action->setChecked(true);
    // The new filter applies at once to the text already there.
    if (QLineEdit* search = m_menus->searchField(); search && !search->text().isEmpty())
        sendAction("searchImages", QVariant::fromValue(static_cast<QObject*>(search)));
}

void LibraryWindowController::togglePersona(QVariant sender) {
    const int tag = senderTag(sender);
    track(QStringLiteral("View"), QStringLiteral("Toggle Persona"), tag);
    const auto requested = personaFromInt(tag);
    if (!requested)
        return;
    if (*requested != m_persona)
        setPersona(*requested);
    else
        validateToolbar();
    // Option-switching to image search searches the archives around a plate-solved selected version.
    const Qt::KeyboardModifiers modifiers = this->modifiers();
    const auto doc = m_document.lock();
    if (*requested == Persona::ImageSearch && (modifiers & Qt::AltModifier) && doc && !doc->isLocked()) {
        for (const auto& version : doc->selectedVersions()) {
            if (version && version->isMatch()) {
                sendAction("searchArchives", QVariant::fromValue(version));
                break;
            }
        }
    }
}

void LibraryWindowController::toggleViewType(QVariant sender) {
    const int tag = senderTag(sender);
    track(QStringLiteral("View"), QStringLiteral("Toggle View Type"), tag);
    const auto requested = viewTypeFromInt(tag);
    if (!requested || *requested == m_viewType) {
        validateToolbar();
        return;
    }
    setViewType(*requested);
}

void LibraryWindowController::undo(QVariant) {
    const auto doc = m_document.lock();
    if (auto context = doc ? doc->managedObjectContext() : nullptr; context && context->undoManager())
        context->undoManager()->undo();
}

void LibraryWindowController::redo(QVariant) {
    const auto doc = m_document.lock();
    if (auto context = doc ? doc->managedObjectContext() : nullptr; context && context->undoManager())
        context->undoManager()->redo();
}

void LibraryWindowController::performClose(QVariant) {
    if (m_window)
        m_window->close();
}

void LibraryWindowController::performMiniaturize(QVariant) {
    if (m_window)
        m_window->showMinimized();
}

void LibraryWindowController::terminate(QVariant) {
    const auto doc = m_document.lock();
    if (doc && doc->showActiveTasksAlertIfNeeded())
        return; // the alert decides (OK keeps the tasks running, Stop Tasks cancels them)
    if (terminateHook)
        terminateHook();
    else
        QCoreApplication::quit();
}

bool LibraryWindowController::validateAction(const QByteArray& name, QObject* item) {
    auto* action = qobject_cast<QAction*>(item);
    const int tag = action && action->data().isValid() ? action->data().toInt() : -1;
    const auto doc = m_document.lock();
    // Toolbar items keep their own labels; menu items take the titles below.
    QAction* menuItem = action && !action->property("nlToolbarItem").isValid() ? action : nullptr;
    const GalleryPane* gallery = galleryViewController();
    const bool noCanvasWindow = !gallery || gallery->isHiddenCanvasWindow();
    if (name == "togglePersona") {
        if (action)
            action->setChecked(tag == static_cast<int>(m_persona));
        return tag != 0 || (noCanvasWindow && doc && !doc->selectedVersions().empty());
    }
    if (name == "toggleViewType") {
        if (action)
            action->setChecked(tag == static_cast<int>(m_viewType));
        return m_persona == Persona::Library && (tag != static_cast<int>(ViewType::Strip) || noCanvasWindow);
    }
    if (name == "showSTFPopover" || name == "showOverlayPopover") {
        const bool stf = name == "showSTFPopover";
        const CanvasPane* canvas = canvasViewController();
        if (!canvas)
            return false; // the title stays as it is
        const bool detached = m_detached[stf ? 0 : 1] != nullptr;
        if (menuItem)
            menuItem->setText(stf ? (detached ? tr("Hide STF Panel") : tr("Show STF Panel"))
                                  : (detached ? tr("Hide Overlay Panel") : tr("Show Overlay Panel")));
        const bool canvasVisible =
            m_persona == Persona::Canvas || (m_persona == Persona::Library && !isHiddenCanvas());
        return detached || (canvas->version() && canvasVisible);
    }
    if (name == "showActivityPopover") {
        if (menuItem)
            menuItem->setText(m_detached[2] ? tr("Hide Activity") : tr("Show Activity"));
        return true;
    }
    if (name == "showReport") {
        if (menuItem)
            menuItem->setText(m_reportWindow && m_reportWindow->isVisible() ? tr("Hide Integration Reports")
                                                                            : tr("Show Integration Reports"));
        return true;
    }
    if (name == "undo" || name == "redo") {
        const auto context = doc ? doc->managedObjectContext() : nullptr;
        const auto manager = context ? context->undoManager() : nullptr;
        const bool isUndo = name == "undo";
        const QString actionName =
            manager ? (isUndo ? manager->undoActionName() : manager->redoActionName()) : QString();
        if (action)
            action->setText(actionName.isEmpty() ? (isUndo ? tr("Undo") : tr("Redo"))
                                                 : (isUndo ? tr("Undo %1") : tr("Redo %1")).arg(actionName));
        return manager && (isUndo ? manager->canUndo() : manager->canRedo());
    }
    return respondsToAction(this, name);
}

} // namespace nl::app
