#pragma once

// The content of the overlay popover: what the canvas draws over the image. The master switch of
// the WCS overlay, the scale bar, orientation, grid, trimming to the image and the defect mask;
// three tabs ("solarsystem", "star", "deepsky", standing for the groups of overlay object types)
// with check boxes for the catalog kinds (each box's property "overlayBits" holds one or more
// kind bits), a symbols box, a labels box and a magnitude-limit slider (in tenths) each; and a
// caution sign while the shown version has no plate solution.
//
// It keeps no settings: every control reads from and writes to the canvas controller of its
// window, and each change marks the window's saved state dirty. Every button carries the name of
// its action in the property "nlAction"; updateView() walks the buttons: with the overlay switched
// off all are disabled but the switch, the defect and trim boxes. The controls follow focus
// changes and version updates of their own document and reload whenever they come on screen.
//
// Main thread only.

#include "app/Panes.h"

#include <cstdint>
#include <memory>

class QAbstractButton;
class QLabel;
class QSlider;
class QTabWidget;

namespace nl {
class NLFAnalytics;
namespace document {
class LibraryDocument;
}
} // namespace nl

namespace nl::canvas {

class CanvasViewController;

class OverlayViewController : public app::DocumentPane {
    Q_OBJECT
public:
    explicit OverlayViewController(const app::PaneContext& context, QObject* parent = nullptr);
    ~OverlayViewController() override;

    // The group mask of a tab page by its identifier (its object name; 0 for any other).
    static std::uint64_t tabOverlayObjectTypes(const QWidget* page);
    std::uint64_t selectedTabOverlayObjectTypes() const;
    // A magnitude rounded to tenths, halves away from zero.
    static double roundedMagnitude(double magnitude);

    CanvasViewController* canvasViewController();
    // Loads every control from the canvas controller.
    void updateView();

    // ---- Actions (sender: the control; setMagnitudeLimit also takes a number) ----
    Q_INVOKABLE void toggleSwitch(QVariant sender);
    Q_INVOKABLE void toggleScale(QVariant sender);
    Q_INVOKABLE void toggleOrientation(QVariant sender);
    Q_INVOKABLE void toggleGrid(QVariant sender);
    Q_INVOKABLE void toggleTrim(QVariant sender);
    Q_INVOKABLE void toggleDefects(QVariant sender);
    Q_INVOKABLE void toggleOverlayObjectType(QVariant sender);
    Q_INVOKABLE void toggleSymbol(QVariant sender);
    Q_INVOKABLE void toggleLabel(QVariant sender);
    Q_INVOKABLE void setMagnitudeLimit(QVariant sender);

    void removeObservers() override;

    // ---- Views (for tests) ----
    QAbstractButton* overlaySwitch() const { return m_switch; }
    QAbstractButton* cautionButton() const { return m_caution; }
    QTabWidget* tabView() const { return m_tabs; }
    // The buttons with an action, in the view's order (of a tab page when one is given).
    QList<QAbstractButton*> buttons(const QByteArray& action, const QWidget* page = nullptr) const;
    // The kind box whose bits are exactly `bits`; null when none.
    QAbstractButton* kindButton(std::uint64_t bits) const;
    QSlider* magnitudeLimitSlider(int tab) const { return m_sliders[tab]; }
    QLabel* magnitudeLimitTextField(int tab) const { return m_fields[tab]; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildView();
    QAbstractButton* addButton(QAbstractButton* button, const char* action);
    // The tab page that holds the widget; null when it is on none.
    QWidget* pageOf(const QWidget* widget) const;
    void invalidateRestorableState();
    void track(const QString& action, std::int64_t value);
    std::shared_ptr<NLFAnalytics> analytics();

    std::weak_ptr<document::LibraryDocument> m_document;
    QAbstractButton* m_switch = nullptr;
    QAbstractButton* m_caution = nullptr;
    QTabWidget* m_tabs = nullptr;
    QSlider* m_sliders[3] = {};
    QLabel* m_fields[3] = {};
    bool m_loading = false; // controls are being loaded: their signals change nothing
};

} // namespace nl::canvas
