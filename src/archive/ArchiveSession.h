#pragma once

// The one URL session of an archive client and its one running request: starting a request
// cancels the one before. Shared by the name resolvers and the image sources.
//
// With `Superseded::Silent` (the name resolvers) a request that a newer one, `cancel` or `reset`
// replaced never reaches its completion; with `Superseded::Reported` (the image sources, whose
// searches the image search counts) it does, with the program's cancellation error. Completions
// run on the session's network thread. The session is made on first use and destroyed with the
// object, on the owner's thread, never inside a completion. Every operation may be called from
// any thread.

#include "foundation/network/URLSession.h"

#include <memory>

namespace nl::archive {

class ArchiveSession {
public:
    enum class Superseded { Silent, Reported };

    ArchiveSession(QString threadName, Superseded superseded);
    ~ArchiveSession();
    ArchiveSession(const ArchiveSession&) = delete;
    ArchiveSession& operator=(const ArchiveSession&) = delete;

    // Cancels the running request and starts this one. After `reset` the completion gets the
    // cancellation error at once.
    void start(URLSession::Request request, URLSession::Completion completion);
    void cancel();
    // Ends the session for good.
    void reset();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace nl::archive
