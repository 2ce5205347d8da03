#pragma once

// The channel pane: the channels of the focused version's image (one row "Gray", or "Red",
// "Green" and "Blue"), each with a visibility toggle, the channel's thumbnail and its name.
// Toggling hides or shows that channel in every layer of the image the render engine holds, which
// is then rendered again; at least one channel of the active layer always stays visible (a toggle
// that would hide the last one beeps and changes nothing). Rows cannot be selected.
//
// The pane keeps no state: every reload rebuilds the rows from the render engine's image
// (VersionRenderer::imageIfDone, never waiting). It changes that image only through the
// document's editLiveImage (VersionRenderer::editLiveImage), which asks for a re-render with
// WillUpdateImagesNotification and the property key "layers.channels.visible". It handles the document's notifications only
// while its view is on screen, and reloads when the view comes on screen.
//
// Main thread only.

#include "app/Panes.h"

#include <functional>
#include <memory>
#include <vector>

#include <QImage>

namespace nl {
class MOImage;
class MOVersion;
class NoSelection;
class TableView;
} // namespace nl

namespace nl::canvas {

class PaneTableModel;
class ToggleButtonDelegate;

class ChannelViewController : public app::DocumentPane {
    Q_OBJECT
public:
    enum Column { VisibleColumn, ThumbnailColumn, NameColumn, ColumnCount };

    // `beep` sounds when a toggle is refused (the application's beep when empty).
    explicit ChannelViewController(const app::PaneContext& context, std::function<void()> beep = {},
                                   QObject* parent = nullptr);
    ~ChannelViewController() override;

    // Rebuilds the rows; shows the placeholder without a focused version; with the image ready,
    // enables the table unless the library is locked (else the table keeps its enabled state).
    Q_INVOKABLE void reloadData();
    // The toggle of the row's channel.
    void toggleChannelVisibility(int row);

    TableView* tableView() const { return m_tableView; }
    NoSelection* noSelection() const { return m_noSelection; }
    PaneTableModel* model() const { return m_model; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildView();
    void observe();
    std::shared_ptr<MOVersion> focusedVersion() const;
    std::shared_ptr<MOImage> focusedImage(const std::shared_ptr<MOVersion>& version) const;
    void requestThumbnails(const std::shared_ptr<MOVersion>& version, int rows);

    std::function<void()> m_beep;
    TableView* m_tableView = nullptr;
    NoSelection* m_noSelection = nullptr;
    PaneTableModel* m_model = nullptr;
    ToggleButtonDelegate* m_toggles = nullptr;
    // The thumbnails last delivered, by version UUID and row, shown until new ones arrive.
    QString m_thumbnailVersion;
    std::vector<QImage> m_thumbnails;
};

} // namespace nl::canvas
