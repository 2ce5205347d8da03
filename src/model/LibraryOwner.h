#pragma once

// What the library model needs of the document that owns a library: its services, its edit and
// lock state, coordinated file access to its package and the posting of version updates. The
// document subsystem derives the real document from this class; tests use a double over a real
// package folder.

#include "platform/Error.h"

#include <functional>
#include <memory>
#include <vector>

#include <QStringList>
#include <QUrl>

namespace nl {

class VersionRenderer;
class NoteManager;
class NLWPlateSolverService;
class NLWRemoteAstrometryService;
class ActivityService;
class LibraryDocumentWindowController;
class MOVersion;
namespace graph {
class Context;
}

class LibraryOwner : public std::enable_shared_from_this<LibraryOwner> {
public:
    enum class ChangeType { Done, Undone, Redone, Cleared };
    using Accessor = std::function<void(const QUrl& url)>;
    using Accessor2 = std::function<void(const QUrl& first, const QUrl& second)>;

    virtual ~LibraryOwner() = default;

    // The services made with the document and kept for its life (null until they exist).
    virtual std::shared_ptr<VersionRenderer> renderEngine() const = 0;
    virtual std::shared_ptr<NoteManager> noteManager() const = 0;
    virtual std::shared_ptr<NLWPlateSolverService> plateSolverService() const = 0;
    virtual std::shared_ptr<NLWRemoteAstrometryService> remotePlateSolverService() const = 0;
    virtual std::shared_ptr<ActivityService> activityService() const = 0;
    virtual std::shared_ptr<LibraryDocumentWindowController> mainWindowController() const = 0;

    // The document's main context, whose store lies in the package; null while the document has
    // none (not yet saved as a package).
    virtual std::shared_ptr<graph::Context> managedObjectContext() const { return nullptr; }

    // Marks the document edited (Done) so that autosave saves it.
    virtual void updateChangeCount(ChangeType change) = 0;
    // A version's render options changed in the render engine (any thread): the library holds
    // unsaved work, which its next save (an autosave too) writes. Never an undoable change. By
    // default nothing.
    virtual void renderOptionsDidChange() {}
    // While either is set, model code writes no refreshed bookmarks.
    virtual bool isLocked() const = 0;
    virtual bool isInViewingMode() const = 0;

    // Runs the accessor under coordinated access with the document as presenter; an error only
    // when the coordination itself fails (the accessor reports its own failures).
    [[nodiscard]] virtual Expected<void> coordinateReadingItemAtURL(const QUrl& url, int options,
                                                                    const Accessor& accessor) = 0;
    [[nodiscard]] virtual Expected<void> coordinateReadingItemAtURL(const QUrl& readURL, int readOptions,
                                                                    const QUrl& writeURL, int writeOptions,
                                                                    const Accessor2& accessor) = 0;
    // After the accessor, records the modification date of the package as the document's.
    [[nodiscard]] virtual Expected<void> coordinateWritingItemAtURL(const QUrl& url, int options,
                                                                    const Accessor& accessor) = 0;
    [[nodiscard]] virtual Expected<void> coordinateWritingItemAtURL(const QUrl& url, int options,
                                                                    const QUrl& secondURL, int secondOptions,
                                                                    const Accessor2& accessor) = 0;

    // Posts WillUpdateVersionsNotification ("document", "versionsUUID", "propertyKeys" when given),
    // queued like every document notification.
    virtual void versionsWillUpdate(const void* sender,
                                    const std::vector<std::shared_ptr<MOVersion>>& versions,
                                    const QStringList* propertyKeys) = 0;

    // Post DidUpdatePreviewNotification, DidUpdateThumbnailNotification and
    // DidUpdateChannelThumbnailsNotification (sender, "versionUUID"); called on the main queue
    // after a version's picture file was written. The bus implements them; by default nothing.
    virtual void previewDidUpdate(const void* /*sender*/, const QString& /*versionUUID*/) {}
    virtual void thumbnailDidUpdate(const void* /*sender*/, const QString& /*versionUUID*/) {}
    virtual void channelThumbnailsDidUpdate(const void* /*sender*/, const QString& /*versionUUID*/) {}
};

} // namespace nl
