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
#include <QLineEdit>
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
    // The same panel everywhere, whose acceptance is read below.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const VersionSet versions = MOVersion::versionsWithUUIDs(uuids, context());
    const bool single = versions.size() == 1;
    if (single) {
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setNameFilter(tr("PNG image (*.png)"));
        dialog->setDefaultSuffix(QStringLiteral("png"));
        suggestSaveName(dialog, share::imageFileName(**versions.begin()));
    } else {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
    }
    // Read once the panel has closed accepted, however that came about (its button, Return in
    // its field or in the field's completion list): the destination is what the panel shows then.
    connect(dialog, &QDialog::accepted, this, [this, dialog, uuids, single] {
        const QStringList destinations = shareDestinations(*dialog, single);
        if (destinations.size() > 1) {
            // Which of them the user meant cannot be told: none is written into.
            QStringList names;
            for (const QString& folder : destinations)
                names << QStringLiteral("“%1”").arg(QDir::toNativeSeparators(folder));
            tellShareOutcome(tr("No image was saved."),
                             tr("Several folders were chosen: %1. Choose one folder to save the images into.")
                                 .arg(names.join(QStringLiteral(", "))));
            return;
        }
        saveVersionImages(MOVersion::versionsWithUUIDs(uuids, context()), destinations.value(0));
    });
    dialog->open();
}

void BrowserController::tellShareOutcome(const QString& message, const QString& why) {
    const auto document = libraryDocument();
    if (!document || !document->alertPresenter())
        return;
    document::Alert alert;
    alert.messageText = message;
    alert.informativeText = why;
    alert.buttons = {tr("OK")};
    document->alertPresenter()->present(alert, document->mainWindowController().get(),
                                        [](document::AlertResponse) {});
}

QStringList BrowserController::shareDestinations(const QFileDialog& dialog, bool singleFile) {
    const QStringList chosen = dialog.selectedFiles();
    if (singleFile)
        return {chosen.value(0)};
    if (chosen.size() > 1) {
        QStringList folders;
        for (const QString& folder : chosen)
            if (const QString clean = QDir::cleanPath(folder); !folders.contains(clean))
                folders << clean;
        if (folders.size() > 1)
            return folders;
    }
    // The folder the name field names (typed, or completed from its list), resolved against the
    // folder the panel shows.
    const auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QString typed = field ? field->text().trimmed() : QString();
    if (typed.contains(u'"')) {
        // Names in quotes, as the panel takes several ("a" "b"): the panel itself goes on with the
        // last one its list selected as they were typed.
        QStringList named;
        const QStringList tokens = typed.split(u'"');
        for (qsizetype i = 1; i < tokens.size(); i += 2)
            if (const QString name = tokens[i].trimmed(); !name.isEmpty())
                if (const QString folder = QDir::cleanPath(
                        QDir(dialog.directory()).absoluteFilePath(QDir::fromNativeSeparators(name)));
                    !named.contains(folder))
                    named << folder;
        if (named.size() > 1)
            return named;
        typed = named.value(0);
    }
    // With the field empty, the folder selected in the panel's list (which the panel answers), else
    // the folder it shows.
    const bool selected = chosen.size() == 1 && QFileInfo(chosen.first()).isDir();
    QString folder = dialog.directory().absolutePath();
    if (!typed.isEmpty())
        folder = QDir(dialog.directory()).absoluteFilePath(QDir::fromNativeSeparators(typed));
    else if (selected)
        folder = chosen.first();
    if (!typed.isEmpty() && !QFileInfo(folder).isDir() && !chosen.isEmpty() &&
        QFileInfo(chosen.first()).isDir())
        folder = chosen.first(); // a name the panel read otherwise (an environment variable)
    return {QDir::cleanPath(folder)};
}

void BrowserController::saveVersionImages(const VersionSet& versions, const QString& path,
                                          std::function<void(QStringList failures)> done) {
    auto* window = libraryWindow();
    const auto document = libraryDocument();
    if (!window || !document || versions.empty() || path.isEmpty())
        return;
    // One version goes to the file named; several go into the folder named, each by its name.
    const bool intoFolder = versions.size() > 1 || QFileInfo(path).isDir();
    const auto tell = [self = QPointer<BrowserController>(this)](const QString& message, const QString& why) {
        if (self)
            self->tellShareOutcome(message, why);
    };
    // Nothing is rendered for a destination that cannot take the files.
    const QString folder = intoFolder ? path : QFileInfo(path).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        tell(tr("No image was saved."),
             tr("The folder “%1” is not there.").arg(QDir::toNativeSeparators(folder)));
        if (done) {
            QStringList unwritten;
            for (const auto& version : versions)
                unwritten << (intoFolder ? share::imageFileName(*version) : QFileInfo(path).fileName());
            done(unwritten);
        }
        return;
    }
    app::versionImagePairProgressSheet(
        *window, MOVersion::sortVersions(versions), tr("Share"),
        [self = QPointer<BrowserController>(this), tell, path, intoFolder,
         done = std::move(done)](const std::vector<app::VersionImagePair>& pairs) {
            if (!self)
                return;
            std::vector<std::pair<QString, std::shared_ptr<MOImage>>> jobs;
            for (const auto& [version, image] : pairs)
                jobs.emplace_back(intoFolder ? QDir(path).filePath(share::imageFileName(*version)) : path,
                                  image);
            dispatch::Queue::global()->async([self, tell, jobs, done] {
                QStringList failures;
                for (const auto& [file, image] : jobs) {
                    auto picture = image ? render::RenderPictures::newAutoSTFImage(*image)
                                         : Expected<QImage>(fail(Error::nightloom(Error::internalError, {})));
                    const QString target = freePath(file);
                    if (!picture || !picture->save(target, "PNG"))
                        failures << QFileInfo(target).fileName();
                }
                const bool none = failures.size() == qsizetype(jobs.size());
                dispatch::Queue::main()->async([self, tell, failures, none, done] {
                    if (done)
                        done(failures);
                    if (!self || failures.isEmpty())
                        return;
                    tell(none ? tr("No image was saved.") : tr("Some images could not be saved."),
                         failures.join(QLatin1Char('\n')));
                });
            });
        });
}

} // namespace nl::browser
