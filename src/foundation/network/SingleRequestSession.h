#pragma once

// The one URL session of a client that runs one request at a time (a name look-up, an archive
// search): starting a request cancels the one before.
//
// With `Superseded::Silent` (the name look-ups) a request that a newer one, `cancel` or `reset`
// replaced never reaches its completion; with `Superseded::Reported` (the archive's image
// sources, whose searches the image search counts) it does, with the program's cancellation
// error. A failed transfer's error reaches the completion as URLSession::callerError makes it.
// Completions run on the session's network thread. The session is made on first use and
// destroyed with the object, on the owner's thread, never inside a completion. Every operation
// may be called from any thread.

#include "foundation/network/URLSession.h"

#include <memory>

namespace nl {

class SingleRequestSession {
public:
    enum class Superseded { Silent, Reported };

    SingleRequestSession(QString threadName, Superseded superseded);
    ~SingleRequestSession();
    SingleRequestSession(const SingleRequestSession&) = delete;
    SingleRequestSession& operator=(const SingleRequestSession&) = delete;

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

} // namespace nl
