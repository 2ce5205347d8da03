#include "app/Panes.h"

#include "document/LibraryDocument.h"

#include <QLabel>
#include <QVBoxLayout>

namespace nl::app {

namespace events = nl::document::events;

QString paneName(Pane pane) {
    switch (pane) {
    case Pane::Gallery:
        return QStringLiteral("Gallery");
    case Pane::Canvas:
        return QStringLiteral("Canvas");
    case Pane::SmartAlbumEditor:
        return QStringLiteral("Smart Album Editor");
    case Pane::Sidebar:
        return QStringLiteral("Sidebar");
    case Pane::Inspectors:
        return QStringLiteral("Inspectors");
    case Pane::ArchiveSearch:
        return QStringLiteral("Archive Search");
    case Pane::Export:
        return QStringLiteral("Export");
    case Pane::Report:
        return QStringLiteral("Integration Report");
    case Pane::TransferFunction:
        return QStringLiteral("STF");
    case Pane::Overlay:
        return QStringLiteral("Overlay");
    case Pane::Activity:
        return QStringLiteral("Activity");
    case Pane::Channels:
        return QStringLiteral("Channels");
    case Pane::Layers:
        return QStringLiteral("Layers");
    case Pane::Histogram:
        return QStringLiteral("Histogram");
    case Pane::Magnifier:
        return QStringLiteral("Magnifier");
    }
    return {};
}

PaneRegistry& PaneRegistry::shared() {
    static PaneRegistry registry;
    return registry;
}

void PaneRegistry::install(Pane pane, PaneFactory factory) {
    m_factories[pane] = std::move(factory);
}

bool PaneRegistry::hasFactory(Pane pane) const {
    return m_factories.contains(pane);
}

ViewController* PaneRegistry::make(Pane pane,
                                   const std::shared_ptr<document::LibraryDocument>& document) const {
    return make(pane, PaneContext{document});
}

void PaneRegistry::addPreferencePane(PreferencePane pane) {
    for (PreferencePane& present : m_preferencePanes)
        if (present.title == pane.title) {
            present = std::move(pane);
            return;
        }
    m_preferencePanes.push_back(std::move(pane));
}

void PaneRegistry::clear() {
    m_factories.clear();
    m_services.clear();
    m_preferencePanes.clear();
    m_solverSheetFactory = nullptr;
    m_headerSheetFactory = nullptr;
}

PlaceholderGallery::PlaceholderGallery() : GalleryPane(new QWidget) {
    setObjectName(QStringLiteral("PlaceholderGallery"));
    view()->setObjectName(QStringLiteral("placeholder:") + paneName(Pane::Gallery));
    auto* layout = new QVBoxLayout(view());
    layout->addStretch();
    auto* label = new QLabel(paneName(Pane::Gallery));
    label->setAlignment(Qt::AlignCenter);
    label->setEnabled(false);
    m_detail = new QLabel;
    m_detail->setObjectName(QStringLiteral("galleryDetail"));
    m_detail->setAlignment(Qt::AlignCenter);
    m_detail->setEnabled(false);
    layout->addWidget(label);
    layout->addWidget(m_detail);
    layout->addStretch();
    update();
}

void PlaceholderGallery::showCanvas(bool canvas, bool browser) {
    m_showsCanvas = canvas;
    m_showsBrowser = browser;
    update();
}

void PlaceholderGallery::setViewType(ViewType viewType) {
    m_viewType = viewType;
    update();
}

QString PlaceholderGallery::detailText() const {
    static const char* const types[] = {QT_TR_NOOP("Grid"), QT_TR_NOOP("List"), QT_TR_NOOP("Strip")};
    QStringList parts;
    if (m_showsCanvas)
        parts << tr("Canvas");
    if (m_showsBrowser)
        parts << tr(types[static_cast<int>(m_viewType)]);
    return parts.join(QStringLiteral(" · "));
}

void PlaceholderGallery::update() {
    if (m_detail)
        m_detail->setText(detailText());
}

ViewController* PaneRegistry::make(Pane pane, PaneContext context) const {
    context.registry = this;
    if (const auto it = m_factories.find(pane); it != m_factories.end() && it->second)
        if (ViewController* controller = it->second(context))
            return controller;
    if (pane == Pane::Gallery)
        return new PlaceholderGallery;
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("placeholder:") + paneName(pane));
    auto* layout = new QVBoxLayout(view);
    auto* label = new QLabel(paneName(pane));
    label->setAlignment(Qt::AlignCenter);
    label->setEnabled(false);
    layout->addWidget(label);
    return new ViewController(view);
}

// ---- The window interface and the pane base ----

namespace {
bool alternateLaunch = false;
}

void LibraryWindow::setAlternateLaunch(bool alternate) {
    alternateLaunch = alternate;
}

bool LibraryWindow::isAlternateLaunch() {
    return alternateLaunch;
}

void LibraryWindow::selectFolder(const std::shared_ptr<MOFolder>& folder, const void* sender) {
    const auto document = libraryDocument();
    if (document)
        document->post(document::events::WillSelectFolder{document::uuidOf(folder)}, sender);
    setSelectedFolder(folder);
    if (document)
        document->post(events::DidSelectFolder{folder ? folder->uuid() : QString()}, sender);
}

void LibraryWindow::selectTag(const std::shared_ptr<MOTag>& tag, const void* sender) {
    const auto document = libraryDocument();
    if (document)
        document->post(document::events::WillSelectTag{document::uuidOf(tag)}, sender);
    setSelectedTag(tag);
    if (document)
        document->post(events::DidSelectTag{tag ? tag->uuid() : QString()}, sender);
}

void LibraryWindow::selectSourceFolder(const std::shared_ptr<MOSourceFolder>& folder, const void* sender) {
    const auto document = libraryDocument();
    if (document)
        document->post(document::events::WillSelectSourceFolder{document::uuidOf(folder)}, sender);
    setSelectedSourceFolder(folder);
    if (document)
        document->post(events::DidSelectSourceFolder{folder ? folder->uuid() : QString()}, sender);
}

LibraryWindow* libraryWindowOf(const std::shared_ptr<document::LibraryDocument>& document) {
    return document ? dynamic_cast<LibraryWindow*>(document->mainWindowController().get()) : nullptr;
}

DocumentPane::DocumentPane(QWidget* view, QObject* parent) : ViewController(view, parent) {}

DocumentPane::DocumentPane(const PaneContext& context, QWidget* view, QObject* parent)
    : ViewController(view, parent), m_document(context.document), m_window(context.window),
      m_registry(context.registry), m_preferences(context.preferences) {}

DocumentPane::~DocumentPane() {
    document::NotificationCenter::defaultCenter().removeObserver(this);
}

LibraryWindow* DocumentPane::libraryWindow() const {
    if (m_window)
        return m_window.data();
    return libraryWindowOf(m_document.lock());
}

PaneContext DocumentPane::paneContext() const {
    return PaneContext{m_document.lock(), m_window.data(), m_registry, m_preferences};
}

void DocumentPane::removeObservers() {
    ViewController::removeObservers();
    document::NotificationCenter::defaultCenter().removeObserver(this);
}

} // namespace nl::app
