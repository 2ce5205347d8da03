#pragma once

// The usage-analytics client interface. Commands all over the program record events (a category
// such as "View" or "Image" and an action naming the command, sometimes with a name or a number);
// the client keeps them, caches them to files and sends them in bulk while the user lets it.
//
// The process has one client, analytics(), created on first use and kept until the program
// ends: the class named by the information key "NLFAnalyticsClass" (default
// "NLFMatomoAnalytics"), or a client that ignores every call when no class of that name exists.
// Every operation may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>

#include <QString>

namespace nl {

class NLFAnalytics {
public:
    using Factory = std::function<std::shared_ptr<NLFAnalytics>()>;

    virtual ~NLFAnalytics() = default;

    static const std::shared_ptr<NLFAnalytics>& analytics();
    // Makes a client class known by name, for "NLFAnalyticsClass". Register before the first
    // call of analytics().
    static void registerClass(const QString& name, Factory factory);
    // The client of the class with that name; a client that ignores every call when none exists.
    static std::shared_ptr<NLFAnalytics> makeClient(const QString& className);

    // Sets the installation's user id and records a description of the machine.
    virtual void identify(const QString& userId) = 0;
    virtual void track(const QString& category, const QString& action) = 0;
    virtual void track(const QString& category, const QString& action, const QString& name) = 0;
    virtual void track(const QString& category, const QString& action, std::int64_t value) = 0;
    virtual void track(const QString& category, const QString& action, const QString& name,
                       std::int64_t value) = 0;

    // Recording: while off, nothing is written or sent (events still collect in memory).
    virtual bool enabled() const = 0;
    virtual void setEnabled(bool enabled) = 0;
    // Sending: while paused, cache files accumulate and nothing is sent.
    virtual bool paused() const = 0;
    virtual void setPaused(bool paused) = 0;

    virtual QString userId() const = 0;
    virtual QString apiKey() const = 0;
    virtual void setApiKey(const QString& apiKey) = 0;
};

} // namespace nl
