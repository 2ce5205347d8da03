// Sharing versions: a small menu that copies the versions' names, metadata and display images to
// the clipboard, or saves the display images as files. The images come rendered from the window
// (under a progress sheet while they are made); the display chain and the file writing run on a
// worker queue.

#include "app/VersionImagePairs.h"
#include "browser/BrowserController.h"
#include "browser/SelectionAnswers.h"
#include "browser/ShareItems.h"
#include "document/AlertPresenter.h"
#include "document/LibraryDocument.h"
#include "model/MOVersion.h"
#include "model/NoteManager.h"
#include "platform/Dispatch.h"
#include "render/previews/RenderPreviews.h"
#include "widgets/SharedViews.h"

#include <QClipboard>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMimeData>

namespace nl::browser {

namespace {

// `path` itself when it names no file yet, else the first free "name-2.png", "name-3.png" …
QString freePath(const QString& path) {
    if (!QFileInfo::exists(path))
        return path;
    const QFileInfo info(path);
    for (int n = 2;; ++n) {
        const QString candidate = info.dir().filePath(
            QStringLiteral("%1-%2.%3").arg(info.completeBaseName()).arg(n).arg(info.suffix()));
        if (!QFileInfo::exists(candidate))
            return candidate;
    }
}

} // namespace

QMenu* BrowserController::shareMenu() const {
    return m_shareMenu;
}

bool BrowserController::canShareVersions() const {
    return selectionAnswers()->facts().count > 0;
}

void BrowserController::shareVersions(QVariant sender) {
    const VersionSet versions = clickedOrSelection();
    if (versions.empty())
        return;
    track(QStringLiteral("Image"), QStringLiteral("Share Image"), std::int64_t(versions.size()));
    const QSet<QString> uuids = MOVersion::uuidsFromVersions(versions);
    if (!m_shareMenu) {
        m_shareMenu = new QMenu(view());
        m_shareMenu->setObjectName(QStringLiteral("shareMenu"));
    }
    m_shareMenu->clear();
    QAction* copy = m_shareMenu->addAction(tr("Copy to Clipboard"));
    copy->setObjectName(QStringLiteral("shareCopy"));
    connect(copy, &QAction::triggered, this,
            [this, uuids] { copyVersionsToClipboard(MOVersion::versionsWithUUIDs(uuids, context())); });
    QAction* save = m_shareMenu->addAction(uuids.size() == 1 ? tr("Save Image…") : tr("Save Images…"));
    save->setObjectName(QStringLiteral("shareSave"));
    connect(save, &QAction::triggered, this, [this, uuids] { chooseImageDestination(uuids); });
    QPoint at = QCursor::pos();
    if (auto* widget = qobject_cast<QWidget*>(sender.value<QObject*>()))
        at = widget->mapToGlobal(QPoint(0, widget->height()));
    m_shareMenu->popup(at);
}

void BrowserController::copyVersionsToClipboard(const VersionSet& versions) {
    auto* window = libraryWindow();
    const auto document = libraryDocument();
    if (!window || !document || versions.empty())
        return;
    app::versionImagePairProgressSheet(
        *window, MOVersion::sortVersions(versions), tr("Share"),
        [self = QPointer<BrowserController>(this),
         weakDocument = std::weak_ptr(document)](const std::vector<app::VersionImagePair>& pairs) {
            const auto document = weakDocument.lock();
            if (!self || !document || pairs.empty())
                return;
            std::vector<std::shared_ptr<MOVersion>> ordered;
            for (const auto& pair : pairs)
                ordered.push_back(pair.first);
            const QString text = share::text(ordered, document->noteManager().get());
            // The clipboard holds one picture: the first version's.
            const auto image = pairs.front().second;
            dispatch::Queue::global()->async([self, text, image] {
                QImage picture;
                if (image)
                    if (auto made = render::RenderPictures::newAutoSTFImage(*image); made)
                        picture = std::move(*made);
                dispatch::Queue::main()->async([self, text, picture] {
                    if (!self)
                        return;
                    auto* data = new QMimeData;
                    data->setText(text);
                    if (!picture.isNull())
                        data->setImageData(picture);
                    QGuiApplication::clipboard()->setMimeData(data);
                });
            });
        });
}

void BrowserController::chooseImageDestination(const QSet<QString>& uuids) {
    auto* dialog = new QFileDialog(sheetParent());
    dialog->setObjectName(QStringLiteral("shareSavePanel"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const VersionSet versions = MOVersion::versionsWithUUIDs(uuids, context());
    if (versions.size() == 1) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setNameFilter(tr("PNG image (*.png)"));
        dialog->setDefaultSuffix(QStringLiteral("png"));
        suggestSaveName(dialog, share::imageFileName(**versions.begin()));
    } else {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
    }
    connect(dialog, &QFileDialog::fileSelected, this, [this, uuids](const QString& path) {
        saveVersionImages(MOVersion::versionsWithUUIDs(uuids, context()), path);
    });
    dialog->open();
}

void BrowserController::saveVersionImages(const VersionSet& versions, const QString& path,
                                          std::function<void(QStringList failures)> done) {
    auto* window = libraryWindow();
    const auto document = libraryDocument();
    if (!window || !document || versions.empty() || path.isEmpty())
        return;
    // One version goes to the file named; several go into the folder named, each by its name.
    const bool intoFolder = versions.size() > 1 || QFileInfo(path).isDir();
    app::versionImagePairProgressSheet(
        *window, MOVersion::sortVersions(versions), tr("Share"),
        [self = QPointer<BrowserController>(this), weakDocument = std::weak_ptr(document), path, intoFolder,
         done = std::move(done)](const std::vector<app::VersionImagePair>& pairs) {
            if (!self)
                return;
            std::vector<std::pair<QString, std::shared_ptr<MOImage>>> jobs;
            for (const auto& [version, image] : pairs)
                jobs.emplace_back(intoFolder ? QDir(path).filePath(share::imageFileName(*version)) : path,
                                  image);
            dispatch::Queue::global()->async([self, weakDocument, jobs, done] {
                QStringList failures;
                for (const auto& [file, image] : jobs) {
                    auto picture = image ? render::RenderPictures::newAutoSTFImage(*image)
                                         : Expected<QImage>(fail(Error::nightloom(Error::internalError, {})));
                    const QString target = freePath(file);
                    if (!picture || !picture->save(target, "PNG"))
                        failures << QFileInfo(target).fileName();
                }
                dispatch::Queue::main()->async([self, weakDocument, failures, done] {
                    if (done)
                        done(failures);
                    const auto document = weakDocument.lock();
                    if (!self || !document || failures.isEmpty() || !document->alertPresenter())
                        return;
                    document::Alert alert;
                    alert.messageText = tr("Some images could not be saved.");
                    alert.informativeText = failures.join(QLatin1Char('\n'));
                    alert.buttons = {tr("OK")};
                    document->alertPresenter()->present(alert, document->mainWindowController().get(),
                                                        [](document::AlertResponse) {});
                });
            });
        });
}

} // namespace nl::browser
