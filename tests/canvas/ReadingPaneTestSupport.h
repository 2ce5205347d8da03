#pragma once

// The panes that only read the focused image (histogram, magnifier), made through the window's
// registry over the canvas fixture, each shown in a top-level widget of its own (the panes follow
// notifications only while shown).

#include "CanvasViewControllerTestSupport.h"

#include <memory>

#include <QWidget>

namespace nl::canvas::test {

class ReadingPaneFixture : public CanvasFixture {
public:
    void TearDown() override {
        for (auto& pane : panes) {
            pane->removeObservers();
            QWidget* shown = pane->view();
            pane.reset();
            delete shown;
        }
        panes.clear();
        CanvasFixture::TearDown();
    }
    // The pane of `which`, its view `width` × `height` points and shown.
    template <typename Controller>
    Controller* makePane(app::Pane which, int width, int height) {
        ViewController* made = app::PaneRegistry::shared().make(which, document);
        auto* pane = qobject_cast<Controller*>(made);
        if (!pane) {
            delete made;
            return nullptr;
        }
        panes.emplace_back(pane);
        pane->view()->resize(width, height);
        pane->view()->show();
        drain();
        return pane;
    }

    std::vector<std::unique_ptr<ViewController>> panes;
};

} // namespace nl::canvas::test
