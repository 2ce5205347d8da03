#pragma once

// The layer pane: the layers of the focused version's image (lock toggle, visibility toggle,
// thumbnail, name) and, below the list, the blend mode and opacity of the selected layer.
// Selecting a row makes that layer the image's active layer, which the canvas, the other panes
// and the measuring tools then work on. Every edit changes the image the render engine holds
// through the document's editLiveImage (VersionRenderer::editLiveImage, which also brings the
// version's render options up to date), which asks for the re-render with
// WillUpdateImagesNotification and one property key:
// "layers.active", "layers.locked", "layers.visible", "layers.name", "layers.blendMode" or
// "layers.opacity". Nothing is registered for undo.
//
// The pane keeps no state of its own: every reload rebuilds the rows from the render engine's
// image (imageIfDone, never waiting); the table's selected row is the edited layer and survives
// reloads while the row exists. The pane never selects a row itself: with no row selected the
// blend mode and opacity are disabled and empty, and no editor reads a layer. Blend mode 16 has no
// menu item (the menu shows none and is disabled) and an opacity of -1 means no value (an empty,
// disabled field); typed and stepped opacities are kept within 0 to 1.
//
// It handles the document's notifications only while its view is on screen, and reloads when the
// view comes on screen; a re-render that a selection here asked for ("layers.active") does not
// reload the table. The lock and visibility toggles record an analytics event (category "View")
// with the state before the toggle, on the client handed in.
//
// Main thread only.

#include "app/Panes.h"

#include <cstdint>
#include <functional>
#include <memory>

#include <QImage>

class QComboBox;
class QDoubleSpinBox;

namespace nl {
class MOImage;
class MOLayer;
class MOVersion;
class NLFAnalytics;
class NoSelection;
class TableView;
} // namespace nl

namespace nl::canvas {

class PaneTableModel;
class ToggleButtonDelegate;

class LayerViewController : public app::DocumentPane {
    Q_OBJECT
public:
    enum Column { LockColumn, VisibleColumn, ThumbnailColumn, NameColumn, ColumnCount };
    // The blend mode without a menu item, and the opacity that means "no value".
    static constexpr std::int16_t NoBlendMode = 16;
    static constexpr double NoOpacity = -1;

    // Events go to `analytics` (none recorded when null).
    LayerViewController(const app::PaneContext& context, std::shared_ptr<NLFAnalytics> analytics,
                        QObject* parent = nullptr);
    ~LayerViewController() override;

    // Rebuilds the rows (when asked) and sets the property controls from the selected layer.
    Q_INVOKABLE void reloadData(bool reloadTable = true);

    // ---- Edits ----
    void toggleLayerLock(int row);
    void toggleLayerVisibility(int row);
    // The name typed into the row's name field; an empty one puts the previous name back.
    void editLayerName(int row, const QString& text);
    // The blend mode (a menu item's tag) of the selected layer.
    void blendMode(int tag);
    // The opacity of the selected layer, clamped to 0 … 1 (a value that is not a number is ignored).
    void editLayerOpacity(double value);

    // "blendMode" only while the selected layer can be edited; nothing while the placeholder shows.
    bool validateAction(const QByteArray& name, QObject* item) override;

    TableView* tableView() const { return m_tableView; }
    NoSelection* noSelection() const { return m_noSelection; }
    PaneTableModel* model() const { return m_model; }
    QComboBox* blendModeMenu() const { return m_blendMode; }
    QDoubleSpinBox* opacityField() const { return m_opacity; }
    // The selected row, or -1.
    int selectedRow() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildView();
    void observe();
    void selectionDidChange();
    std::shared_ptr<MOVersion> focusedVersion() const;
    std::shared_ptr<MOImage> focusedImage(const std::shared_ptr<MOVersion>& version) const;
    static std::shared_ptr<MOLayer> layerAt(const std::shared_ptr<MOImage>& image, int row);
    // The library is not locked and the version is editable and not a stack version.
    bool versionOpen(const std::shared_ptr<MOVersion>& version) const;
    void rebuildRows(const std::shared_ptr<MOVersion>& version, const std::shared_ptr<MOImage>& image);
    void showBlendMode(int mode);
    void showOpacity(double opacity);
    // Runs the edit on the focused version's live image (the document posts the property key);
    // post asks for the re-render alone.
    void editAndPost(const std::shared_ptr<MOVersion>& version, int row,
                     std::function<void(MOLayer& layer)> change, const QString& key);
    void post(const std::shared_ptr<MOVersion>& version, const QString& key);
    void requestThumbnail(const std::shared_ptr<MOVersion>& version);

    std::shared_ptr<NLFAnalytics> m_analytics;
    TableView* m_tableView = nullptr;
    NoSelection* m_noSelection = nullptr;
    PaneTableModel* m_model = nullptr;
    ToggleButtonDelegate* m_toggles = nullptr;
    QWidget* m_properties = nullptr;
    QComboBox* m_blendMode = nullptr;
    QDoubleSpinBox* m_opacity = nullptr;
    bool m_settingControls = false;    // the controls are being set from the layer
    bool m_restoringSelection = false; // a reload puts the selected row back
    QString m_thumbnailVersion;
    QImage m_thumbnail;
};

} // namespace nl::canvas
