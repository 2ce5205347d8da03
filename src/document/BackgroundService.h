#pragma once

// What the library document asks of each of its background services (import, download, local
// and remote plate solving): whether a job runs, cancelling every job, and how far the jobs are.
// The plate solvers are wrapped. Any thread.

#include <memory>

namespace nl {
class NLWPlateSolverService;
class NLWRemoteAstrometryService;
} // namespace nl

namespace nl::document {

class BackgroundService {
public:
    virtual ~BackgroundService() = default;
    virtual bool hasActiveTasks() const = 0;
    virtual void cancelTasks() = 0;
    // 0 to 1; 1 when nothing runs.
    virtual double fractionCompleted() const = 0;
    // Sent when the document goes away (the remote solver forgets its log-in).
    virtual void reset() {}
};

// A service that never has work.
class IdleBackgroundService final : public BackgroundService {
public:
    bool hasActiveTasks() const override { return false; }
    void cancelTasks() override {}
    double fractionCompleted() const override { return 1.0; }
};

std::shared_ptr<BackgroundService> wrapPlateSolverService(std::shared_ptr<NLWPlateSolverService> service);
std::shared_ptr<BackgroundService>
wrapRemotePlateSolverService(std::shared_ptr<NLWRemoteAstrometryService> service);

} // namespace nl::document
