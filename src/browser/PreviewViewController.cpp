/*
 * Shows a preview picture for a version or a URL by way of a disk cache with one file per UUID.
 * Document events lead to setSource, which keeps UUID and URL in step and calls reloadData; that
 * shows the cached file, copies a local source into the cache or starts a download. Pictures reach
 * the view through showCachedFile, which also sets the item URL the Quick Look button depends on.
 * Starting or cancelling a download raises m_generation, so a completion that arrives late is
 * recognised and dropped. A box over the picture marks the part the canvas shows, and waits for
 * the next bounds event after a reload or resize.
 */
#include "browser/PreviewViewController.h"

#include "app/Preferences.h"
#include "document/DocumentNotifications.h"
#include "document/LibraryDocument.h"
#include "foundation/network/URLSession.h"
#include "foundation/system/FileOperations.h"
#include "model/MOVersion.h"
#include "platform/DeveloperLog.h"
#include "platform/Dispatch.h"
#include "platform/Progress.h"
#include "render/engine/RenderEngine.h"
#include "render/previews/RenderPreviews.h"
#include "widgets/SharedViews.h"

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QImageReader>
#include <QPainter>
#include <QProgressBar>
#include <QStackedLayout>
#include <QStandardPaths>
#include <QStyle>
#include <QToolButton>

namespace nl::browser {

namespace {

using namespace std::chrono_literals;
namespace n = document::notifications;

// Assumed full size for the progress bar while a download's length is unknown; from this many
// bytes on, the bar turns indeterminate.
constexpr std::int64_t UnknownLengthRange = 1 << 20; // 1 MiB

// Marks the file as just used: the cache is trimmed by access time, which mounts with relatime
// rarely update on a read.
void stampAccess(const QString& path) {
    QFile file(path);
    // ReadWrite does not truncate, and setFileTime needs an open file. When the open fails, the
    // old access time simply stays.
    if (file.open(QIODevice::ReadWrite))
        file.setFileTime(QDateTime::currentDateTime(), QFileDevice::FileAccessTime);
}

QImage readImage(const QString& path) {
    QImageReader reader(path);
    // Applies the orientation stored in the file's metadata. An unreadable file gives a null
    // image, which showCachedFile takes as failure.
    reader.setAutoTransform(true);
    return reader.read();
}

} // namespace

// ---- Image view ----

PreviewImageView::PreviewImageView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("previewImageView"));
    setMinimumSize(64, 48);
}

void PreviewImageView::setImage(const QImage& image) {
    m_image = image;
    update();
}

void PreviewImageView::paintEvent(QPaintEvent*) {
    if (m_image.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // A 3000x2000 image in a 300x300 view is fitted to 300x200 and drawn from y = 50. outlineFrame
    // repeats this fit, so the two must change together or the box drifts off the picture.
    const QSize fitted = m_image.size().scaled(size(), Qt::KeepAspectRatio);
    const QRect target(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted);
    painter.drawImage(target, m_image);
}

// ---- Pane ----

PreviewViewController::PreviewViewController(const std::shared_ptr<document::LibraryDocument>& document,
                                             int previewType, const app::Preferences* preferences,
                                             QObject* parent)
    : PreviewPane(new QWidget, parent), m_document(document), m_preferences(preferences),
      m_previewType(previewType) {
    setObjectName(previewType == 0 ? QStringLiteral("versionPreview") : QStringLiteral("voPreview"));
    // The document is captured weakly, so this function does not keep it alive. A document that is
    // gone or has no engine gives an empty URL, which setSource turns into the no-selection state.
    m_previewURL = [weak = m_document](const std::shared_ptr<MOVersion>& version) -> QUrl {
        const auto document = weak.lock();
        const auto engine = document ? render::RenderPictures::engineOf(*document) : nullptr;
        return engine ? render::RenderPictures::imagePreviewURL(*engine, version) : QUrl();
    };

    QWidget* root = view();
    root->setObjectName(QStringLiteral("previewView"));
    root->setMinimumHeight(120);
    auto* stack = new QStackedLayout(root);
    // StackAll leaves both widgets laid out over each other, so which one is seen is decided by
    // the explicit show() and hide() calls, not by the layout's current index.
    stack->setStackingMode(QStackedLayout::StackAll);
    m_imageView = new PreviewImageView;
    m_noSelection = new NoSelection;
    m_noSelection->setObjectName(QStringLiteral("noSelection"));
    stack->addWidget(m_imageView);
    stack->addWidget(m_noSelection);

    // As a child of the image view, the box uses that view's coordinates, which is what
    // outlineFrame returns, and disappears along with it.
    m_box = new QFrame(m_imageView);
    m_box->setObjectName(QStringLiteral("visibleBox"));
    m_box->setFrameShape(QFrame::Box);
    m_box->setLineWidth(1);
    m_box->setStyleSheet(QStringLiteral("QFrame#visibleBox { border: 1px solid rgb(255, 210, 0); }"));
    // The box lies over the picture and the Quick Look button; mouse events must pass through it
    // to what is below.
    m_box->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_box->hide();

    m_quickLook = new QToolButton(m_imageView);
    m_quickLook->setObjectName(QStringLiteral("quickLookButton"));
    m_quickLook->setIcon(QApplication::style()->standardIcon(QStyle::SP_FileDialogContentsView));
    m_quickLook->setToolTip(tr("Quick Look"));
    m_quickLook->setAccessibleName(tr("Quick Look"));
    m_quickLook->setAutoRaise(true);
    m_quickLook->move(4, 4);
    m_quickLook->hide();
    connect(m_quickLook, &QToolButton::clicked, this,
            [this] { app::QuickLookPanel::shared()->quickLook(m_quickLook); });

    m_progress = new QProgressBar(m_imageView);
    m_progress->setObjectName(QStringLiteral("progressIndicator"));
    m_progress->setTextVisible(false);
    m_progress->setFixedSize(120, 8);
    m_progress->hide();
    m_progressTimer.setInterval(100ms);
    connect(&m_progressTimer, &QTimer::timeout, this, &PreviewViewController::syncDownloadProgress);

    // The root's events tell whether the mouse is over the pane; the image view's tell when a
    // resize makes the box's position stale.
    root->installEventFilter(this);
    m_imageView->installEventFilter(this);
    m_session = URLSession::make(QStringLiteral("Image preview (network)"));
    observe();
    m_imageView->hide();
    m_noSelection->show();
}

PreviewViewController::~PreviewViewController() {
    // Observers go first, so that no document event can start another load while the running one
    // is being cancelled and the session shut down.
    document::NotificationCenter::defaultCenter().removeObserver(this);
    cancel();
    reset();
}

std::int64_t PreviewViewController::cacheFileLimit(std::int64_t setting) {
    // A negative setting means no limit and becomes -1, and 10 to 1000 is taken as it is. Anything
    // else gets the default: 5 and 2000 both do.
    if (setting < 0)
        return -1;
    const auto fallback =
        std::int64_t(app::preferenceInfo(app::Preference::ImagePreviewCacheSize).defaultValue);
    return setting >= 10 && setting <= 1000 ? setting : fallback;
}

QString PreviewViewController::cacheFolder() const {
    QString folder = m_cacheFolder;
    // A folder set in m_cacheFolder takes precedence over the system's cache location. Callers
    // must be ready for an empty result, which means that no folder could be found or created.
    if (folder.isEmpty()) {
        const QString caches = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        if (caches.isEmpty()) {
            devlog::error(QStringLiteral("Image preview cache folder error 2: no cache location"));
            return {};
        }
        folder = QDir(caches).filePath(QStringLiteral("Previews"));
    }
    if (!QDir().mkpath(folder)) {
        devlog::error(QStringLiteral("Image preview cache folder error 1: cannot create '%1'").arg(folder));
        return {};
    }
    return folder;
}

QString PreviewViewController::cacheFileName(const QString& uuid) {
    // The name depends on the UUID alone, so a version has one cache file and a newer preview
    // replaces the older one instead of adding to the folder.
    return hash::sha1String(uuid.toUtf8()) + QStringLiteral(".jpg");
}

void PreviewViewController::cleanCacheFolder() {
    const std::int64_t limit = cacheFileLimit(
        app::preferenceValue(m_preferences, app::Preference::ImagePreviewCacheSize).toLongLong());
    const QString folder = cacheFolder();
    // A negative limit switches trimming off.
    if (limit < 0 || folder.isEmpty())
        return;
    foundation::manageFolder(QUrl::fromLocalFile(folder), limit, -1);
}

// ---- Following the document ----

void PreviewViewController::observe() {
    namespace events = document::events;
    // All four subscriptions are made with this object as the observer, so a single
    // removeObserver(this) ends them.
    document::subscribe<events::DidFocusVersion>(
        this, m_document, [this](const events::DidFocusVersion& event) { didFocusVersion(event.uuid); });
    document::subscribe<events::WillPreviewURL>(
        this, m_document,
        [this](const events::WillPreviewURL& event) { willPreviewURL(event.uuid, event.url); });
    document::subscribe<events::DidUpdatePreview>(
        this, m_document, [this](const events::DidUpdatePreview& event) { didUpdatePreview(event.uuid); });
    document::subscribe<events::DidCanvasViewImageVisibleBoundsChange>(
        this, m_document, [this](const events::DidCanvasViewImageVisibleBoundsChange& event) {
            didChangeVisibleBounds(event.versionUUID, event.rect);
        });
}

void PreviewViewController::removeObservers() {
    // The destructor goes through these steps again, so each of them has to tolerate being run
    // twice.
    document::NotificationCenter::defaultCenter().removeObserver(this);
    cancel();
    reset();
    PreviewPane::removeObservers();
}

void PreviewViewController::didFocusVersion(const QString& versionUUID) {
    const auto document = m_document.lock();
    // Type 0 follows the focused version and type 1 follows WillPreviewURL; each handler ignores
    // the other type's events. A UUID that finds no version clears the pane.
    if (m_previewType != 0 || !document)
        return;
    if (const auto version = document::lookUpVersion(document, versionUUID))
        setSource(version->uuid(), m_previewURL(version));
    else
        setSource({}, {});
}

void PreviewViewController::didUpdatePreview(const QString& versionUUID) {
    const auto document = m_document.lock();
    // An empty URL means nothing is shown, so there is nothing to refresh. Otherwise the source is
    // set again even if the URL is the same, because reloadData compares file dates and picks up
    // the new picture.
    if (m_previewType != 0 || !document || m_url.isEmpty())
        return;
    // The file may lie elsewhere now (a locked library keeps its new pictures outside its package).
    if (const auto version = document::lookUpVersion(document, versionUUID);
        version && version->uuid() == m_uuid)
        setSource(m_uuid, m_previewURL(version));
}

void PreviewViewController::willPreviewURL(const QString& uuid, const QUrl& url) {
    if (m_previewType != 1 || m_document.expired())
        return;
    setSource(uuid, url);
}

void PreviewViewController::didChangeVisibleBounds(const QString& versionUUID, const QRectF& bounds) {
    const auto document = m_document.lock();
    if (!document || !view() || !view()->window())
        return;
    showVisibleBounds(document::lookUpVersion(document, versionUUID), bounds);
}

// ---- Showing ----

QString PreviewViewController::previewItemTitle() const {
    const auto document = m_document.lock();
    if (m_previewType != 0 || !document || m_uuid.isEmpty())
        return {};
    const auto version = MOVersion::versionWithUUID(m_uuid, document->managedObjectContext());
    return version ? version->name() : QString();
}

void PreviewViewController::setSource(const QString& uuid, const QUrl& url) {
    // UUID and URL are either both set or both empty: a URL without a UUID is dropped just like a
    // UUID without a URL. The other methods can therefore test one of them.
    m_uuid = url.isEmpty() ? QString() : uuid;
    m_url = m_uuid.isEmpty() ? QUrl() : url;
    reloadData();
}

bool PreviewViewController::showCachedFile(const QString& path) {
    // The image is read before anything changes, so on failure the view, the item URL and the
    // button stay as they were and the caller can try another way.
    const QImage image = readImage(path);
    if (image.isNull())
        return false;
    stampAccess(path);
    m_imageView->setImage(image);
    m_imageView->show();
    m_noSelection->hide();
    // Must be set before updateQuickLookButton, which enables and shows the button according to
    // this URL.
    m_previewItemURL = QUrl::fromLocalFile(path);
    updateQuickLookButton();
    emit previewChanged();
    return true;
}

void PreviewViewController::reloadData() {
    m_box->hide();
    if (m_url.isEmpty()) {
        cancel();
        m_previewItemURL = QUrl();
        m_imageView->setImage({});
        m_imageView->hide();
        m_noSelection->show();
        updateQuickLookButton();
        return;
    }
    m_noSelection->hide();
    m_quickLook->hide();
    const QString folder = cacheFolder();
    if (folder.isEmpty())
        return;
    const QString cachePath = QDir(folder).filePath(cacheFileName(m_uuid));
    const QFileInfo cached(cachePath);

    if (m_url.isLocalFile() && !QFileInfo::exists(m_url.toLocalFile())) {
        // The engine has not written the preview yet: its update notification reloads.
        cancel();
        m_previewItemURL = QUrl();
        m_imageView->setImage({});
        updateQuickLookButton();
        return;
    }
    // For a local source the copy must be at least as new: a preview written at 10:05 outdates a
    // copy from 10:00, while equal times count as current. A remote source has no date to compare
    // here, so a readable cache file is enough.
    bool useCache = cached.isReadable();
    if (useCache && m_url.isLocalFile())
        useCache = QFileInfo(m_url.toLocalFile()).lastModified() <= cached.lastModified();
    // Ends a download for the former source before a new picture is shown, so that its completion
    // cannot replace that picture.
    cancel();
    // A cache file that cannot be decoded does not end the reload; it falls through and is fetched
    // again.
    if (useCache && showCachedFile(cachePath))
        return;
    // The folder grows only here, when a file is about to be written: trim it first.
    cleanCacheFolder();

    if (m_url.isLocalFile()) {
        const QString source = m_url.toLocalFile();
        // Starts out as success; the copy or the coordination around it turns it into an error.
        Expected<void> copied;
        const auto document = m_document.lock();
        auto copy = [&](const QUrl&, const QUrl&) {
            // QFile::copy refuses to overwrite, so the outdated file has to go first.
            QFile::remove(cachePath);
            QFile file(source);
            if (!file.copy(cachePath))
                copied = fail(Error::cocoa(Error::fileWriteUnknown, file.errorString()));
        };
        // Without a document there is nobody to coordinate with, so the copy runs directly and the
        // coordination counts as successful.
        const auto coordinated =
            document ? document->coordinateReadingItemAtURL(m_url, 0, QUrl::fromLocalFile(cachePath), 0, copy)
                     : (copy(m_url, {}), Expected<void>());
        if (!coordinated)
            copied = fail(coordinated.error());
        // showCachedFile is tried only after a successful copy. If copied still holds success
        // inside this branch, the file arrived but could not be decoded, hence the "not an image"
        // text.
        if (!copied || !showCachedFile(cachePath))
            devlog::error(
                QStringLiteral("Image preview cache failed to copy '%1' to '%2': %3")
                    .arg(m_url.toString(), cachePath,
                         copied ? QStringLiteral("not an image") : copied.error().localizedDescription()));
        return;
    }
    startDownload(cachePath);
}

void PreviewViewController::startDownload(const QString& cachePath) {
    m_previewItemURL = QUrl();
    m_quickLook->setEnabled(false);
    updateQuickLookButton();
    m_imageView->setImage({});
    // A range of 0 to 0 makes QProgressBar show a busy indicator until syncDownloadProgress has a
    // fraction to show.
    m_progress->setRange(0, 0);
    m_progress->move((m_imageView->width() - m_progress->width()) / 2,
                     (m_imageView->height() - m_progress->height()) / 2);
    m_progress->show();
    m_progressTimer.start();

    // The cache file is chosen now: a later change of source cannot redirect this download.
    const quint64 generation = ++m_generation;
    // Downloading into the cache folder itself keeps the final rename within one directory, with
    // no copy between file systems.
    const QString folder = QFileInfo(cachePath).path();
    const QUrl source = m_url;
    URLSession::Request request;
    request.url = source;
    request.lowPriority = true;
    // The completion handler works on files and captured values and leaves the controller alone;
    // that is reached later, on the main queue, and only if the QPointer still finds it.
    m_downloadTask = m_session->downloadTask(
        request, folder,
        [self = QPointer<PreviewViewController>(this), generation, cachePath,
         source](Expected<URLSession::Response> response) {
            bool stored = false;
            if (!response) {
                // Cancelling is routine, since each new source may do it, so it is not logged as
                // an error.
                if (!response.error().isCancelled() && response.error().code() != URLSession::cancelledCode)
                    devlog::error(QStringLiteral("Image preview error: %1")
                                      .arg(response.error().localizedDescription()));
            } else if (response->statusCode < 200 || response->statusCode > 299) {
                devlog::error(QStringLiteral("Image preview error: HTTP status %1 for '%2'")
                                  .arg(response->statusCode)
                                  .arg(source.toString()));
                // Every branch that rejects the download removes its file, which would otherwise
                // stay behind in the cache folder under a name no lookup uses.
                QFile::remove(response->filePath);
            } else if (QImageReader(response->filePath).canRead() == false) {
                devlog::error(
                    QStringLiteral("Image preview error: '%1' is not an image").arg(source.toString()));
                QFile::remove(response->filePath);
            } else {
                // QFile::rename does not replace an existing file, so the old one is removed
                // first.
                QFile::remove(cachePath);
                stored = QFile::rename(response->filePath, cachePath);
                if (!stored) {
                    devlog::error(QStringLiteral("Image preview cache failed to copy '%1' to '%2': %3")
                                      .arg(response->filePath, cachePath, QStringLiteral("cannot move")));
                    QFile::remove(response->filePath);
                }
            }
            // finishDownload changes widgets and compares m_generation, so it has to run on the
            // main thread.
            dispatch::Queue::main()->async([self, generation, cachePath, stored] {
                if (self)
                    self->finishDownload(generation, cachePath, stored);
            });
        });
    // The task is stored before it is resumed, so the progress timer and cancel() can reach it
    // from the start.
    m_downloadTask->resume();
}

void PreviewViewController::finishDownload(quint64 generation, const QString& cachePath, bool stored) {
    if (generation != m_generation)
        return; // a later reload took over
    m_downloadTask.reset();
    stopProgressIndicator();
    // showCachedFile emits previewChanged itself once the picture is shown; a failed download has
    // to announce its end here.
    if (stored)
        showCachedFile(cachePath);
    else
        emit previewChanged();
}

// With a known total, 300 of 1200 bytes gives 0.25, and a count beyond the total is clamped to 1.
// With an unknown total, 262144 bytes gives 0.25 of the assumed 1 MiB. Nothing written yet, or 1
// MiB and more, gives no fraction.
std::optional<double> PreviewViewController::downloadFraction(std::int64_t written, std::int64_t total) {
    if (total > 0)
        return double(std::clamp<std::int64_t>(written, 0, total)) / double(total);
    if (written > 0 && written < UnknownLengthRange)
        return double(written) / double(UnknownLengthRange);
    return std::nullopt;
}

void PreviewViewController::syncDownloadProgress() {
    if (!m_downloadTask)
        return;
    const auto& progress = m_downloadTask->progress();
    if (const auto fraction = downloadFraction(progress->completedUnitCount(), progress->totalUnitCount())) {
        // Leaves the busy state for a scale of 1000 steps, so 0.25 becomes 250. The range must be
        // set first, or the value would fall outside it.
        m_progress->setRange(0, 1000);
        m_progress->setValue(int(std::lround(1000.0 * *fraction)));
    } else {
        m_progress->setRange(0, 0);
    }
}

void PreviewViewController::stopProgressIndicator() {
    m_progressTimer.stop();
    m_progress->hide();
}

void PreviewViewController::cancel() {
    // Raised even when no task is left: a download may have finished already, with its
    // finishDownload still waiting on the main queue, and the new number makes that call return
    // early.
    ++m_generation;
    if (auto task = std::move(m_downloadTask)) {
        // The member is emptied before the task is told to cancel, so code running during that
        // call cannot find the old task through it.
        m_downloadTask.reset();
        task->cancel();
    }
    stopProgressIndicator();
}

void PreviewViewController::reset() {
    // Meant for teardown: the constructor alone makes a session, and nothing here replaces one
    // that has been invalidated.
    if (m_session)
        m_session->invalidateAndCancel();
}

void PreviewViewController::updateQuickLookButton() {
    // isHidden() looks at the image view's own flag, so the answer does not depend on whether the
    // window is on screen yet, as isVisible() would.
    const bool shown = m_hovered && !m_previewItemURL.isEmpty() && !m_imageView->isHidden();
    m_quickLook->setEnabled(!m_previewItemURL.isEmpty());
    m_quickLook->setVisible(shown);
    if (shown)
        m_quickLook->raise();
}

bool PreviewViewController::eventFilter(QObject* watched, QEvent* event) {
    // Watching the root rather than the image view keeps the hover state steady: Qt sends a parent
    // no Leave when the mouse moves onto one of its children, such as the button.
    if (watched == view()) {
        if (event->type() == QEvent::Enter) {
            m_hovered = true;
            updateQuickLookButton();
        } else if (event->type() == QEvent::Leave) {
            m_hovered = false;
            updateQuickLookButton();
        }
    }
    if (watched == m_imageView && event->type() == QEvent::Resize)
        m_box->hide(); // the next visible-bounds post places it again
    // Events are observed but not consumed; the base class decides whether they go on.
    return PreviewPane::eventFilter(watched, event);
}

// ---- The visible part ----

std::optional<QRect> PreviewViewController::outlineFrame(QRectF visible, QSize image, QSize bounds) {
    const double W = image.width();
    const double H = image.height();
    if (W <= 0 || H <= 0 || bounds.isEmpty())
        return std::nullopt;
    const QRectF whole(0, 0, W, H);
    // The canvas may report an area reaching beyond the image. Once clipped, an area that covers
    // everything equals the whole image and needs no box, and neither does one that misses it.
    visible = visible.intersected(whole);
    if (visible.isEmpty() || visible == whole)
        return std::nullopt;
    const double scale = std::min(bounds.width() / W, bounds.height() / H);
    const double dx = (bounds.width() - W * scale) / 2;
    const double dy = (bounds.height() - H * scale) / 2;
    // The view draws top-down, as the image's rows: the rectangle maps without flipping.
    const QRectF mapped(visible.x() * scale + dx, visible.y() * scale + dy, visible.width() * scale,
                        visible.height() * scale);
    // The smallest rectangle of whole points that holds it (rounding noise aside).
    constexpr double noise = 1e-6;
    // Without the noise margin, a right edge computed as 225.0000000001 would round up to 226 and
    // widen the box by a point. The -1 is needed because QRect's two-point constructor includes
    // the bottom right point: edges 75 and 225 give points 75 to 224, a width of 150.
    const QRect frame(
        QPoint(int(std::floor(mapped.left() + noise)), int(std::floor(mapped.top() + noise))),
        QPoint(int(std::ceil(mapped.right() - noise)) - 1, int(std::ceil(mapped.bottom() - noise)) - 1));
    // At a scale of 0.05, a strip 40 pixels wide covers at most 3 points, too little for a useful
    // outline.
    if (frame.width() < 4 || frame.height() < 4)
        return std::nullopt;
    return frame;
}

void PreviewViewController::showVisibleBounds(const std::shared_ptr<MOVersion>& version,
                                              const QRectF& visible) {
    // Bounds may arrive for a version other than the one shown, or while no picture is up. The box
    // is then hidden rather than left where it was, since it would mark the wrong part.
    if (!version || m_uuid.isEmpty() || version->uuid() != m_uuid || m_imageView->isHidden()) {
        m_box->hide();
        return;
    }
    // The rectangle is measured against the canvas size, not the preview file's pixel size. The
    // box fits the drawn picture as long as both have the same aspect ratio.
    const auto frame =
        outlineFrame(visible, QSize(version->canvasWidth(), version->canvasHeight()), m_imageView->size());
    if (!frame) {
        m_box->hide();
        return;
    }
    m_box->setGeometry(*frame);
    m_box->show();
    m_box->raise();
}

} // namespace nl::browser
