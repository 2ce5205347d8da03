/*
 * Holds the process's one installed ShellServices behind a mutex, with a do-nothing object
 * standing in while none is set.
 */
#include "model/ShellServices.h"

#include <mutex>

namespace nl {

namespace {

class SilentShellServices final : public ShellServices {
public:
    void playSystemSound(const QString&) override {}
    void postUserNotification(const QString&, const QString&, const QString&) override {}
};

struct Installed {
    std::mutex lock;
    std::shared_ptr<ShellServices> services;
};

Installed& installed() {
    static Installed value;
    return value;
}

const std::shared_ptr<ShellServices>& silent() {
    static const std::shared_ptr<ShellServices> services = std::make_shared<SilentShellServices>();
    return services;
}

} // namespace

std::shared_ptr<ShellServices> ShellServices::shared() {
    Installed& state = installed();
    std::lock_guard guard(state.lock);
    // The caller gets its own shared_ptr, so the object outlives a replacement made meanwhile, and
    // its methods run after the lock is released.
    return state.services ? state.services : silent();
}

void ShellServices::setShared(std::shared_ptr<ShellServices> services) {
    Installed& state = installed();
    std::lock_guard guard(state.lock);
    // The do-nothing object is stored as null, so handing back what shared() gave before any
    // installation leaves the slot empty again.
    state.services = services == silent() ? nullptr : std::move(services);
}

void PostUserNotification(const QString& categoryIdentifier, const QString& title, const QString& body) {
    ShellServices::shared()->postUserNotification(categoryIdentifier, title, body);
}

} // namespace nl
