#pragma once

// The browser's stacking commands and the review of stack members. Stack and Unstack write render
// options, which no undo puts back, so they are not undoable and clear the undo history: an older
// step undone after them would meet another graph. Review (the pick of a stack, weights one step
// up or down, accept (1) and reject (0)) and the stacking of a drop are undo steps; the drop's undo
// and redo also put back the render options its joining versions took. Owned by the
// browser, which registers actions() as its action handlers. Main thread only.

#include "browser/BrowserActionValidator.h"
#include "browser/commands/UnitActions.h"
#include "browser/commands/VersionStep.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include <QByteArray>
#include <QCoreApplication>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace nl::browser {

class CommandHost;

// What a stack step keeps besides the changed versions: the version picked, or the target a drop
// stacked the dropped versions with (copies of them when duplicating), the stacks it made and the
// render options of the versions whose options it changed, before and after (by UUID).
struct StackStep : VersionStep {
    QString target;
    bool duplicate = false;
    QSet<QString> madeStacks;
    std::map<QString, QVariantMap> priorOptions;
    std::map<QString, QVariantMap> joinedOptions;
};
using StackStepPtr = std::shared_ptr<StackStep>;

class StackCommands {
    Q_DECLARE_TR_FUNCTIONS(nl::browser::BrowserController)
public:
    explicit StackCommands(CommandHost& host) : m_host(host) {}

    void stack(const QVariant& sender);
    void unstack(const QVariant& sender);
    bool canStack() const;
    bool canUnstack() const;
    void pickVersion(const QVariant& sender);
    void promote(const QVariant& sender);
    void demote(const QVariant& sender);
    void accept(const QVariant& sender);
    void reject(const QVariant& sender);
    bool canPickVersion() const;
    bool canPromote() const;
    bool canDemote() const;
    bool canAccept() const;
    bool canReject() const;
    // The undoable stacking of a drop (copies of the versions when duplicating): one step
    // "stackWithTargetVersion" whose sender is the step.
    void stackDrop(const VersionSet& versions, const std::shared_ptr<MOVersion>& target, bool duplicate);
    void stackWithTargetVersion(const QVariant& sender);

    static std::span<const BrowserActionValidator::Row> validationRows();

    // The routed actions this unit answers (UnitActions.h).

    static std::span<const UnitAction<StackCommands>> actions();

private:
    void reviewCommand(const QByteArray& name, const QVariant& sender, const QString& actionName,
                       const QString& changedKey,
                       const std::function<std::optional<VersionSet>(StackStep& step)>& change);

    CommandHost& m_host;
};

} // namespace nl::browser

Q_DECLARE_METATYPE(nl::browser::StackStepPtr)
