#pragma once

// Helpers of the application-shell tests: a temporary home for every folder the program writes
// (settings, data, runtime), in-memory user defaults, and packages made by the library tool.

#include "../document/RunUntil.h"
#include "platform/UserDefaults.h"

#include <chrono>
#include <functional>

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nl::app::test {

using namespace std::chrono_literals;

// Runs the event loop until the predicate holds or the time-out passes; the predicate's last value.
inline bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 10s) {
    return document::test::runUntil(predicate, timeout);
}

class ShellFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    const std::shared_ptr<UserDefaults>& defaults() const { return m_defaults.defaults(); }

    QTemporaryDir m_dir;
    ScopedStandardUserDefaults m_defaults;
};

} // namespace nl::app::test
