#include "inspectors/InspectorsViewController.h"

#include "app/MainSplitViewController.h"
#include "browser/PreviewViewController.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "document/LibraryDocumentWindowController.h"
#include "foundation/analytics/NLFAnalytics.h"
#include "model/MOVersion.h"
#include "widgets/SharedViews.h"
#include "widgets/WindowController.h"

#include <algorithm>
#include <utility>

#include <QAction>
#include <QHBoxLayout>
#include <QMetaMethod>
#include <QSplitter>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace nl::inspectors {

namespace events = nl::document::events;

namespace n = document::notifications;
namespace tags = app::inspector_tags;

namespace {

bool s_animations = true;

struct TagInfo {
    int tag;
    const char* title; // the button's
    const char* name;  // the tool tip's and the placeholder's
};

const std::array<TagInfo, 14> tagInfo{{
    {tags::Overview, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Info"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Overview")},
    {tags::Version, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Ver"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Version")},
    {tags::Adjustments, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Adj"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Adjustments")},
    {tags::Crop, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Crop"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Crop")},
    {tags::WCS, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "WCS"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "WCS")},
    {tags::Measure, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Meas"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Measure")},
    {tags::Stack, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Stack"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Stack")},
    {tags::Folder, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Fold"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Folder")},
    {tags::Preview, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Prev"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Preview")},
    {tags::Magnifier, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Mag"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Magnifier")},
    {tags::Histogram, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Hist"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Histogram")},
    {tags::Channels, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Chan"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Channels")},
    {tags::Layers, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Lay"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Layers")},
    {tags::Attachments, QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Att"),
     QT_TRANSLATE_NOOP("nl::inspectors::InspectorsViewController", "Attachments")},
}};

// The tag a sender names: a number, else an action's data or an object's "tag" property; 0 for none.
int senderTag(const QVariant& sender) {
    if (sender.metaType() == QMetaType::fromType<QObject*>()) {
        auto* object = sender.value<QObject*>();
        if (auto* action = qobject_cast<QAction*>(object); action && action->data().isValid())
            return action->data().toInt();
        const QVariant tag = object ? object->property("tag") : QVariant();
        return tag.isValid() ? tag.toInt() : 0;
    }
    bool ok = false;
    const int tag = sender.toInt(&ok);
    return ok ? tag : 0;
}

// A labelled stand-in for an inspector no library has registered yet.
class PlaceholderInspector : public ViewController {
public:
    explicit PlaceholderInspector(const QString& title) : ViewController(new QWidget) {
        auto* layout = new QVBoxLayout(view());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* placeholder = new NoSelection(view());
        placeholder->setTitle(title);
        layout->addWidget(placeholder);
    }
};

} // namespace

void InspectorsViewController::registerInspector(app::PaneRegistry& registry, int tag,
                                                 InspectorFactory factory) {
    InspectorFactories factories;
    if (const auto* present = registry.service<InspectorFactories>())
        factories = *present;
    factories.byTag[tag] = std::move(factory);
    registry.installService(std::move(factories));
}

void InspectorsViewController::setAnimationsEnabled(bool enabled) {
    s_animations = enabled;
}

InspectorsViewController::InspectorsViewController(const app::PaneContext& context, QObject* parent)
    : InspectorsPane(context, new QWidget, parent) {
    static const app::PaneRegistry none;
    const app::PaneRegistry& registry = context.registry ? *context.registry : none;
    const auto& document = context.document;
    setObjectName(QStringLiteral("InspectorsViewController"));
    setRepresentedObject(document);
    QWidget* root = view();
    root->setObjectName(QStringLiteral("inspectorsView"));
    root->resize(260, 750);
    auto* rootLayout = new QVBoxLayout(root);
    rootLayout->setContentsMargins(0, 0, 0, 0);
    m_tabs = new QStackedWidget(root);
    m_tabs->setObjectName(QStringLiteral("tabView"));
    rootLayout->addWidget(m_tabs);

    // The library's tab: top buttons, top area, bottom buttons, bottom area.
    auto* versionTab = new QWidget;
    versionTab->setObjectName(QStringLiteral("version"));
    auto* column = new QVBoxLayout(versionTab);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* topRow = new QWidget(versionTab);
    topRow->setObjectName(QStringLiteral("topButtons"));
    auto* topRowLayout = new QHBoxLayout(topRow);
    topRowLayout->setContentsMargins(2, 2, 2, 2);
    topRowLayout->setSpacing(0);
    column->addWidget(topRow);
    // The top area over the bottom area (its buttons and panes), divided by a splitter that the
    // user drags; folded, the bottom area is only its row of buttons.
    m_splitter = new QSplitter(Qt::Vertical, versionTab);
    m_splitter->setObjectName(QStringLiteral("bottomSplitter"));
    m_splitter->setChildrenCollapsible(false);
    column->addWidget(m_splitter, 1);
    m_topArea = new QWidget(m_splitter);
    m_topArea->setObjectName(QStringLiteral("topArea"));
    auto* topLayout = new QVBoxLayout(m_topArea);
    topLayout->setContentsMargins(0, 0, 0, 0);
    m_splitter->addWidget(m_topArea);
    auto* bottomSection = new QWidget(m_splitter);
    bottomSection->setObjectName(QStringLiteral("bottomArea"));
    auto* bottomSectionLayout = new QVBoxLayout(bottomSection);
    bottomSectionLayout->setContentsMargins(0, 0, 0, 0);
    bottomSectionLayout->setSpacing(0);
    m_splitter->addWidget(bottomSection);
    m_splitter->setStretchFactor(0, 1);
    m_splitter->setStretchFactor(1, 0);
    auto* bottomRow = m_bottomRow = new QWidget(bottomSection);
    bottomRow->setObjectName(QStringLiteral("bottomButtons"));
    bottomRow->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* bottomRowLayout = new QHBoxLayout(bottomRow);
    bottomRowLayout->setContentsMargins(2, 2, 2, 2);
    bottomRowLayout->setSpacing(0);
    bottomSectionLayout->addWidget(bottomRow);
    m_bottomContainer = new QWidget(bottomSection);
    m_bottomContainer->setObjectName(QStringLiteral("bottomContainerView"));
    m_bottomContainer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* bottomLayout = new QVBoxLayout(m_bottomContainer);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    m_bottomContainer->setMaximumHeight(0); // folded away at the start
    m_bottomContainer->setMinimumHeight(0);
    bottomSectionLayout->addWidget(m_bottomContainer, 1);
    connect(m_splitter, &QSplitter::splitterMoved, this, [this] { rememberDraggedHeight(); });
    m_tabs->addWidget(versionTab);

    for (const TagInfo& info : tagInfo) {
        const bool top = tags::isTop(info.tag);
        QWidget* row = top ? topRow : bottomRow;
        m_buttons[info.tag] = makeButton(info.tag, tr(info.title), row);
        row->layout()->addWidget(m_buttons[info.tag]);
        ViewController* controller = nullptr;
        if (info.tag == tags::Preview)
            controller = new browser::PreviewViewController(document, 0, context.preferences, this);
        else if (info.tag == tags::Magnifier)
            controller = registry.make(app::Pane::Magnifier, context);
        else if (info.tag == tags::Histogram)
            controller = registry.make(app::Pane::Histogram, context);
        else if (info.tag == tags::Channels)
            controller = registry.make(app::Pane::Channels, context);
        else if (info.tag == tags::Layers)
            controller = registry.make(app::Pane::Layers, context);
        else
            controller = makeInspector(info.tag);
        if (!controller->parent())
            controller->setParent(this);
        addChildViewController(controller);
        m_controllers[info.tag] = controller;
        QWidget* paneView = controller->view();
        if (top) {
            topLayout->addWidget(paneView);
            paneView->setVisible(info.tag == m_topTag);
        } else {
            // Every bottom pane lies in a container of its own, shown and hidden with it.
            auto* container = new QWidget(m_bottomContainer);
            container->setObjectName(QStringLiteral("bottomPane%1").arg(info.tag));
            auto* containerLayout = new QVBoxLayout(container);
            containerLayout->setContentsMargins(0, 0, 0, 0);
            containerLayout->addWidget(paneView);
            bottomLayout->addWidget(container);
            m_bottomContainers[info.tag] = container;
            const bool current = info.tag == m_bottomTag;
            container->setVisible(current);
            paneView->setVisible(current);
        }
    }
    topRowLayout->addStretch(1);
    bottomRowLayout->addStretch(1);
    setRowState(tags::Overview, tags::Folder, m_topTag);
    setRowState(tags::Preview, tags::Attachments, 0);

    // The image search's tab: the result's inspector over the result's preview.
    auto* searchTab = new QWidget;
    searchTab->setObjectName(QStringLiteral("imageSearch"));
    auto* searchColumn = new QVBoxLayout(searchTab);
    searchColumn->setContentsMargins(0, 0, 0, 0);
    ViewController* archive = makeInspector(tags::ArchiveImage);
    if (!archive->parent())
        archive->setParent(this);
    addChildViewController(archive);
    m_controllers[tags::ArchiveImage] = archive;
    searchColumn->addWidget(archive->view(), 1);
    m_archivePreview = new browser::PreviewViewController(document, 1, context.preferences, this);
    addChildViewController(m_archivePreview);
    m_archivePreview->view()->setFixedHeight(bottomAreaHeight);
    searchColumn->addWidget(m_archivePreview->view());
    m_tabs->addWidget(searchTab);

    subscribe<document::events::DidSelectFolder>([this](const auto& event) { didSelectFolder(event.uuid); });
    subscribe<document::events::DidFocusVersion>([this](const auto& event) { didFocusVersion(event.uuid); });
}

InspectorsViewController::~InspectorsViewController() = default;

ViewController* InspectorsViewController::makeInspector(int tag) {
    const auto* registry = paneRegistry();
    const auto* factories = registry ? registry->service<InspectorFactories>() : nullptr;
    if (factories)
        if (const auto found = factories->byTag.find(tag); found != factories->byTag.end() && found->second)
            if (ViewController* made = found->second(paneContext()))
                return made;
    if (tag == tags::ArchiveImage)
        return new PlaceholderInspector(tr("No Selection"));
    const auto info = std::ranges::find(tagInfo, tag, &TagInfo::tag);
    return new PlaceholderInspector(info != tagInfo.end() ? tr(info->name) : QString());
}

QToolButton* InspectorsViewController::makeButton(int tag, const QString& title, QWidget* row) {
    auto* button = new QToolButton(row);
    button->setObjectName(QStringLiteral("inspectorButton%1").arg(tag));
    button->setText(title);
    const auto info = std::ranges::find(tagInfo, tag, &TagInfo::tag);
    button->setToolTip(tr(info->name));
    button->setCheckable(true);
    button->setAutoRaise(true);
    // A tab of the bar, not a field: clicks and the View menu choose it, and no focus frame is
    // drawn on a tab that is not the chosen one.
    button->setFocusPolicy(Qt::NoFocus);
    button->setProperty("tag", tag);
    connect(button, &QToolButton::clicked, this,
            [this, button] { showInspector(QVariant::fromValue<QObject*>(button)); });
    return button;
}

QToolButton* InspectorsViewController::buttonWithTag(int tag) const {
    const auto found = m_buttons.find(tag);
    return found != m_buttons.end() ? found->second.data() : nullptr;
}

void InspectorsViewController::setRowState(int first, int last, int lit) {
    for (int tag = first; tag <= last; ++tag)
        if (auto* button = buttonWithTag(tag))
            button->setChecked(tag == lit);
}

ViewController* InspectorsViewController::viewControllerWithTag(int tag) const {
    const auto found = m_controllers.find(tag);
    return found != m_controllers.end() ? found->second.data() : nullptr;
}

void InspectorsViewController::setPersona(Persona persona) {
    m_tabs->setCurrentIndex(persona == Persona::ImageSearch ? 1 : 0);
}

Persona InspectorsViewController::persona() {
    if (m_tabs->currentIndex() == 1)
        return Persona::ImageSearch;
    const auto* window = libraryWindow();
    return window ? window->persona() : Persona::Library;
}

quint64 InspectorsViewController::inspectorType() const {
    return app::inspectorBit(m_topTag) | app::inspectorBit(m_bottomTag);
}

void InspectorsViewController::showInspector(QVariant sender) {
    const int tag = senderTag(sender);
    if (!tags::isTop(tag) && !tags::isBottom(tag))
        return; // no such inspector: nothing to switch or to record
    if (const auto document = libraryDocument(); document && document->analytics())
        document->analytics()->track(QStringLiteral("View"), QStringLiteral("Toggle Inspector Type"), tag);
    if (tags::isBottom(tag))
        showBottomInspectorWithTag(tag);
    else
        showTopInspectorWithTag(tag);
}

bool InspectorsViewController::validateAction(const QByteArray& name, QObject* item) {
    if (name != "showInspector")
        return InspectorsPane::validateAction(name, item);
    if (auto* action = qobject_cast<QAction*>(item)) {
        const ViewController* controller =
            viewControllerWithTag(senderTag(QVariant::fromValue<QObject*>(action)));
        action->setCheckable(true);
        action->setChecked(controller && (controller == currentTopInspectorViewController() ||
                                          controller == currentBottomInspectorViewController()));
    }
    return persona() != Persona::ImageSearch;
}

void InspectorsViewController::showInspector() {
    for (ViewController* parent = parentViewController(); parent; parent = parent->parentViewController())
        if (auto* split = qobject_cast<app::MainSplitViewController*>(parent)) {
            split->showInspectors();
            return;
        }
}

void InspectorsViewController::reload(ViewController* controller) {
    if (controller && controller->metaObject()->indexOfMethod("reloadData()") >= 0)
        QMetaObject::invokeMethod(controller, "reloadData");
}

void InspectorsViewController::showTopInspectorWithTag(int tag) {
    ViewController* target = viewControllerWithTag(tag);
    if (!target || !tags::isTop(tag))
        return;
    // An edit in the column ends before its inspector goes; the keyboard stays where it is
    // elsewhere in the window (the name editor of a new album, which selecting it brings here).
    if (QWidget* window = view()->window();
        window && window->focusWidget() && view()->isAncestorOf(window->focusWidget()))
        window->focusWidget()->clearFocus();
    showInspector();
    setRowState(tags::Overview, tags::Folder, tag);
    if (tag == m_topTag)
        return;
    if (persona() == Persona::ImageSearch)
        return; // the library's tab is not on screen: only the buttons move
    reload(target);
    if (ViewController* current = currentTopInspectorViewController())
        current->view()->hide();
    m_topTag = tag;
    target->view()->show();
    if (const auto document = libraryDocument())
        document->post(events::DidChangeInspector{}, this);
}

void InspectorsViewController::setBottomPaneShown(int tag, bool shown) {
    if (ViewController* pane = viewControllerWithTag(tag))
        pane->view()->setVisible(shown);
    if (const auto found = m_bottomContainers.find(tag); found != m_bottomContainers.end() && found->second)
        found->second->setVisible(shown);
}

void InspectorsViewController::setBottomAreaHeight(int h) {
    h = std::max(h, 0);
    m_bottomContainer->setMaximumHeight(h);
    const QList<int> sizes = m_splitter->sizes();
    if (sizes.size() != 2)
        return;
    const int total = sizes[0] + sizes[1];
    const int bottom = m_bottomRow->sizeHint().height() + h;
    // Before the first layout the splitter has no room yet: the sizes are taken as proportions.
    if (total > 0)
        m_splitter->setSizes({std::max(total - bottom, 0), std::min(bottom, total)});
    else
        m_splitter->setSizes({std::max(m_splitter->height() - bottom, 1), bottom});
}

void InspectorsViewController::rememberDraggedHeight() {
    if (!m_bottomShown || m_animation)
        return;
    const QList<int> sizes = m_splitter->sizes();
    if (sizes.size() != 2)
        return;
    const int h = sizes[1] - m_bottomRow->sizeHint().height();
    if (h >= minimumBottomAreaHeight)
        m_bottomHeight = h;
}

void InspectorsViewController::animateBottomArea(bool unfold, std::function<void()> completion) {
    if (m_animation) {
        m_animation->stop();
        delete m_animation;
    }
    const int start = std::min(m_bottomContainer->height(), m_bottomContainer->maximumHeight());
    const int end = unfold ? m_bottomHeight : 0;
    // Once unfolded the area has no upper bound of its own: the splitter decides its height.
    const auto finish = [this, unfold, end, completion = std::move(completion)] {
        setBottomAreaHeight(end);
        if (unfold)
            m_bottomContainer->setMaximumHeight(QWIDGETSIZE_MAX);
        if (completion)
            completion();
    };
    if (!s_animations) {
        finish();
        return;
    }
    m_animation = new QVariantAnimation(this);
    m_animation->setDuration(200);
    m_animation->setStartValue(start);
    m_animation->setEndValue(end);
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setBottomAreaHeight(value.toInt()); });
    connect(m_animation, &QVariantAnimation::finished, this, [this, finish] {
        if (m_animation)
            m_animation->deleteLater();
        m_animation = nullptr;
        finish();
    });
    m_animation->start();
}

void InspectorsViewController::showBottomInspectorWithTag(int tag) {
    ViewController* target = viewControllerWithTag(tag);
    if (!target || !tags::isBottom(tag))
        return;
    showInspector();
    setRowState(tags::Preview, tags::Attachments, tag);
    if (!m_bottomShown) {
        // Unfold, and only then load and show the pane chosen last.
        setBottomPaneShown(m_bottomTag, false);
        m_bottomShown = true;
        m_unfoldingTag = tag;
        animateBottomArea(true, [this] {
            const int chosen = std::exchange(m_unfoldingTag, 0);
            ViewController* pane = viewControllerWithTag(chosen);
            if (!pane || !m_bottomShown)
                return;
            reload(pane);
            setBottomPaneShown(chosen, true);
            m_bottomTag = chosen;
        });
        return;
    }
    if (m_unfoldingTag != 0) {
        // Still unfolding, nothing shown yet: another pane becomes the one shown at the end; the
        // lit button again folds the area back.
        if (tag != m_unfoldingTag) {
            m_unfoldingTag = tag;
            return;
        }
        m_unfoldingTag = 0;
        m_bottomShown = false;
        animateBottomArea(false, {});
        setRowState(tags::Preview, tags::Attachments, 0);
        return;
    }
    if (tag == m_bottomTag) {
        // The lit button again: fold the area away; the pane stays the chosen one.
        setBottomPaneShown(tag, false);
        m_bottomShown = false;
        animateBottomArea(false, {});
        setRowState(tags::Preview, tags::Attachments, 0);
        return;
    }
    reload(target);
    setBottomPaneShown(m_bottomTag, false);
    setBottomPaneShown(tag, true);
    m_bottomTag = tag;
}

void InspectorsViewController::didSelectFolder(const QString& folderUUID) {
    const auto document = libraryDocument();
    if (!document)
        return;
    if (document::lookUpFolder(document, folderUUID) && document->selectedVersions().empty())
        showTopInspectorWithTag(tags::Folder);
}

void InspectorsViewController::didFocusVersion(const QString& versionUUID) {
    if (m_topTag != tags::Folder && m_topTag != tags::Stack)
        return;
    const auto version = document::lookUpVersion(libraryDocument(), versionUUID);
    if (version && version->isStackMasterVersion()) {
        if (m_topTag == tags::Folder)
            showTopInspectorWithTag(tags::Stack);
        return;
    }
    showTopInspectorWithTag(tags::Overview);
}

void InspectorsViewController::removeObservers() {
    InspectorsPane::removeObservers();
    if (auto* preview = qobject_cast<browser::PreviewViewController*>(viewControllerWithTag(tags::Preview)))
        preview->reset();
}

} // namespace nl::inspectors
