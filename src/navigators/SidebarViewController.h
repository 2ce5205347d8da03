#pragma once

// The library window's sidebar: a row of three buttons over the navigators, one shown at a time.
// The buttons and the menu items with the action "showNavigator" carry their navigator type (the
// button's id in its group, the item's data). The window owns the navigator type and the persona
// and calls setNavigatorType() and setPersona(); the user's switch goes through the window's
// setNavigatorType(), which calls back here and then posts DidChangeNavigatorNotification. A
// navigator type whose navigator is not given keeps its button hidden and is never shown.
// Main thread only.

#include "app/Panes.h"
#include "app/WindowModes.h"

#include <array>
#include <memory>

#include <QPointer>

class QButtonGroup;
class QStackedWidget;
class QToolButton;

namespace nl::document {
class LibraryDocument;
}

namespace nl::navigators {

class SidebarViewController : public app::SidebarPane {
    Q_OBJECT
public:
    // The sidebar adopts the navigators (any may be null) as child controllers and as QObject
    // children; the library navigator is shown first.
    SidebarViewController(const app::PaneContext& context, ViewController* library, ViewController* tags,
                          ViewController* sourceFolders);

    void setPersona(Persona persona) override;
    void setNavigatorType(app::NavigatorType navigatorType) override;

    // The navigator of the type; null for one the sidebar was not given.
    ViewController* viewControllerWithNavigatorType(app::NavigatorType type) const;
    ViewController* currentNavigatorViewController() const { return m_current; }
    // Sets the buttons' states and shows the type's navigator (nothing more when it is shown).
    void showNavigatorWithNavigatorType(app::NavigatorType type);
    QToolButton* button(app::NavigatorType type) const;

    // The user's switch: the sender is a button or an action whose data is the navigator type.
    Q_INVOKABLE void showNavigator(const QVariant& sender);
    // "showNavigator" items are checked at the shown navigator and enabled in the library persona.
    bool validateAction(const QByteArray& name, QObject* item) override;

private:
    void switchTo(int type);

    std::weak_ptr<document::LibraryDocument> m_document;
    std::array<QPointer<ViewController>, 3> m_navigators;
    std::array<QToolButton*, 3> m_buttons{};
    QButtonGroup* m_group = nullptr;
    QStackedWidget* m_stack = nullptr;
    QPointer<ViewController> m_current;
};

} // namespace nl::navigators
