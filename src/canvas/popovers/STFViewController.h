#pragma once

// The content of the transfer-function popover: three three-knob sliders (shadows, midtones,
// highlights of red, green and blue; one "L" slider for a gray image or linked channels), the
// three presets, the link box, the inverted display and the image opacity.
//
// It keeps no settings: every control reads from and writes to the transfer-function filter of
// its window's canvas controller (CanvasViewController::stfTextureFilter(), read again each time,
// since each new image brings a new filter that takes over the settings) and the canvas's own
// inverted state and opacity. The controls reload after every canvas reload of the document.
//
// Slider moves change the filter at once but ask the canvas to show it at most once per turn of
// the event loop: a drag that sends many moves before the canvas has redrawn costs one pass over
// the latest settings, never a queue of stale ones.
//
// The middle knob shows the midtones balance m on a compressed scale t in [0, 1]:
// t = (−log10 2 − log10 m) / 4 (clamped), m = 0.5 × 10^(−4t); t = 0 is the neutral 0.5.
//
// Main thread only.

#include "app/Panes.h"

#include <memory>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;

namespace nl {
class NLATriSlider;
class NLCSTFTextureFilter;
class NLFAnalytics;
namespace document {
class LibraryDocument;
}
} // namespace nl

namespace nl::canvas {

class CanvasViewController;

class STFViewController : public app::DocumentPane {
    Q_OBJECT
public:
    explicit STFViewController(const app::PaneContext& context, QObject* parent = nullptr);
    ~STFViewController() override;

    // The midtone scale of the middle knobs (single precision, as the filter keeps it).
    static float compressValue(float m);
    static float decompressValue(float t);

    // The canvas controller of the window this popover belongs to, and its filter; null without.
    CanvasViewController* canvasViewController();
    std::shared_ptr<NLCSTFTextureFilter> stfTextureFilter();

    // Loads every control from the filter and the canvas.
    void initTriSliders();

    // ---- Actions (sender: the control) ----
    // A tri-slider moved: its channel (all of them for gray or linked) takes its values; the
    // presets go off; the canvas shows the result on the next turn of the event loop.
    Q_INVOKABLE void sliderChanged(QVariant sender);
    // A preset button (tag 0 default, 1 boost, 2 none).
    Q_INVOKABLE void autoStretch(QVariant sender);
    Q_INVOKABLE void linkChannels(QVariant sender);

    void removeObservers() override;

    // ---- Views (for tests) ----
    NLATriSlider* rTriSlider() const { return m_sliders[0]; }
    NLATriSlider* gTriSlider() const { return m_sliders[1]; }
    NLATriSlider* bTriSlider() const { return m_sliders[2]; }
    QLabel* rLabel() const { return m_rLabel; }
    QPushButton* autoStretchDefaultButton() const { return m_presets[0]; }
    QPushButton* autoStretchBoostButton() const { return m_presets[1]; }
    QPushButton* autoStretchNoneButton() const { return m_presets[2]; }
    QCheckBox* linkChannelsButton() const { return m_link; }
    QAbstractButton* showInvertedButton() const { return m_inverted; }
    QSlider* imageOpacitySlider() const { return m_opacity; }
    // The slider of a channel is shown (its row is not hidden).
    bool isSliderShown(int channel) const;

signals:
    // The canvas was asked to show the filter's current settings.
    void applied();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildView();
    void scheduleApply();
    void apply();
    std::shared_ptr<NLFAnalytics> analytics();

    std::weak_ptr<document::LibraryDocument> m_document;
    NLATriSlider* m_sliders[3] = {};
    QWidget* m_rows[3] = {};
    QLabel* m_rLabel = nullptr;
    QPushButton* m_presets[3] = {};
    QCheckBox* m_link = nullptr;
    QAbstractButton* m_inverted = nullptr;
    QSlider* m_opacity = nullptr;
    bool m_applyPending = false;
    bool m_loading = false; // controls are being loaded: their signals change nothing
};

} // namespace nl::canvas
