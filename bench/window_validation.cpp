// One validation pass over every menu and toolbar item of a library window whose tree holds about
// 100 view controllers, against a loop that only reads the same state (each item's routed name
// and enabled flag). Offscreen, without a library (the window's own state answers).

#include "BenchmarkMain.h"
#include "app/LibraryWindowController.h"
#include "app/LibraryWindowMenus.h"

#include <QApplication>
#include <QMenuBar>
#include <QToolBar>

namespace {

using namespace nl;

class Leaf : public ViewController {};

struct Window {
    Window() : controller(nullptr, app::PaneRegistry::shared()) {
        // 10 roots of 9 children each, registered before the window's own roots, so that every
        // action the window controller does not answer walks all of them first.
        for (int i = 0; i < 10; ++i) {
            auto root = std::make_unique<Leaf>();
            for (int j = 0; j < 9; ++j) {
                auto child = std::make_unique<Leaf>();
                root->addChildViewController(child.get());
                controllers.push_back(std::move(child));
            }
            controller.insertViewController(root.get(), i);
            controllers.push_back(std::move(root));
        }
        for (QAction* menu : controller.mainWindow()->menuBar()->actions())
            items += menu->menu()->actions();
        items += controller.menus()->toolbar()->actions();
    }
    app::LibraryWindowController controller;
    std::vector<std::unique_ptr<Leaf>> controllers;
    QList<QAction*> items;
};

void BM_ValidationPass(benchmark::State& state) {
    Window window;
    for (auto _ : state) {
        window.controller.validateActions(window.items);
        window.controller.validateToolbar();
    }
    state.counters["items"] = double(window.items.size());
    state.counters["controllers"] = double(window.controllers.size());
}
BENCHMARK(BM_ValidationPass)->Unit(benchmark::kMicrosecond);

void BM_ReadStateOnly(benchmark::State& state) {
    Window window;
    for (auto _ : state) {
        int enabled = 0;
        for (QAction* item : window.items)
            enabled += !item->property(WindowController::ActionNameProperty).toByteArray().isEmpty() &&
                       item->isEnabled();
        enabled += int(window.controller.persona()) + int(window.controller.viewType());
        benchmark::DoNotOptimize(enabled);
    }
}
BENCHMARK(BM_ReadStateOnly)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
