#pragma once

// New versions and masters from the browser: New Version from Master and Duplicate Version (each
// one undo step), and New Master (masters made from the rendered images in the background with
// an activity item; not undoable: a cancelled or failed run leaves no master and no file behind).
// Owned by the browser, which registers actions() as its action handlers. Main thread only.

#include "browser/BrowserActionValidator.h"
#include "browser/commands/UnitActions.h"
#include "model/MOObject.h"

#include <memory>
#include <span>
#include <vector>

#include <QCoreApplication>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QVariant>

namespace nl::graph {
class Context;
}

namespace nl::browser {

class CommandHost;

// What New Version from Master and Duplicate Version keep for their undo and redo: the versions
// they were made from, which they refresh.
struct NewVersionStep {
    QSet<QString> versions;
};
using NewVersionStepPtr = std::shared_ptr<const NewVersionStep>;

class VersionCommands {
    Q_DECLARE_TR_FUNCTIONS(nl::browser::BrowserController)
public:
    explicit VersionCommands(CommandHost& host) : m_host(host) {}

    // Undoable; undo and redo get the step back as the sender.
    void newMasterVersion(const QVariant& sender);
    void duplicateVersion(const QVariant& sender);
    void newMaster(const QVariant& sender);
    bool canNewVersion() const;
    bool canNewMasterVersion() const { return canNewVersion(); }
    bool canDuplicateVersion() const { return canNewVersion(); }
    bool canNewMaster() const;
    // The image type of a master made from a version of the type ("dark" → "MasterDark").
    static QString masterImageType(const QString& imageType);

    static std::span<const BrowserActionValidator::Row> validationRows();

    // The routed actions this unit answers (UnitActions.h).

    static std::span<const UnitAction<VersionCommands>> actions();

private:
    // The versions the step carries (undo and redo), else clickedOrSelection().
    VersionSet stepVersions(const NewVersionStepPtr& step) const;
    void finishNewMaster(const std::shared_ptr<graph::Context>& child,
                         const std::vector<std::shared_ptr<MOVersion>>& made);
    // The new versions that lie in explicit stacks join them (stack_join::joinStack) and the
    // stacks hear of their new members; answers the stack versions of those stacks.
    VersionSet joinStacks(const VersionSet& versions);

    CommandHost& m_host;
};

} // namespace nl::browser

Q_DECLARE_METATYPE(nl::browser::NewVersionStepPtr)
