#include "app/Panes.h"

#include <QLabel>
#include <QVBoxLayout>

namespace nl::app {

QString paneName(Pane pane) {
    switch (pane) {
    case Pane::Gallery: return QStringLiteral("Gallery");
    case Pane::SmartAlbumEditor: return QStringLiteral("Smart Album Editor");
    case Pane::Sidebar: return QStringLiteral("Sidebar");
    case Pane::Inspectors: return QStringLiteral("Inspectors");
    case Pane::ArchiveSearch: return QStringLiteral("Archive Search");
    case Pane::Export: return QStringLiteral("Export");
    case Pane::Report: return QStringLiteral("Integration Report");
    case Pane::TransferFunction: return QStringLiteral("STF");
    case Pane::Overlay: return QStringLiteral("Overlay");
    case Pane::Activity: return QStringLiteral("Activity");
    }
    return {};
}

PaneRegistry& PaneRegistry::shared() {
    static PaneRegistry registry;
    return registry;
}

void PaneRegistry::install(Pane pane, PaneFactory factory) { m_factories[pane] = std::move(factory); }

bool PaneRegistry::hasFactory(Pane pane) const { return m_factories.contains(pane); }

void PaneRegistry::clear() { m_factories.clear(); }

ViewController* PaneRegistry::make(Pane pane, const std::shared_ptr<document::LibraryDocument>& document) const {
    if (const auto it = m_factories.find(pane); it != m_factories.end() && it->second) {
        if (ViewController* controller = it->second(document))
            return controller;
    }
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("placeholder:") + paneName(pane));
    auto* layout = new QVBoxLayout(view);
    auto* label = new QLabel(paneName(pane));
    label->setAlignment(Qt::AlignCenter);
    label->setEnabled(false);
    layout->addWidget(label);
    return new ViewController(view);
}

} // namespace nl::app
