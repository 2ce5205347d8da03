#pragma once

// The browser's menu and toolbar validation as one table: for each routed action the persona it
// needs, the test that enables it and the state, title or tooltip it puts on the item. The first
// row whose action matches applies; an action without a row is enabled.
// BrowserController::validateAction applies the answer to the item (enabled, a check mark or a
// mixed mark, a title, a tooltip) and rebuilds the album and Open With submenus of their parent
// items. Main thread only.

#include "document/LibraryDocumentWindowController.h"

#include <optional>
#include <span>

#include <QByteArray>
#include <QString>

namespace nl::browser {

class BrowserController;

// What one validation answers.
struct BrowserValidation {
    bool enabled = true;
    // 1 on, 0 off, -1 mixed; none: the item's state is not the validation's.
    std::optional<int> state;
    std::optional<QString> title;
    // The item's tooltip (empty: the item's own); none: the tooltip is not the validation's.
    std::optional<QString> toolTip;
};

// What a validation reads once: the item, the window's persona, the lock.
struct ValidationInput {
    QByteArray action;
    int tag = 0;
    // The item stands for one object of a rebuilt submenu (an album item), not for its parent.
    bool representsObject = false;
    Persona persona = Persona::Library;
    bool locked = false;
};

class BrowserActionValidator {
public:
    // Which personas a row allows: every one, all but image search, the library only.
    enum class PersonaRule { Any, NotSearch, Library };
    struct Row {
        const char* action;
        PersonaRule persona;
        bool (*enabled)(BrowserController& browser, const ValidationInput& input);
        std::optional<int> (*state)(BrowserController& browser, const ValidationInput& input) = nullptr;
        std::optional<QString> (*title)(BrowserController& browser, bool enabled) = nullptr;
        QString (*toolTip)(BrowserController& browser, bool enabled) = nullptr;
    };

    static std::span<const Row> rows();
    static const Row* rowFor(const QByteArray& action);
    static BrowserValidation validate(BrowserController& browser, const ValidationInput& input);
};

} // namespace nl::browser
