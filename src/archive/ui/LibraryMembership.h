#pragma once

// LibraryMembership: which of the archive search pane's result rows the library already holds,
// and the library version a row links to.
//
// - The identities (sourceId, dataId) of the library's masters are fetched once and kept
//   (`LibraryIdentities`) until the main context's change count moves or a download arrives.
// - While the pane shows rows, a processed change to the masters' identities (a master inserted
//   or deleted, its sourceId or dataId edited) is told once on the next main-queue turn
//   (`changed`), so the pane can refresh its column without a reload; nothing is told after
//   stop().
//
// Main thread only.

#include "archive/ui/ArchiveResultModel.h"
#include "platform/graph/Context.h"

#include <functional>
#include <memory>

#include <QObject>

namespace nl {
class MOVersion;
} // namespace nl

namespace nl::document {
class LibraryDocument;
} // namespace nl::document

namespace nl::archive {

class LibraryMembership final : public QObject {
    Q_OBJECT
public:
    // Observes the document's main context; `showsRows` says whether changes matter now.
    LibraryMembership(const std::shared_ptr<document::LibraryDocument>& document,
                      std::function<bool()> showsRows, QObject* parent = nullptr);
    ~LibraryMembership() override;

    // The identities of the library's masters (empty without a library).
    const ArchiveIdentities& identities();
    // A download arrived: the next identities() fetches again.
    void refresh() { m_identities.refresh(); }
    // The version a row links to: a library row's own version (not another of its master), an
    // archive row's first version (number 1 or above) of a master with its identity. Null: none.
    std::shared_ptr<MOVersion> versionOfRow(const ArchiveRow& row) const;
    // Ends the observation for good (teardown); a change already queued is not told.
    void stop();

signals:
    void changed();

private:
    void contextDidChange(const graph::Changeset& changes);

    std::weak_ptr<document::LibraryDocument> m_document;
    std::function<bool()> m_showsRows;
    LibraryIdentities m_identities; // kept until the library changes or a download
    std::weak_ptr<graph::Context> m_observedContext;
    int m_changeObserver = -1;
    bool m_refreshQueued = false;
    bool m_stopped = false;
};

} // namespace nl::archive
