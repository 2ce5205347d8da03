#pragma once

// The lines the process console was given while an object of this class lived, for tests that
// check what an operation logged.

#include "foundation/console/NLFConsole.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <QStringList>

namespace nl::test {

class ConsoleLines {
public:
    ConsoleLines() : m_start(NLFConsole::sharedConsole()->lines().size()) {}

    std::vector<NLFConsoleLine> lines() const {
        const auto all = NLFConsole::sharedConsole()->lines();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(m_start, all.size())), all.end()};
    }
    // The lines' texts.
    QStringList texts() const {
        QStringList out;
        for (const auto& line : lines())
            out << line.s;
        return out;
    }

private:
    std::size_t m_start;
};

} // namespace nl::test
