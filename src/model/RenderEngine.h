#pragma once

// What the library model uses of a library's render engine. The render subsystem derives the
// engine from this class and installs its adjustment test.

#include <functional>
#include <memory>

#include <QVariantMap>

namespace nl {

class MOVersion;

class RenderEngine {
public:
    virtual ~RenderEngine() = default;

    // The version's current render options (its render task is made when missing).
    virtual QVariantMap renderOptions(const std::shared_ptr<MOVersion>& version) = 0;
    // Stores new render options; the task resets what the changed adjustments invalidate.
    virtual void sync(const std::shared_ptr<MOVersion>& version, const QVariantMap& options) = 0;
    // Deletes the version's render folder under file coordination.
    virtual void remove(const std::shared_ptr<MOVersion>& version) = 0;

    // Whether the options switch on any adjustment step (the version's hasAdjustments). Answers
    // NO until the render subsystem installs its test.
    static bool hasAdjustments(const QVariantMap& options) {
        const auto& test = adjustmentTest();
        return test ? test(options) : false;
    }
    static void setAdjustmentTest(std::function<bool(const QVariantMap&)> test) {
        adjustmentTest() = std::move(test);
    }

private:
    static std::function<bool(const QVariantMap&)>& adjustmentTest() {
        static std::function<bool(const QVariantMap&)> test;
        return test;
    }
};

} // namespace nl
