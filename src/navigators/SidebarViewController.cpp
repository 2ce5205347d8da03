#include "SidebarViewController.h"

#include "foundation/analytics/NLFAnalytics.h"
#include "navigators/NavigatorViewController.h"

#include <QAbstractButton>
#include <QAction>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace nl::navigators {

namespace {

std::optional<app::NavigatorType> navigatorTypeFromInt(long long value) {
    if (value < 0 || value > static_cast<long long>(app::NavigatorType::SourceFolders))
        return std::nullopt;
    return static_cast<app::NavigatorType>(value);
}

} // namespace

SidebarViewController::SidebarViewController(const app::PaneContext& context, ViewController* library,
                                             ViewController* tags, ViewController* sourceFolders)
    : SidebarPane(context), m_document(context.document), m_navigators{library, tags, sourceFolders} {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("sidebar"));
    view->resize(200, 750);
    auto* layout = new QVBoxLayout(view);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* row = new QWidget(view);
    row->setObjectName(QStringLiteral("navigatorButtons"));
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(4, 2, 4, 2);
    rowLayout->addStretch();
    m_group = new QButtonGroup(this);
    m_group->setExclusive(true);
    const std::array<QString, 3> titles{tr("Library"), tr("Tags"), tr("Source Folders")};
    for (int type = 0; type < 3; ++type) {
        auto* button = new QToolButton(row);
        button->setText(titles[type]);
        button->setToolTip(titles[type]);
        button->setCheckable(true);
        button->setAutoRaise(true);
        // A tab of the bar, not a field: clicks and the View menu choose it, and no focus frame is
        // drawn on a tab that is not the chosen one.
        button->setFocusPolicy(Qt::NoFocus);
        m_group->addButton(button, type);
        rowLayout->addWidget(button);
        m_buttons[type] = button;
        // The library button is never hidden; the others show while the persona allows (the
        // window starts in the library persona).
        button->setVisible(type == 0 || m_navigators[type]);
    }
    rowLayout->addStretch();
    connect(m_group, &QButtonGroup::idClicked, this, [this](int type) { switchTo(type); });
    layout->addWidget(row);

    m_stack = new QStackedWidget(view);
    layout->addWidget(m_stack, 1);
    for (const auto& navigator : m_navigators) {
        if (!navigator)
            continue;
        navigator->setParent(this);
        addChildViewController(navigator);
        if (navigator->view())
            m_stack->addWidget(navigator->view());
    }
    setView(view);
    m_current = m_navigators[0];
    showNavigatorWithNavigatorType(app::NavigatorType::Library);
}

ViewController* SidebarViewController::viewControllerWithNavigatorType(app::NavigatorType type) const {
    const int index = static_cast<int>(type);
    return index >= 0 && index < 3 ? m_navigators[index].data() : nullptr;
}

QToolButton* SidebarViewController::button(app::NavigatorType type) const {
    const int index = static_cast<int>(type);
    return index >= 0 && index < 3 ? m_buttons[index] : nullptr;
}

void SidebarViewController::setPersona(Persona persona) {
    if (persona == Persona::ImageSearch) {
        if (auto* window = libraryWindow())
            window->setNavigatorType(app::NavigatorType::Library);
        else
            showNavigatorWithNavigatorType(app::NavigatorType::Library);
        m_buttons[1]->setVisible(false);
        m_buttons[2]->setVisible(false);
    } else if (persona == Persona::Library) {
        m_buttons[1]->setVisible(m_navigators[1] != nullptr);
        m_buttons[2]->setVisible(m_navigators[2] != nullptr);
    }
}

void SidebarViewController::setNavigatorType(app::NavigatorType navigatorType) {
    showNavigatorWithNavigatorType(navigatorType);
}

void SidebarViewController::showNavigatorWithNavigatorType(app::NavigatorType type) {
    ViewController* target = viewControllerWithNavigatorType(type);
    for (int i = 0; i < 3; ++i)
        m_buttons[i]->setChecked(i == static_cast<int>(type));
    if (!target || target == m_current)
        return;
    if (target->view())
        m_stack->setCurrentWidget(target->view());
    const bool switched = m_current != nullptr;
    m_current = target;
    // Back on a navigator with a highlighted row, the browser shows what that row says (not what
    // the navigator left behind showed), and choosing the row again is not needed. Without one
    // the browser keeps what it shows (its thumbnails can be dragged onto the rows).
    if (auto* navigator = qobject_cast<NavigatorViewController*>(target);
        navigator && switched && navigator->outlineView()->selectionModel()->hasSelection())
        navigator->publishSelection();
}

void SidebarViewController::switchTo(int tag) {
    const auto type = navigatorTypeFromInt(tag);
    if (!type)
        return;
    auto* window = libraryWindow();
    if (window && window->analyticsClient())
        window->analyticsClient()->track(QStringLiteral("View"), QStringLiteral("Toggle Navigator Type"),
                                         std::int64_t(tag));
    if (window)
        window->setNavigatorType(*type);
    else
        showNavigatorWithNavigatorType(*type);
}

void SidebarViewController::showNavigator(const QVariant& sender) {
    auto* object = sender.value<QObject*>();
    if (auto* button = qobject_cast<QAbstractButton*>(object)) {
        const int id = m_group->id(button);
        if (id >= 0)
            switchTo(id);
    } else if (auto* action = qobject_cast<QAction*>(object)) {
        if (action->data().isValid())
            switchTo(action->data().toInt());
    } else if (sender.canConvert<int>()) {
        switchTo(sender.toInt());
    }
}

bool SidebarViewController::validateAction(const QByteArray& name, QObject* item) {
    if (name != "showNavigator")
        return ViewController::validateAction(name, item);
    auto* action = qobject_cast<QAction*>(item);
    const auto type =
        action && action->data().isValid() ? navigatorTypeFromInt(action->data().toInt()) : std::nullopt;
    if (action) {
        action->setCheckable(true);
        action->setChecked(type && viewControllerWithNavigatorType(*type) == m_current);
    }
    auto* window = libraryWindow();
    const bool libraryPersona = !window || window->persona() == Persona::Library;
    return libraryPersona && type && viewControllerWithNavigatorType(*type);
}

} // namespace nl::navigators
