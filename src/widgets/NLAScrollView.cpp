/*
 * Hosts one CGImageView as the scroll area's widget and changes its zoom in two ways: Alt with the
 * wheel sets a manual zoom, and a resize recomputes the zoom for as long as the view says it
 * tracks the scroll view's size.
 */
#include "widgets/NLAScrollView.h"

#include "widgets/CGImageView.h"

#include <algorithm>

#include <QWheelEvent>

namespace nl {

NLAScrollView::NLAScrollView(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(false);
    setAlignment(Qt::AlignCenter); // a smaller document stays centred
    setBackgroundRole(QPalette::Window);
}

void NLAScrollView::setImageView(CGImageView* view) {
    // The scroll area takes ownership of the view and deletes the widget it replaces.
    setWidget(view);
    if (view) {
        view->setTracksScrollViewSize(true);
        view->setAutoZoomToFit();
    }
}

CGImageView* NLAScrollView::imageView() const {
    return qobject_cast<CGImageView*>(widget());
}

void NLAScrollView::wheelEvent(QWheelEvent* event) {
    CGImageView* view = imageView();
    if (!(event->modifiers() & Qt::AltModifier) || !view) {
        QScrollArea::wheelEvent(event);
        return;
    }
    // One notch (120 eighths of a degree) counts as one unit. Some platforms turn Alt+wheel
    // horizontal, so take whichever axis moved.
    const QPoint angle = event->angleDelta();
    const double delta = (angle.y() != 0 ? angle.y() : angle.x()) / 120.0;
    // Half a notch (60) adds 0.5. At a limit the clamp gives back the current zoom, so nothing is
    // set or signalled below.
    const double zoom = std::clamp(view->zoom() + delta, CGImageView::minimumZoom, CGImageView::maximumZoom);
    event->accept();
    if (zoom != view->zoom()) {
        view->setManualZoom(zoom);
        emit zoomEditor();
    }
}

void NLAScrollView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    if (CGImageView* view = imageView(); view && view->tracksScrollViewSize()) {
        view->updateZoom();
    }
}

} // namespace nl
