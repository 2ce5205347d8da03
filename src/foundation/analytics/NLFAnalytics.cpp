/*
 * Chooses and creates the analytics client that the process uses. On its first call analytics()
 * reads a class name from the information dictionary and hands it to makeClient(), which builds
 * the Matomo client itself, asks the factories left by registerClass() for other names, and
 * otherwise supplies a client whose calls do nothing. Callers therefore need no null check. A
 * class registered after that first call can still be made by makeClient(), but no longer changes
 * the client of the process.
 */
#include "foundation/analytics/NLFAnalytics.h"

#include "foundation/analytics/NLFMatomoAnalytics.h"
#include "platform/ApplicationInfo.h"
#include "platform/Dispatch.h"

#include <map>
#include <mutex>

namespace nl {

namespace {

// The client of an unknown class: every call does nothing.
class NLFNullAnalytics final : public NLFAnalytics {
public:
    void identify(const QString&) override {}
    void track(const QString&, const QString&) override {}
    void track(const QString&, const QString&, const QString&) override {}
    void track(const QString&, const QString&, std::int64_t) override {}
    void track(const QString&, const QString&, const QString&, std::int64_t) override {}
    bool enabled() const override { return false; }
    void setEnabled(bool) override {}
    bool paused() const override { return false; }
    void setPaused(bool) override {}
    QString userId() const override { return {}; }
    QString apiKey() const override { return {}; }
    void setApiKey(const QString&) override {}
};

struct Registry {
    std::mutex mutex;
    std::map<QString, NLFAnalytics::Factory> factories;
};

// Allocated once and never deleted, so that static objects can still use it while the program
// shuts down, whatever the order of their destruction.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

} // namespace

void NLFAnalytics::registerClass(const QString& name, Factory factory) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.factories[name] = std::move(factory);
}

std::shared_ptr<NLFAnalytics> NLFAnalytics::makeClient(const QString& className) {
    if (className == QLatin1String("NLFMatomoAnalytics"))
        return NLFMatomoAnalytics::create();
    // The factory is copied under the lock and called after its release: one that itself calls
    // registerClass() or makeClient() would otherwise block on the mutex.
    Factory factory;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto it = r.factories.find(className);
        if (it != r.factories.end())
            factory = it->second;
    }
    std::shared_ptr<NLFAnalytics> client = factory ? factory() : nullptr;
    return client ? client : std::make_shared<NLFNullAnalytics>();
}

const std::shared_ptr<NLFAnalytics>& NLFAnalytics::analytics() {
    static dispatch::OnceFlag flag;
    static std::shared_ptr<NLFAnalytics>* client = nullptr;
    dispatch::once(flag, [] {
        QVariant name = ApplicationInfo::objectForInfoDictionaryKey(QStringLiteral("NLFAnalyticsClass"));
        // Lives until the program ends.
        client = new std::shared_ptr<NLFAnalytics>(
            makeClient(name.isValid() ? name.toString() : QStringLiteral("NLFMatomoAnalytics")));
    });
    return *client;
}

} // namespace nl
