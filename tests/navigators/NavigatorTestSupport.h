/*
 * Opens a test library in a real window and hands tests the library navigator from its sidebar,
 * already built. SetUp registers the panes, opens the document with a window controller, follows
 * the window to its sidebar and navigator, and lets the first appearance build the tree. Tests
 * then add objects through build(), reload the navigator and find rows again with node() and
 * indexOf(). The window, sidebar, navigator and browser pointers are borrowed, so they must not be
 * deleted or used after TearDown.
 */
#pragma once

// A library window with the browser's and the navigators' panes over a real package
// (DocumentFixture), the library navigator as its sidebar, and helpers to read the tree.

#include "../document/DocumentTestSupport.h"
#include "app/LibraryWindowController.h"
#include "browser/BrowserController.h"
#include "browser/Install.h"
#include "model/MOAlbum.h"
#include "model/MOSmartAlbum.h"
#include "model/MOStack.h"
#include "model/MOVersion.h"
#include "navigators/Install.h"
#include "navigators/LibraryNavigatorViewController.h"
#include "navigators/SidebarViewController.h"

#include <QAbstractItemModelTester>

namespace nl::navigators::test {

using document::test::BusRecorder;
using document::test::drain;

class NavigatorFixture : public document::test::DocumentFixture {
public:
    void SetUp() override {
        DocumentFixture::SetUp();
        // The registry is shared by the whole process: it is emptied before the panes are
        // installed, so that none are left from an earlier test, and filled before the document
        // opens its window.
        app::PaneRegistry::shared().clear();
        browser::installPanes();
        installPanes();
        auto o = options();
        o.windowControllerFactory = app::LibraryWindowController::factory();
        // Runs after the factory is set and before the document exists, so an override can replace
        // any option, the factory included.
        adjustOptions(o);
        document = makeDocument(QStringLiteral("Test.nllibrary"), o);
        ASSERT_TRUE(document);
        window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
        ASSERT_TRUE(window);
        sidebar = qobject_cast<SidebarViewController*>(window->sidebarViewController());
        ASSERT_TRUE(sidebar);
        navigator = qobject_cast<LibraryNavigatorViewController*>(
            sidebar->viewControllerWithNavigatorType(app::NavigatorType::Library));
        ASSERT_TRUE(navigator);
        browser = qobject_cast<browser::BrowserController*>(window->browserViewController());
        context = document->managedObjectContext();
        tester = std::make_unique<QAbstractItemModelTester>(
            navigator->model(), QAbstractItemModelTester::FailureReportingMode::Warning);
        // Triggers the first build; objects a test creates later call for reloadData() if their
        // rows are needed at once.
        navigator->viewWillAppear();
        drain();
    }
    void TearDown() override {
        // The tester goes while the model it watches still exists.
        tester.reset();
        DocumentFixture::TearDown();
        app::PaneRegistry::shared().clear();
    }

    // A fixture's own doubles (a real alert presenter for a screenshot).
    virtual void adjustOptions(document::LibraryDocument::Options&) {}

    nl::test::LibraryBuilder build() { return nl::test::LibraryBuilder(context); }
    // The first folder of the subtype, or null when the library has none.
    std::shared_ptr<MOFolder> systemFolder(int subtype) {
        auto found = contextops::fetchObjectsForEntity<MOFolder>(
            context, QStringLiteral("%K == %@"), {QStringLiteral("folderSubtype"), qint64(subtype)});
        return found.empty() ? nullptr : found.front();
    }
    // The rows below the node, one per line, indented by two blanks per level; "+" marks an
    // expanded row.
    QStringList rows(TreeNode* node, int depth = 0) {
        // Children of collapsed rows are listed too. An expanded Orion holding M42 gives "Orion +"
        // and then "  M42".
        QStringList lines;
        for (const auto& child : node->children()) {
            const QModelIndex index = navigator->model()->indexOf(child.get());
            const QString name = index.data().toString();
            lines << QString(depth * 2, u' ') + name +
                         (navigator->outlineView()->isExpanded(index) ? QStringLiteral(" +") : QString());
            lines << rows(child.get(), depth + 1);
        }
        return lines;
    }
    QModelIndex indexOf(TreeNode* node) { return navigator->model()->indexOf(node); }
    // A user's click on the row.
    void click(TreeNode* node) {
        navigator->outlineView()->selectionModel()->setCurrentIndex(
            indexOf(node), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    TreeNode* node(const std::shared_ptr<MOFolder>& folder) { return navigator->findFolder(folder); }

    std::shared_ptr<document::LibraryDocument> document;
    app::LibraryWindowController* window = nullptr;
    SidebarViewController* sidebar = nullptr;
    LibraryNavigatorViewController* navigator = nullptr;
    browser::BrowserController* browser = nullptr;
    graph::ContextPtr context;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

} // namespace nl::navigators::test
