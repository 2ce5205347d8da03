#pragma once

// A note sheet that a test ends by hand, with the text the test gives it: for the commands that
// open the note sheet another library provides.

#include "browser/EditSheets.h"

#include <functional>
#include <utility>

namespace nl::browser::test {

class ScriptedNoteSheet final : public NoteSheet {
public:
    void open(std::function<void(bool)> ended) override { m_ended = std::move(ended); }
    AttributedString attributedString() const override { return text; }
    void end(bool saved) {
        auto ended = std::move(m_ended);
        ended(saved);
    }
    AttributedString text{QStringLiteral("edited")};

private:
    std::function<void(bool)> m_ended;
};

} // namespace nl::browser::test
