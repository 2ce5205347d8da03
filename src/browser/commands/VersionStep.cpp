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

} // namespace nl::browser
