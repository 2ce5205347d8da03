// The view-controller tree: walks, routing of actions by name, undoable actions and the
// restorable state, on plain trees with a library-document double.

#include "../model/support/TestLibraryDocument.h"
#include "platform/UndoManager.h"
#include "widgets/ViewController.h"
#include "widgets/WindowController.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace nl {
namespace {

// A controller that records which of its actions ran.
class Responder : public ViewController {
    Q_OBJECT
public:
    explicit Responder(QString tag, QWidget* view = nullptr) : ViewController(view), tag(std::move(tag)) {}
    Q_INVOKABLE void newAlbum(QVariant) { log->push_back(tag + QStringLiteral(".newAlbum")); }
    QString tag;
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
};

class Plain : public ViewController {
    Q_OBJECT
public:
    using ViewController::ViewController;
};

class Stateful : public ViewController {
    Q_OBJECT
public:
    using ViewController::ViewController;
    int width = 0;
    QStringList* order = nullptr;

protected:
    void encodeOwnState(QVariantMap& coder) const override {
        coder[restorationKey()] = QVariantMap{{QStringLiteral("width"), width}};
        if (order)
            order->push_back(objectName());
    }
    void restoreOwnState(const QVariantMap& coder) override {
        width = coder.value(restorationKey()).toMap().value(QStringLiteral("width")).toInt();
    }
};

class StatefulChild : public Stateful {
    Q_OBJECT
public:
    using Stateful::Stateful;
};

TEST(ViewControllerTree, WalksLookupsAndRemoval) {
    Plain root, a, b, a1, a2;
    root.addChildViewController(&a);
    root.addChildViewController(&b);
    a.addChildViewController(&a1);
    a.addChildViewController(&a2);

    EXPECT_EQ(root.descendants(), (std::vector<ViewController*>{&a, &a1, &a2, &b}));
    EXPECT_TRUE(a1.descendants().empty());
    EXPECT_EQ(a2.rootController(), &root);
    EXPECT_EQ(root.rootController(), &root);
    EXPECT_EQ(root.indexOfViewController(&b), 1);
    EXPECT_EQ(root.indexOfViewController(&a1), -1) << "not a direct child";

    // Adding a child elsewhere detaches it from its former parent.
    b.addChildViewController(&a2);
    EXPECT_EQ(a.childViewControllers(), std::vector<ViewController*>{&a1});
    EXPECT_EQ(a2.parentViewController(), &b);

    root.removeAllChildViewControllers();
    EXPECT_TRUE(root.childViewControllers().empty());
    EXPECT_TRUE(a.childViewControllers().empty()) << "the subtree is emptied from the bottom";
    EXPECT_TRUE(b.childViewControllers().empty());
    EXPECT_EQ(a.parentViewController(), nullptr);
}

TEST(ViewControllerTree, ViewLookupAndDocument) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* leftView = new QWidget;
    auto* deep = new QLineEdit(leftView);
    auto* rightView = new QWidget;
    layout->addWidget(leftView);
    layout->addWidget(rightView);
    auto* loose = new QWidget(&window);
    Plain root(&window), left(leftView), right(rightView);
    root.addChildViewController(&left);
    root.addChildViewController(&right);

    EXPECT_EQ(root.viewControllerWithDescendant(deep), &left);
    EXPECT_EQ(root.viewControllerWithDescendant(rightView), &right);
    EXPECT_EQ(root.viewControllerWithDescendant(loose), nullptr);
    EXPECT_EQ(ViewController::controllerForWidget(deep), &left);

    // Without a document nothing is found; the document is the root's represented object.
    EXPECT_EQ(right.document(), nullptr);
    EXPECT_EQ(right.windowController(), nullptr);
    EXPECT_EQ(right.undoManager(), nullptr);
    QTemporaryDir dir;
    auto doc = test::TestLibraryDocument::make(dir.path());
    ASSERT_TRUE(doc);
    root.setRepresentedObject(doc);
    EXPECT_EQ(right.document(), doc);
    EXPECT_EQ(right.undoManager(), doc->context()->undoManager());

    // The window controller of the view's window.
    WindowController controller;
    controller.setWindow(&window);
    EXPECT_EQ(right.windowController(), &controller);
}

TEST(ActionRouting, ChainThenTreeDepthFirst) {
    // root ─ a ─ a1 (responds)      the window's registered roots: root, other
    //      └ b (responds)
    // other (responds)
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* editor = new QLineEdit;
    layout->addWidget(editor);
    Plain root, a;
    Responder a1(QStringLiteral("a1")), b(QStringLiteral("b")), other(QStringLiteral("other"), editor);
    root.addChildViewController(&a);
    a.addChildViewController(&a1);
    root.addChildViewController(&b);
    WindowController controller;
    controller.setWindow(&window);
    controller.addViewController(&root);

    // Two levels below a registered root, met before its later sibling.
    EXPECT_EQ(controller.targetForAction("newAlbum"), &a1);
    EXPECT_EQ(controller.targetForAction("noSuchAction"), nullptr);
    EXPECT_FALSE(controller.sendAction("noSuchAction", {}));

    // The focused widget's controller comes first, even when it is not registered.
    window.show();
    QApplication::setActiveWindow(&window);
    editor->setFocus();
    QApplication::processEvents();
    if (QApplication::focusWidget() == editor) {
        EXPECT_EQ(controller.targetForAction("newAlbum"), &other);
    }
    editor->clearFocus();
    window.hide();

    // A menu validates along the same road when it is about to show.
    QMenu menu;
    QAction* newAlbum = controller.makeAction(QStringLiteral("New Album"), "newAlbum", &menu);
    QAction* missing = controller.makeAction(QStringLiteral("Nothing"), "noSuchAction", &menu);
    menu.addAction(newAlbum);
    menu.addAction(missing);
    controller.attachMenu(&menu);
    emit menu.aboutToShow();
    EXPECT_TRUE(newAlbum->isEnabled());
    EXPECT_FALSE(missing->isEnabled());
    newAlbum->trigger();
    EXPECT_EQ(*a1.log, QStringList{QStringLiteral("a1.newAlbum")});

    // Once a1 leaves the tree, b answers; with the tree emptied, nobody.
    a.removeChildViewController(&a1);
    EXPECT_EQ(controller.targetForAction("newAlbum"), &b);
    controller.removeAllViewControllers();
    EXPECT_TRUE(controller.viewControllers().empty());
    EXPECT_EQ(controller.targetForAction("newAlbum"), nullptr);
    emit menu.aboutToShow();
    EXPECT_FALSE(newAlbum->isEnabled());
    controller.removeAllViewControllers(); // an empty list: nothing happens
}

// A controller that answers an action through a handler (as a unit of commands would) and
// validates it itself.
class HandlerOwner : public ViewController {
    Q_OBJECT
public:
    bool validateAction(const QByteArray& name, QObject* item) override {
        validated << name;
        return enabled && ViewController::validateAction(name, item);
    }
    QList<QByteArray> validated;
    bool enabled = true;
};

TEST(ActionRouting, HandlersAreFoundValidatedAndUndoneAtTheirController) {
    QTemporaryDir dir;
    auto doc = test::TestLibraryDocument::make(dir.path());
    ASSERT_TRUE(doc);
    const auto manager = doc->context()->undoManager();
    manager->removeAllActions();
    HandlerOwner owner;
    owner.setRepresentedObject(doc);
    Responder later(QStringLiteral("later"));
    WindowController controller;
    controller.addViewController(&owner);
    controller.addViewController(&later);
    QStringList ran;
    int value = 0;
    owner.addActionHandler("newAlbum", [&](const QVariant& sender) {
        ran << sender.toString();
        owner.undoableAction("newAlbum", sender, QStringLiteral("New Album"), 0, {}, [&] {
            ++value;
            return true;
        });
    });

    // The chain stops at the handler's controller, which validates the item.
    EXPECT_TRUE(respondsToAction(&owner, "newAlbum"));
    EXPECT_FALSE(respondsToAction(&owner, "noSuchAction"));
    EXPECT_EQ(controller.targetForAction("newAlbum"), &owner);
    QAction item;
    owner.enabled = false;
    EXPECT_FALSE(controller.validate("newAlbum", &item));
    EXPECT_EQ(owner.validated, QList<QByteArray>{"newAlbum"});
    owner.enabled = true;
    EXPECT_TRUE(controller.validate("newAlbum", &item));

    // Sent, it runs the handler; undo and redo run it again with the same sender (the change
    // itself only on the first run).
    manager->beginUndoGrouping();
    EXPECT_TRUE(controller.sendAction("newAlbum", QStringLiteral("first")));
    manager->endUndoGrouping();
    EXPECT_EQ(ran, QStringList{QStringLiteral("first")});
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(manager->canUndo());
    manager->undo();
    manager->redo();
    EXPECT_EQ(ran, (QStringList{QStringLiteral("first"), QStringLiteral("first"), QStringLiteral("first")}));
    EXPECT_EQ(value, 1);
    EXPECT_TRUE(later.log->isEmpty());
    manager->removeAllActions();

    // A method of the controller's own comes before a handler of the same name; an empty handler
    // removes the name, and the chain goes on to the next controller.
    later.addActionHandler("newAlbum", [&](const QVariant&) { ran << QStringLiteral("handler"); });
    EXPECT_TRUE(performAction(&later, "newAlbum", {}));
    EXPECT_EQ(*later.log, QStringList{QStringLiteral("later.newAlbum")});
    owner.addActionHandler("newAlbum", {});
    EXPECT_EQ(owner.actionHandler("newAlbum"), nullptr);
    EXPECT_EQ(controller.targetForAction("newAlbum"), &later);
    EXPECT_FALSE(performAction(&owner, "newAlbum", {}));
    EXPECT_EQ(ran.size(), 3);
}

// A controller whose action changes a value through the undoable pattern; the value's change
// registers its own inverse, as a change of the object graph does.
class Toggler : public ViewController {
    Q_OBJECT
public:
    Q_INVOKABLE void toggle(QVariant sender) {
        undoableAction("toggle", sender, QStringLiteral("Toggle"), flags, [this] { ++reloads; },
                       [this] {
                           ++changes;
                           if (!changeSucceeds)
                               return false;
                           setValue(value + 1);
                           return true;
                       });
    }
    void setValue(int v) {
        const int old = value;
        value = v;
        undoManager()->registerUndo([this, old] { setValue(old); });
    }
    std::uint64_t flags = 0;
    bool changeSucceeds = true;
    int value = 0;
    int reloads = 0;
    int changes = 0;
};

TEST(UndoableAction, ReloadFlags) {
    struct Case {
        std::uint64_t flags;
        int firstRun, undoNow, undoLater, redoNow, redoLater;
    };
    const Case cases[] = {
        {0, 1, 1, 0, 1, 0},  // the common case: reload at once every time
        {1, 1, 0, 1, 1, 0},  // undo reloads on the next turn
        {3, 1, 0, 1, 0, 1},  // undo and redo reload on the next turn
        {12, 1, 0, 0, 0, 0}, // undo and redo do not reload
        {16, 0, 1, 0, 1, 0}, // the first run does not reload
    };
    QTemporaryDir dir;
    auto doc = test::TestLibraryDocument::make(dir.path());
    ASSERT_TRUE(doc);
    const auto manager = doc->context()->undoManager();
    ASSERT_TRUE(manager);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        manager->removeAllActions();
        Toggler toggler;
        toggler.setRepresentedObject(doc);
        toggler.flags = c.flags;

        manager->beginUndoGrouping();
        toggler.toggle({});
        manager->endUndoGrouping();
        EXPECT_EQ(toggler.value, 1);
        EXPECT_EQ(toggler.reloads, c.firstRun);
        EXPECT_EQ(manager->undoActionName(), QStringLiteral("Toggle"));

        manager->undo();
        EXPECT_EQ(toggler.value, 0);
        EXPECT_EQ(toggler.reloads, c.firstRun + c.undoNow);
        QApplication::processEvents();
        EXPECT_EQ(toggler.reloads, c.firstRun + c.undoNow + c.undoLater);
        EXPECT_TRUE(manager->canRedo());
        EXPECT_EQ(manager->redoActionName(), QStringLiteral("Toggle"));

        const int before = toggler.reloads;
        manager->redo();
        EXPECT_EQ(toggler.value, 1);
        EXPECT_EQ(toggler.reloads, before + c.redoNow);
        QApplication::processEvents();
        EXPECT_EQ(toggler.reloads, before + c.redoNow + c.redoLater);
        EXPECT_TRUE(manager->canUndo()) << "undo stays possible after a redo";
        EXPECT_EQ(toggler.changes, 1) << "undo and redo never run the change again";
        manager->undo();
        EXPECT_EQ(toggler.value, 0);
    }
    manager->removeAllActions();
}

TEST(UndoableAction, UnchangedOrWithoutDocument) {
    QTemporaryDir dir;
    auto doc = test::TestLibraryDocument::make(dir.path());
    ASSERT_TRUE(doc);
    const auto manager = doc->context()->undoManager();
    manager->setGroupsByEvent(false);
    Toggler toggler;
    toggler.setRepresentedObject(doc);
    toggler.changeSucceeds = false;
    toggler.toggle({});
    EXPECT_EQ(toggler.changes, 1);
    EXPECT_EQ(toggler.reloads, 0);
    EXPECT_FALSE(manager->canUndo());
    EXPECT_TRUE(manager->undoActionName().isEmpty());

    // Without a document: a first run that registers nothing.
    class Local : public ViewController {
    public:
        int reloads = 0;
        bool ran = false;
    } local;
    local.undoableAction("x", {}, QStringLiteral("X"), 0, [&] { ++local.reloads; }, [&] { return local.ran = true; });
    EXPECT_TRUE(local.ran);
    EXPECT_EQ(local.reloads, 1);
}

TEST(RestorableState, TreeWritesUnderClassNamesChildrenFirst) {
    QStringList order;
    Stateful root;
    root.setObjectName(QStringLiteral("root"));
    StatefulChild child;
    child.setObjectName(QStringLiteral("child"));
    root.addChildViewController(&child);
    root.order = child.order = &order;
    root.width = 240;
    child.width = 310;
    WindowController controller;
    controller.addViewController(&root);

    QVariantMap coder;
    controller.encodeRestorableState(coder);
    EXPECT_EQ(order, (QStringList{QStringLiteral("child"), QStringLiteral("root")}));
    EXPECT_EQ(coder.size(), 2);
    EXPECT_TRUE(coder.contains(root.restorationKey()));
    EXPECT_TRUE(coder.contains(child.restorationKey()));

    Stateful root2;
    StatefulChild child2;
    root2.addChildViewController(&child2);
    WindowController controller2;
    controller2.addViewController(&root2);
    controller2.restoreState(coder);
    EXPECT_EQ(root2.width, 240);
    EXPECT_EQ(child2.width, 310);
}

} // namespace
} // namespace nl

#include "ViewControllerTests.moc"
