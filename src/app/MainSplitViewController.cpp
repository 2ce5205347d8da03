#include "app/MainSplitViewController.h"

#include "platform/Dispatch.h"

#include <algorithm>
#include <cmath>

#include <QPointer>
#include <QSplitter>

namespace nl::app {
namespace {

constexpr int SidebarIndex = 0;
constexpr int CenterIndex = 1;
constexpr int InspectorsIndex = 2;
const QString SidebarKey = QStringLiteral("sidebarSplitViewItem");
const QString InspectorsKey = QStringLiteral("inspectorsSplitViewItem");
const QString SizeKey = QStringLiteral("size");
const QString CollapsedKey = QStringLiteral("isCollapsed");

} // namespace

MainSplitViewController::MainSplitViewController(ViewController* sidebar, ViewController* center,
                                                 ViewController* inspectors)
    : ViewController(new QSplitter(Qt::Horizontal)) {
    setObjectName(QStringLiteral("MainSplitViewController"));
    auto* split = splitter();
    split->setObjectName(QStringLiteral("mainSplitter"));
    split->setChildrenCollapsible(true);
    for (auto* child : {sidebar, center, inspectors}) {
        addChildViewController(child);
        split->addWidget(child->view());
    }
    split->setCollapsible(SidebarIndex, false); // the persona collapses it, not the user
    split->setCollapsible(CenterIndex, false);
    split->setStretchFactor(CenterIndex, 1);
    split->setSizes({220, 760, 260});
    m_lastSizes = split->sizes();
    connect(split, &QSplitter::splitterMoved, this, [this] {
        const auto sizes = splitter()->sizes();
        for (int i : {SidebarIndex, InspectorsIndex})
            if (sizes[i] > 0)
                m_lastSizes[i] = sizes[i];
    });
    initDefaultState();
}

QSplitter* MainSplitViewController::splitter() const {
    return static_cast<QSplitter*>(view());
}

int MainSplitViewController::paneWidth(int index) const {
    QWidget* pane = splitter()->widget(index);
    return pane ? splitter()->sizes().value(index, 0) : 0;
}

bool MainSplitViewController::isSidebarCollapsed() const {
    return splitter()->widget(SidebarIndex)->isHidden();
}
bool MainSplitViewController::isInspectorsCollapsed() const {
    return splitter()->widget(InspectorsIndex)->isHidden();
}

void MainSplitViewController::setSidebarCollapsed(bool collapsed) {
    QWidget* pane = splitter()->widget(SidebarIndex);
    if (collapsed && !pane->isHidden())
        m_lastSizes[SidebarIndex] = std::max(paneWidth(SidebarIndex), m_lastSizes[SidebarIndex]);
    pane->setHidden(collapsed);
}

void MainSplitViewController::setInspectorsCollapsed(bool collapsed) {
    QWidget* pane = splitter()->widget(InspectorsIndex);
    if (collapsed && !pane->isHidden() && paneWidth(InspectorsIndex) > 0)
        m_lastSizes[InspectorsIndex] = paneWidth(InspectorsIndex);
    pane->setHidden(collapsed);
}

void MainSplitViewController::toggleInspectors(QVariant) {
    setInspectorsCollapsed(!isInspectorsCollapsed());
}

bool MainSplitViewController::validateAction(const QByteArray& name, QObject* item) {
    if (name == "toggleInspectors")
        if (auto* action = qobject_cast<QAction*>(item);
            action && !action->property("nlToolbarButton").toBool())
            action->setText(isInspectorsCollapsed() ? tr("Show Inspectors") : tr("Hide Inspectors"));
    return true;
}

void MainSplitViewController::initDefaultState() {
    m_state = {{SidebarKey, QVariantMap{{SizeKey, paneWidth(SidebarIndex)}}},
               {InspectorsKey, QVariantMap{{SizeKey, paneWidth(InspectorsIndex)}, {CollapsedKey, false}}}};
}

void MainSplitViewController::placeDivider(int index, int position) {
    QList<int> sizes = splitter()->sizes();
    int total = 0;
    for (int s : sizes)
        total += s;
    if (total <= 0)
        total = splitter()->width();
    if (index == 0) {
        const int delta = position - sizes[SidebarIndex];
        sizes[SidebarIndex] = position;
        sizes[CenterIndex] = std::max(0, sizes[CenterIndex] - delta);
    } else {
        const int inspectors = std::max(0, total - position);
        const int delta = inspectors - sizes[InspectorsIndex];
        sizes[InspectorsIndex] = inspectors;
        sizes[CenterIndex] = std::max(0, sizes[CenterIndex] - delta);
    }
    splitter()->setSizes(sizes);
    for (int i : {SidebarIndex, InspectorsIndex})
        if (sizes[i] > 0)
            m_lastSizes[i] = sizes[i];
}

void MainSplitViewController::encodeOwnState(QVariantMap& coder) const {
    if (m_state.isEmpty())
        const_cast<MainSplitViewController*>(this)->initDefaultState();
    if (!isSidebarCollapsed())
        m_state[SidebarKey] = QVariantMap{{SizeKey, paneWidth(SidebarIndex)}};
    QVariantMap inspectors = m_state.value(InspectorsKey).toMap();
    inspectors[CollapsedKey] = isInspectorsCollapsed();
    if (!isInspectorsCollapsed())
        inspectors[SizeKey] = paneWidth(InspectorsIndex);
    m_state[InspectorsKey] = inspectors;
    coder[restorationKey()] = m_state;
}

void MainSplitViewController::restoreOwnState(const QVariantMap& coder) {
    const QVariantMap state = coder.value(restorationKey()).toMap();
    if (state.isEmpty() || !state.contains(InspectorsKey))
        initDefaultState();
    else
        m_state = state;
    const QVariantMap inspectors = m_state.value(InspectorsKey).toMap();
    const double inspectorsSize = inspectors.value(SizeKey).toDouble();
    if (inspectorsSize > 0) {
        dispatch::Queue::main()->async([self = QPointer<MainSplitViewController>(this), inspectorsSize] {
            if (self) {
                int total = 0;
                for (int s : self->splitter()->sizes())
                    total += s;
                self->placeDivider(1, total - int(std::lround(inspectorsSize)));
            }
        });
    }
    setInspectorsCollapsed(inspectors.value(CollapsedKey).toBool());
    const double sidebarSize = m_state.value(SidebarKey).toMap().value(SizeKey).toDouble();
    const bool sidebarCollapsed = isSidebarCollapsed();
    if (sidebarSize > 0)
        placeDivider(0, int(std::lround(sidebarSize)));
    setSidebarCollapsed(sidebarCollapsed);
}

} // namespace nl::app
