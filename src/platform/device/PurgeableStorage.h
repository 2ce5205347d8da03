#pragma once

// The bookkeeping buffers and textures share: their memory from the storage pool, a label and a
// purgeable state, all under one lock. Setting the state Empty gives the memory back to the pool
// at once; the next use of the memory takes a new block and fills it with the no-data pattern.
// The memory may instead be someone else's (borrowed), kept alive by an owner object until the
// state is set Empty or the storage is destroyed.

#include "platform/device/ComputeTypes.h"
#include "platform/device/StoragePool.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <QString>

namespace nl::device {

class PurgeableStorage {
public:
    PurgeableStorage(const PurgeableStorage&) = delete;
    PurgeableStorage& operator=(const PurgeableStorage&) = delete;

    QString label() const;
    void setLabel(const QString& label);

    // Sets the state and returns the one before (KeepCurrent only returns it). Empty frees the
    // memory at once.
    PurgeableState setPurgeableState(PurgeableState state);
    PurgeableState purgeableState() const;
    // Whether memory is held now (false after Empty until the next use).
    bool hasStorage() const;
    // Hands the memory this storage owns over to the caller and leaves the state Empty (a later
    // use makes new memory holding the no-data pattern): a result's memory can become someone
    // else's without a copy. Empty when the memory is borrowed or there is none.
    StorageBlock takeStorage();

protected:
    explicit PurgeableStorage(StorageBlock storage) : m_storage(std::move(storage)) {}
    PurgeableStorage(std::byte* borrowed, std::shared_ptr<const void> owner)
        : m_borrowed(borrowed), m_owner(std::move(owner)) {}
    ~PurgeableStorage() = default;

    // Whether the memory is borrowed now.
    bool borrowsStorage() const;

    // The memory; when it was emptied, a new block of `length` bytes that `fill(std::byte*)`
    // writes the no-data pattern into first (and the state Empty becomes NonVolatile). Null only
    // when that memory cannot be had.
    template <class Fill>
    std::byte* storageBytes(std::size_t length, Fill&& fill) {
        std::lock_guard lock(m_mutex);
        if (m_borrowed)
            return m_borrowed;
        if (!m_storage) {
            m_storage = StoragePool::shared().take(length);
            if (!m_storage)
                return nullptr;
            fill(m_storage.data());
            if (m_state == PurgeableState::Empty)
                m_state = PurgeableState::NonVolatile;
        }
        return m_storage.data();
    }

private:
    mutable std::mutex m_mutex;
    StorageBlock m_storage;
    std::byte* m_borrowed = nullptr;
    std::shared_ptr<const void> m_owner;
    QString m_label;
    PurgeableState m_state = PurgeableState::NonVolatile;
};

} // namespace nl::device
