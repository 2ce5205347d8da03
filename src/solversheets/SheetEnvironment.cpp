#include "solversheets/SheetEnvironment.h"

#include "app/Panes.h"
#include "app/Preferences.h"
#include "document/AlertPresenter.h"
#include "document/LibraryDocument.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"

#include <unordered_map>

#include <QCoreApplication>

namespace nl::solversheets {

SheetEnvironment SheetEnvironment::ofWindow(app::LibraryWindow& window, const app::Preferences* preferences) {
    SheetEnvironment environment;
    environment.document = window.libraryDocument();
    environment.window = &window;
    environment.defaults = app::preferenceStore(preferences);
    return environment;
}

UserDefaults& SheetEnvironment::userDefaults() const {
    return defaults ? *defaults : *app::preferenceStore(nullptr);
}

PlateSolveServices SheetEnvironment::reportServices() const {
    PlateSolveServices filled = services;
    if (!filled.console && document)
        filled.console = document->console();
    if (!filled.analytics && document)
        filled.analytics = document->analytics();
    if (!filled.notStored && document)
        filled.notStored = [weak = std::weak_ptr(document)](const QString& name, const QString& why) {
            const auto library = weak.lock();
            const auto presenter = library ? library->alertPresenter() : nullptr;
            if (!presenter)
                return;
            document::Alert alert;
            alert.messageText =
                QCoreApplication::translate("SheetEnvironment", "The plate solution of “%1” was not stored.")
                    .arg(name);
            alert.informativeText = why;
            alert.buttons = {QCoreApplication::translate("SheetEnvironment", "OK")};
            presenter->present(alert, library->mainWindowController().get(), [](document::AlertResponse) {});
        };
    return filled;
}

void SheetEnvironment::requestImagePairs(std::vector<std::shared_ptr<MOVersion>> versions,
                                         app::VersionImagePairBlock block) const {
    const QString title = QStringLiteral("Astrometric Matching…");
    if (imagePairs) {
        imagePairs(std::move(versions), title, std::move(block));
        return;
    }
    if (window)
        app::versionImagePairProgressSheet(*window, std::move(versions), title, std::move(block));
}

std::vector<std::shared_ptr<MOVersion>> solvableVersions(const document::LibraryDocument& document,
                                                         const QStringList& uuids) {
    const auto context = document.managedObjectContext();
    if (!context || uuids.isEmpty())
        return {};
    const QSet<QString> wanted(uuids.begin(), uuids.end());
    std::unordered_map<QString, std::shared_ptr<MOVersion>> byUUID;
    for (const auto& version : MOVersion::versionsWithUUIDs(wanted, context))
        if (version && version->isEditableVersion() && !version->isMatch())
            byUUID.emplace(version->uuid(), version);
    std::vector<std::shared_ptr<MOVersion>> ordered;
    for (const QString& uuid : uuids)
        if (const auto found = byUUID.find(uuid); found != byUUID.end()) {
            ordered.push_back(found->second);
            byUUID.erase(found);
        }
    return ordered;
}

} // namespace nl::solversheets
