#pragma once

// The small preview at the bottom of the inspector column. Type 0 follows the focused library
// version (a copy of the render engine's preview JPEG), type 1 the result the user picks in the
// archive search (a download of the result's preview address). Either way the picture comes from
// the cache folder "Previews" in the user's cache location, shared by every pane and library:
//
// - A cache file is named by the SHA-1 of the pane's uuid, so no uuid can name a path outside the
//   folder. A version's copy is reused while the engine's file is not newer than it; a download
//   is reused however old. Each use stamps the file's access time, by which the folder is trimmed
//   to "ImagePreviewCacheSize" files (10 to 1000, else 50; negative: never).
// - A download goes only over https or to a loopback address; only a 2xx answer that reads as an
//   image is kept; a failure stops the progress indicator. Progress is determinate against the
//   announced length, else against 1 MiB until that much has arrived.
// - Over the picture a box outlines the part of the image the canvas shows; while the mouse is
//   over a shown picture a button sends "quickLook" for the cached file (previewItemURL).
//
// Main thread; the download completes on its session's thread and hands the views back to the
// main thread.

#include "app/QuickLook.h"

#include <functional>
#include <memory>
#include <optional>

#include <QImage>
#include <QPointer>
#include <QRect>
#include <QTimer>

class QFrame;
class QProgressBar;
class QToolButton;

namespace nl {
class MOVersion;
class NoSelection;
class URLSession;
class URLSessionTask;
} // namespace nl

namespace nl::document {
class LibraryDocument;
struct Notification;
} // namespace nl::document

namespace nl::app {
class Preferences;
} // namespace nl::app

namespace nl::browser {

class PreviewImageView;

class PreviewViewController : public app::PreviewPane {
    Q_OBJECT
public:
    // The cache's size is read from `preferences` (null: its default).
    PreviewViewController(const std::shared_ptr<document::LibraryDocument>& document, int previewType,
                          const app::Preferences* preferences = nullptr, QObject* parent = nullptr);
    ~PreviewViewController() override;

    int previewType() const override { return m_previewType; }
    QUrl previewItemURL() const override { return m_previewItemURL; }
    bool isPreviewPending() const override { return m_previewItemURL.isEmpty() && !m_url.isEmpty(); }
    // The shown version's name (the cached file is named by a digest); empty for other files.
    QString previewItemTitle() const override;

    // The files the cache keeps for the setting; negative: no trimming.
    static std::int64_t cacheFileLimit(std::int64_t setting);
    // The cache folder (made when missing); empty when it cannot be had.
    QString cacheFolder() const;
    // Tests and tools keep their own folder; empty: the user's cache location.
    void setCacheFolder(const QString& folder) { m_cacheFolder = folder; }
    // "<sha1 of uuid>.jpg".
    static QString cacheFileName(const QString& uuid);
    void cleanCacheFolder();

    // What the pane shows: the source's name and address (null: nothing), then reloadData().
    void setSource(const QString& uuid, const QUrl& url);
    const QString& uuid() const { return m_uuid; }
    const QUrl& url() const { return m_url; }
    Q_INVOKABLE void reloadData();
    // Stops a running download.
    void cancel();
    // Ends the download session for good.
    void reset();
    void removeObservers() override;

    // Where a version's preview file lies (the render engine's, unless replaced).
    using PreviewURLFunction = std::function<QUrl(const std::shared_ptr<MOVersion>& version)>;
    void setPreviewURLFunction(PreviewURLFunction function) { m_previewURL = std::move(function); }

    // The download bar for `written` of `total` bytes (total 0 or less: not announced): the
    // fraction done, measured against 1 MiB while the length is unknown; none: indeterminate
    // (nothing arrived yet of an unknown length, or more than the MiB).
    static std::optional<double> downloadFraction(std::int64_t written, std::int64_t total);

    // The outline of the visible part `visible` (image pixels, origin top-left) of a W × H image
    // drawn fitted and centred in a view of `bounds`; none when the whole image is visible, the
    // image has no size, or the outline would be under 4 points either way.
    static std::optional<QRect> outlineFrame(QRectF visible, QSize image, QSize bounds);
    // The visible part of the canvas (as the canvas last posted it for this pane's version).
    void showVisibleBounds(const std::shared_ptr<MOVersion>& version, const QRectF& visible);

    // ---- Views (named as the tests find them) ----
    PreviewImageView* imageView() const { return m_imageView; }
    QFrame* box() const { return m_box; }
    QToolButton* quickLookButton() const { return m_quickLook; }
    QProgressBar* progressIndicator() const { return m_progress; }
    NoSelection* noSelection() const { return m_noSelection; }
    bool isDownloading() const { return m_downloadTask != nullptr; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void observe();
    void didFocusVersion(const QString& versionUUID);
    void didUpdatePreview(const QString& versionUUID);
    void willPreviewURL(const QString& uuid, const QUrl& url);
    void didChangeVisibleBounds(const QString& versionUUID, const QRectF& bounds);
    bool showCachedFile(const QString& path);
    void startDownload(const QString& cachePath);
    void finishDownload(quint64 generation, const QString& cachePath, bool stored);
    void syncDownloadProgress();
    void stopProgressIndicator();
    void updateQuickLookButton();

    std::weak_ptr<document::LibraryDocument> m_document;
    const app::Preferences* m_preferences = nullptr;
    int m_previewType = 0;
    QString m_uuid;
    QUrl m_url;
    QUrl m_previewItemURL;
    QString m_cacheFolder;
    PreviewURLFunction m_previewURL;
    std::shared_ptr<URLSession> m_session;
    std::shared_ptr<URLSessionTask> m_downloadTask;
    quint64 m_generation = 0;
    QTimer m_progressTimer;
    bool m_hovered = false;

    PreviewImageView* m_imageView = nullptr;
    QFrame* m_box = nullptr;
    QToolButton* m_quickLook = nullptr;
    QProgressBar* m_progress = nullptr;
    NoSelection* m_noSelection = nullptr;
};

// The picture, scaled proportionally to fit and centred.
class PreviewImageView : public QWidget {
    Q_OBJECT
public:
    explicit PreviewImageView(QWidget* parent = nullptr);
    void setImage(const QImage& image);
    const QImage& image() const { return m_image; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage m_image;
};

} // namespace nl::browser
