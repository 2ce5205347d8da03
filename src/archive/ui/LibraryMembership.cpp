#include "archive/ui/LibraryMembership.h"

#include "document/LibraryDocument.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "model/MOVersion.h"
#include "platform/Dispatch.h"

#include <algorithm>

#include <QPointer>

namespace nl::archive {

LibraryMembership::LibraryMembership(const std::shared_ptr<document::LibraryDocument>& document,
                                     std::function<bool()> showsRows, QObject* parent)
    : QObject(parent), m_document(document), m_showsRows(std::move(showsRows)) {
    if (document)
        if (const auto context = document->managedObjectContext()) {
            m_observedContext = context;
            m_changeObserver =
                context->addObserver(graph::ContextEvent::ObjectsDidChange,
                                     [this](const graph::Changeset& changes) { contextDidChange(changes); });
        }
}

LibraryMembership::~LibraryMembership() {
    stop();
}

void LibraryMembership::stop() {
    m_stopped = true;
    if (const auto context = m_observedContext.lock(); context && m_changeObserver >= 0)
        context->removeObserver(m_changeObserver);
    m_changeObserver = -1;
    m_observedContext.reset();
}

const ArchiveIdentities& LibraryMembership::identities() {
    const auto document = m_document.lock();
    return m_identities.of(document ? document->managedObjectContext() : nullptr);
}

void LibraryMembership::contextDidChange(const graph::Changeset& changes) {
    if (m_refreshQueued || !m_showsRows())
        return;
    const bool identitiesChanged =
        std::ranges::any_of(changes.changes, [](const graph::ObjectChange& change) {
            return change.id.entity() && change.id.entity()->name() == MOMaster::entityName() &&
                   (change.operation != graph::ChangeOperation::Update ||
                    change.keys.contains(QStringLiteral("sourceId")) ||
                    change.keys.contains(QStringLiteral("dataId")));
        });
    if (!identitiesChanged)
        return;
    m_refreshQueued = true;
    QPointer<LibraryMembership> membership(this);
    dispatch::Queue::main()->async([membership] {
        if (!membership)
            return;
        membership->m_refreshQueued = false;
        if (!membership->m_stopped)
            emit membership->changed();
    });
}

std::shared_ptr<MOVersion> LibraryMembership::versionOfRow(const ArchiveRow& row) const {
    const auto identity = libraryIdentityOfRow(row);
    const auto document = m_document.lock();
    if (!document)
        return nullptr;
    std::shared_ptr<MOVersion> version;
    // A library row is a version: that one, not another of its master (a stack's pick, say).
    if (row.imageSearchType == LocalSearchType)
        version = MOVersion::versionWithUUID(row.uuid, document->managedObjectContext());
    const auto masters =
        version || !identity
            ? std::vector<std::shared_ptr<MOMaster>>()
            : contextops::fetchObjectsForEntity<MOMaster>(
                  document->managedObjectContext(), QStringLiteral("sourceId == %@ AND dataId == %@"),
                  {QVariant::fromValue(identity->sourceId), identity->dataId});
    for (const auto& master : masters) {
        if (!master)
            continue;
        for (const auto& candidate : master->versions())
            if (candidate && candidate->versionNumber() >= 1) {
                version = candidate;
                break;
            }
        if (version)
            break;
    }
    return version;
}

} // namespace nl::archive
