#pragma once

// Quick Look: one shared, non-modal preview window for the whole application. It shows one file:
// an image (read off the main thread through QImageReader, scaled to fit the window) or, for
// other files, the file's icon and name with "Open With Default Application".
//
// The command quickLook(sender) finds what to show: the first object along the focus chain from
// the sender (the widget, its view controller, then their parents) that is a PreviewItemSource;
// otherwise the sender's library is found (its view controller's document) and the first
// PreviewPane among the descendants of that library's main window whose previewType() matches the
// sender (1 for the archive search, 0 otherwise). A source without a URL changes nothing, unless
// it is a preview pane whose file is on its way (a version not rendered yet): the panel then opens
// with the item's name and shows the file when the pane has it. While the window is visible each
// command reloads it with the new file.
//
// Main thread only.

#include "widgets/ViewController.h"

#include <memory>

#include <QImage>
#include <QPointer>
#include <QUrl>
#include <QWidget>

class QLabel;
class QPushButton;

namespace nl::app {

// Anything that can name the file Quick Look should show (an attachment table, a preview pane).
class PreviewItemSource {
public:
    virtual ~PreviewItemSource() = default;
    // The file to show; empty when there is none.
    virtual QUrl previewItemURL() const = 0;
    // What the panel calls it (a version's name); empty: the file's name.
    virtual QString previewItemTitle() const { return {}; }
};

// The browser's preview pane: 0 follows library versions, 1 archive-search results.
class PreviewPane : public ViewController, public PreviewItemSource {
    Q_OBJECT
public:
    using ViewController::ViewController;
    virtual int previewType() const = 0;
    // Whether the pane follows an item whose file is on its way (a version not rendered yet, a
    // result still downloading): previewChanged comes when it is there.
    virtual bool isPreviewPending() const { return false; }

signals:
    // The shown picture changed (loaded, or a download ended either way).
    void previewChanged();
};

// Marks a controller as the archive-search pane: its Quick Look uses the preview pane of type 1.
class ArchiveSearchQuickLookSender {
public:
    virtual ~ArchiveSearchQuickLookSender() = default;
};

class QuickLookPanel : public QWidget {
    Q_OBJECT
public:
    // The application's panel (made on first use).
    static QuickLookPanel* shared();
    // Whether the shared panel has been made.
    static bool sharedExists();

    explicit QuickLookPanel(QWidget* parent = nullptr);
    ~QuickLookPanel() override;

    // The command: finds the source from the sender and shows its file. True when a file is shown.
    bool quickLook(QObject* sender);
    // The source the command would take for the sender; null when none.
    static PreviewItemSource* findSource(QObject* sender);

    // Shows the file (reloads while visible, otherwise opens the window), captioned with the
    // title or, without one, the file's name. Esc, Space and Close Window close the panel.
    void showURL(const QUrl& url, const QString& title = {});
    const QUrl& previewItemURL() const { return m_url; }
    // True while an image is being read.
    bool isLoading() const { return m_loading; }
    // True while the panel waits for a preview pane's file.
    bool isAwaitingPreview() const { return bool(m_awaited); }
    QLabel* imageLabel() const { return m_image; }
    QLabel* nameLabel() const { return m_name; }
    QPushButton* openButton() const { return m_open; }
    // The shown image, scaled to fit (null for files that are not images).
    const QImage& image() const { return m_shown; }

    // Reads an image scaled to fit `box` (never larger than the file); a null image when the
    // file is not an image the readers know.
    static QImage readScaledImage(const QString& path, const QSize& box);

signals:
    void loaded();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void load();
    void showImage(const QImage& image);
    void showIcon();
    // Opens the panel on the pane's item and shows its file once the pane has it.
    void await(PreviewPane* pane);
    void stopAwaiting();

    QUrl m_url;
    QString m_title;
    QImage m_shown;
    quint64 m_generation = 0;
    bool m_loading = false;
    QPointer<PreviewPane> m_awaited;
    QMetaObject::Connection m_awaitedChange;
    QLabel* m_image = nullptr;
    QLabel* m_name = nullptr;
    QPushButton* m_open = nullptr;
};

// The space bar on the view sends quickLook(view) to the shared panel.
void installQuickLookShortcut(QWidget* view);

} // namespace nl::app
