#include "browser/commands/VersionStep.h"

#include "model/ContextOperations.h"
#include "model/MOVersion.h"

namespace nl::browser {

VersionSet stepVersions(const CommandHost& host, const VersionStep& step) {
    if (step.dropped.isEmpty())
        return host.clickedOrSelection();
    VersionSet found = MOVersion::versionsWithUUIDs(step.dropped, host.context());
    std::erase_if(found, [](const auto& version) { return objectops::wasDeleted(*version); });
    return found;
}

VersionSet expandedStepVersions(const CommandHost& host, const VersionStep& step) {
    if (step.dropped.isEmpty())
        return host.expandedSelection(); // expanded from the selection in place, not from a copy
    const auto context = host.context();
    return context ? MOVersion::expandVersions(stepVersions(host, step), context) : VersionSet{};
}

} // namespace nl::browser
