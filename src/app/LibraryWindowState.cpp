// The library window's part of the restorable state: persona, view type, the selected folder and
// the probe, stored under "LibraryDocumentWindowController".

#include "app/LibraryWindowController.h"
#include "document/LibraryDocument.h"

namespace nl::app {

void LibraryWindowController::initDefaultState() {
    m_state = {{QStringLiteral("persona"), static_cast<int>(m_persona)},
               {QStringLiteral("viewType"), static_cast<int>(m_viewType)}};
}

void LibraryWindowController::encodeOwnState(QVariantMap& coder) const {
    if (m_state.isEmpty())
        const_cast<LibraryWindowController*>(this)->initDefaultState();
    m_state[QStringLiteral("persona")] = static_cast<int>(m_persona);
    m_state[QStringLiteral("viewType")] = static_cast<int>(m_viewType);
    if (const auto folder = selectedFolder())
        m_state[QStringLiteral("selectedFolder")] = folder->uuid();
    if (m_probe.isEmpty())
        m_state.remove(QStringLiteral("probe"));
    else
        m_state[QStringLiteral("probe")] = m_probe;
    coder[QStringLiteral("LibraryDocumentWindowController")] = m_state;
}

void LibraryWindowController::restoreOwnState(const QVariantMap& coder) {
    const QVariant stored = coder.value(QStringLiteral("LibraryDocumentWindowController"));
    if (stored.typeId() == QMetaType::QVariantMap) {
        m_state = stored.toMap();
    } else {
        m_persona = Persona::Library;
        m_viewType = ViewType::Grid;
        initDefaultState();
    }
    // A stored number that names no persona or view type restores the default.
    setPersona(
        personaFromInt(m_state.value(QStringLiteral("persona"), 1).toInt()).value_or(Persona::Library));
    setViewType(
        viewTypeFromInt(m_state.value(QStringLiteral("viewType"), 0).toInt()).value_or(ViewType::Grid));
    if (m_state.contains(QStringLiteral("selectedFolder"))) {
        const auto doc = m_document.lock();
        const auto context = doc ? doc->managedObjectContext() : nullptr;
        m_selectedFolder = context ? MOFolder::folderWithUUID(
                                         m_state.value(QStringLiteral("selectedFolder")).toString(), context)
                                   : nullptr;
    }
    if (m_state.value(QStringLiteral("probe")).typeId() == QMetaType::QVariantMap)
        setProbe(m_state.value(QStringLiteral("probe")).toMap());
}

void LibraryWindowController::encodeRestorableState(QVariantMap& coder) const {
    WindowController::encodeRestorableState(coder);
}

void LibraryWindowController::restoreState(const QVariantMap& coder) {
    // The persona first, so that the split restores its panes against the final layout.
    restoreOwnState(coder);
    for (auto* controller : std::vector<ViewController*>(viewControllers()))
        controller->restoreState(coder);
}

QVariantMap LibraryWindowController::restorableState() const {
    QVariantMap coder;
    encodeRestorableState(coder);
    return coder;
}

} // namespace nl::app
