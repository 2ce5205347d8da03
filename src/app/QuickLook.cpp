#include "app/QuickLook.h"

#include "document/LibraryDocumentWindowController.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/LibraryOwner.h"
#include "platform/Dispatch.h"
#include "widgets/SharedViews.h"
#include "widgets/WindowController.h"

#include <QDesktopServices>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace nl::app {

namespace {

QPointer<QuickLookPanel>& sharedPanel() {
    static QPointer<QuickLookPanel> panel;
    return panel;
}

// The largest image the panel keeps; files are read scaled down to it.
constexpr QSize largestImage(2048, 2048);

PreviewItemSource* sourceOf(QObject* object) {
    return dynamic_cast<PreviewItemSource*>(object);
}

// The document of the sender: its own controller's, or that of the controller of its widget.
std::shared_ptr<LibraryOwner> documentOf(QObject* sender) {
    for (QObject* object = sender; object; object = object->parent()) {
        ViewController* controller = qobject_cast<ViewController*>(object);
        if (!controller)
            if (auto* widget = qobject_cast<QWidget*>(object))
                controller = ViewController::controllerOfView(widget);
        for (; controller; controller = controller->parentViewController())
            if (controller->representedObject())
                return controller->representedObject();
    }
    return nullptr;
}

bool isArchiveSearch(QObject* sender) {
    for (QObject* object = sender; object; object = object->parent()) {
        if (dynamic_cast<ArchiveSearchQuickLookSender*>(object))
            return true;
        if (auto* widget = qobject_cast<QWidget*>(object))
            if (dynamic_cast<ArchiveSearchQuickLookSender*>(ViewController::controllerOfView(widget)))
                return true;
    }
    return false;
}

} // namespace

QuickLookPanel* QuickLookPanel::shared() {
    auto& panel = sharedPanel();
    if (!panel)
        panel = new QuickLookPanel;
    return panel;
}

bool QuickLookPanel::sharedExists() {
    return bool(sharedPanel());
}

QuickLookPanel::QuickLookPanel(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("quickLookPanel"));
    setAttribute(Qt::WA_QuitOnClose, false);
    setWindowTitle(tr("Quick Look"));
    m_image = new QLabel;
    m_image->setObjectName(QStringLiteral("quickLookImage"));
    m_image->setAlignment(Qt::AlignCenter);
    m_image->setMinimumSize(64, 64);
    m_image->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_name = new QLabel;
    m_name->setAlignment(Qt::AlignCenter);
    m_open = new QPushButton(tr("Open With Default Application"));
    m_open->setVisible(false);
    connect(m_open, &QPushButton::clicked, this, [this] { QDesktopServices::openUrl(m_url); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_image, 1);
    layout->addWidget(m_name);
    layout->addWidget(m_open, 0, Qt::AlignHCenter);
    resize(800, 600);
    // The keys that bring the panel up close it again, and so do Escape and Close Window.
    closeOnWindowKeys(this, {QKeySequence(Qt::Key_Space)});
}

QuickLookPanel::~QuickLookPanel() = default;

PreviewItemSource* QuickLookPanel::findSource(QObject* sender) {
    // Along the focus chain: the object, its controller and their parents.
    for (QObject* object = sender; object; object = object->parent()) {
        if (auto* source = sourceOf(object))
            return source;
        if (auto* widget = qobject_cast<QWidget*>(object)) {
            for (ViewController* c = ViewController::controllerOfView(widget); c;
                 c = c->parentViewController())
                if (auto* source = sourceOf(c))
                    return source;
        } else if (auto* controller = qobject_cast<ViewController*>(object)) {
            for (ViewController* c = controller->parentViewController(); c; c = c->parentViewController())
                if (auto* source = sourceOf(c))
                    return source;
        }
    }
    // Then the library's preview pane of the sender's kind.
    const auto document = documentOf(sender);
    if (!document)
        return nullptr;
    auto* window = dynamic_cast<WindowController*>(document->mainWindowController().get());
    if (!window)
        return nullptr;
    const int wanted = isArchiveSearch(sender) ? 1 : 0;
    for (ViewController* root : window->viewControllers()) {
        std::vector<ViewController*> all{root};
        const auto below = root->descendants();
        all.insert(all.end(), below.begin(), below.end());
        for (ViewController* controller : all)
            if (auto* pane = qobject_cast<PreviewPane*>(controller); pane && pane->previewType() == wanted)
                return pane;
    }
    return nullptr;
}

bool QuickLookPanel::quickLook(QObject* sender) {
    PreviewItemSource* source = findSource(sender);
    if (!source)
        return false;
    const QUrl url = source->previewItemURL();
    auto* pane = dynamic_cast<PreviewPane*>(source);
    const bool pending = url.isEmpty() && pane && pane->isPreviewPending();
    if (url.isEmpty() && !pending)
        return false;
    NLFAnalytics::analytics()->track(QStringLiteral("View"), QStringLiteral("Quick Look"));
    if (pending)
        await(pane);
    else
        showURL(url, source->previewItemTitle());
    return true;
}

void QuickLookPanel::await(PreviewPane* pane) {
    stopAwaiting();
    ++m_generation; // an image still being read is not shown any more
    m_loading = false;
    m_url = QUrl();
    m_title = pane->previewItemTitle();
    m_shown = QImage();
    m_open->setVisible(false);
    m_image->setPixmap(QPixmap());
    m_image->setText(tr("Preparing the preview…"));
    m_name->setText(m_title);
    m_awaited = pane;
    m_awaitedChange = connect(pane, &PreviewPane::previewChanged, this, [this] {
        const QUrl url = m_awaited ? m_awaited->previewItemURL() : QUrl();
        if (url.isEmpty())
            return; // not there yet (a download that failed keeps the panel waiting)
        const QString title = m_awaited->previewItemTitle();
        stopAwaiting();
        if (isVisible())
            showURL(url, title);
    });
    showActive(this);
}

void QuickLookPanel::stopAwaiting() {
    QObject::disconnect(m_awaitedChange);
    m_awaited.clear();
}

void QuickLookPanel::showURL(const QUrl& url, const QString& title) {
    stopAwaiting();
    m_url = url;
    m_title = title;
    load();
    showActive(this);
}

QImage QuickLookPanel::readScaledImage(const QString& path, const QSize& box) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    if (!reader.canRead())
        return {};
    QSize size = reader.size();
    if (size.isValid() && (size.width() > box.width() || size.height() > box.height()))
        reader.setScaledSize(size.scaled(box, Qt::KeepAspectRatio));
    return reader.read();
}

void QuickLookPanel::load() {
    const quint64 generation = ++m_generation;
    const QString path = m_url.isLocalFile() ? m_url.toLocalFile() : QString();
    m_name->setText(m_title.isEmpty() ? QFileInfo(path).fileName() : m_title);
    if (path.isEmpty()) {
        showIcon();
        return;
    }
    m_loading = true;
    QPointer<QuickLookPanel> self(this);
    dispatch::Queue::global(dispatch::QoS::UserInitiated)->async([self, generation, path] {
        QImage image = readScaledImage(path, largestImage);
        dispatch::Queue::main()->async([self, generation, image = std::move(image)] {
            if (!self || self->m_generation != generation)
                return; // a newer file was asked for meanwhile
            self->m_loading = false;
            if (image.isNull())
                self->showIcon();
            else
                self->showImage(image);
            emit self->loaded();
        });
    });
}

void QuickLookPanel::showImage(const QImage& image) {
    m_shown = image;
    m_open->setVisible(false);
    const QSize box =
        m_image->size().isValid() && !m_image->size().isEmpty() ? m_image->size() : QSize(800, 560);
    QImage fitted = image;
    if (image.width() > box.width() || image.height() > box.height())
        fitted = image.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    m_image->setPixmap(QPixmap::fromImage(fitted));
}

void QuickLookPanel::showIcon() {
    m_shown = QImage();
    const QFileInfo info(m_url.toLocalFile());
    m_image->setPixmap(QFileIconProvider().icon(info).pixmap(128, 128));
    m_open->setVisible(!m_url.isEmpty());
}

void QuickLookPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!m_shown.isNull())
        showImage(m_shown);
}

void installQuickLookShortcut(QWidget* view) {
    auto* shortcut = new QShortcut(QKeySequence(Qt::Key_Space), view);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    QObject::connect(shortcut, &QShortcut::activated, view, [view] {
        QuickLookPanel::shared()->quickLook(view->focusWidget() ? view->focusWidget() : view);
    });
}

} // namespace nl::app
