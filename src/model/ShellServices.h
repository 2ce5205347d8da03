#pragma once

// What the library model uses of the application shell: short system sounds and local user
// notifications. The shell installs its implementation once at start (setShared); until then,
// and in programs without a shell, sounds and notifications go nowhere. Tests install a double
// with ScopedShellServices.
//
// Any thread may call these; an implementation hands the work to the main queue itself.

#include <memory>

#include <QString>

namespace nl {

class ShellServices {
public:
    virtual ~ShellServices() = default;

    // Plays the named system sound ("Tink") once, without waiting for it to end.
    virtual void playSystemSound(const QString& name) = 0;
    // Asks for permission to show alerts and, when it is granted, posts a local notification.
    virtual void postUserNotification(const QString& categoryIdentifier, const QString& title,
                                      const QString& body) = 0;

    // The installed services, or ones that do nothing.
    static std::shared_ptr<ShellServices> shared();
    // Null restores the ones that do nothing.
    static void setShared(std::shared_ptr<ShellServices> services);
};

// Posts a local notification through the installed services.
void PostUserNotification(const QString& categoryIdentifier, const QString& title, const QString& body);

// Installs services while it lives, then restores the ones before. For tests.
class ScopedShellServices {
public:
    explicit ScopedShellServices(std::shared_ptr<ShellServices> services)
        : m_previous(ShellServices::shared()) {
        ShellServices::setShared(std::move(services));
    }
    ~ScopedShellServices() { ShellServices::setShared(std::move(m_previous)); }
    ScopedShellServices(const ScopedShellServices&) = delete;
    ScopedShellServices& operator=(const ScopedShellServices&) = delete;

private:
    std::shared_ptr<ShellServices> m_previous;
};

} // namespace nl
