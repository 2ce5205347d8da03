/*
 * Adapts the two plate solver services to the interface the document uses, through one template
 * that forwards each call to the service it holds.
 */
#include "document/BackgroundService.h"

#include "astrometry/NLWPlateSolverService.h"
#include "astrometry/remote/NLWRemoteAstrometryService.h"

namespace nl::document {
namespace {

template <typename Service>
class WrappedService final : public BackgroundService {
public:
    explicit WrappedService(std::shared_ptr<Service> service) : m_service(std::move(service)) {}
    bool hasActiveTasks() const override { return m_service->hasActiveTasks(); }
    void cancelTasks() override { m_service->cancelTasks(); }
    // There is no partial progress here: the value is 0 while a task is active and 1 otherwise.
    double fractionCompleted() const override { return m_service->hasActiveTasks() ? 0.0 : 1.0; }
    void reset() override {
        // The branch is discarded at compile time for the local solver, whose class therefore
        // needs no reset(); for it this method does nothing.
        if constexpr (std::is_same_v<Service, NLWRemoteAstrometryService>)
            m_service->reset();
    }

private:
    std::shared_ptr<Service> m_service;
};

} // namespace

std::shared_ptr<BackgroundService> wrapPlateSolverService(std::shared_ptr<NLWPlateSolverService> service) {
    return std::make_shared<WrappedService<NLWPlateSolverService>>(std::move(service));
}

std::shared_ptr<BackgroundService>
wrapRemotePlateSolverService(std::shared_ptr<NLWRemoteAstrometryService> service) {
    return std::make_shared<WrappedService<NLWRemoteAstrometryService>>(std::move(service));
}

} // namespace nl::document
