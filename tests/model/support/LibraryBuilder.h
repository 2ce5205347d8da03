#pragma once

// Builders of library content for the version and stack tests, over a TestLibraryDocument with a
// renderer double that records what it was asked to remove (and whether the store still
// had the version's row then).

#include "TestLibraryDocument.h"
#include "model/AlbumCounters.h"
#include "model/LibrarySchema.h"
#include "model/VersionRenderer.h"

#include <functional>
#include <map>
#include <ostream>

#include <QDateTime>

namespace nl::album_counters {

inline void PrintTo(const Counts& counts, std::ostream* os) {
    *os << "{favorite " << counts.favorite << ", archived " << counts.archived << ", deleted "
        << counts.deleted << "}";
}

} // namespace nl::album_counters

namespace nl::test {

class TestRenderEngine : public VersionRenderer {
public:
    QVariantMap renderOptions(const std::shared_ptr<MOVersion>& version) override {
        return options[version->uuid()];
    }
    void sync(const std::shared_ptr<MOVersion>& version, const QVariantMap& values) override {
        options[version->uuid()] = values;
    }
    void remove(const std::shared_ptr<MOVersion>& version) override {
        removed << version->uuid();
        if (onRemove)
            onRemove(version);
    }
    // The model asks for no images: none are rendered.
    void image(const std::shared_ptr<MOVersion>&, ImageCompletion) override {}
    Expected<std::shared_ptr<MOImage>> imageIfDone(const std::shared_ptr<MOVersion>&) override {
        return nullptr;
    }
    Expected<std::shared_ptr<MOImage>> masterImage(const std::shared_ptr<MOVersion>&) override {
        return nullptr;
    }
    void closeExceptImageVersions(const VersionSet&) override {}
    double fractionCompleted() override { return 1.0; }
    void cancel() override {}
    void terminate() override {}

    std::map<QString, QVariantMap> options;
    QStringList removed;
    std::function<void(const std::shared_ptr<MOVersion>&)> onRemove;
};

class LibraryBuilder {
public:
    explicit LibraryBuilder(const graph::ContextPtr& context) : m_context(context) {}

    template <typename T>
    std::shared_ptr<T> make() {
        return contextops::newObject<T>(m_context);
    }

    // An album with its implicit stack.
    std::shared_ptr<MOAlbum> album(const QString& name, int folderState = 1,
                                   const std::shared_ptr<MOFolder>& parent = nullptr) {
        auto album = make<MOAlbum>();
        album->setName(name);
        album->setFolderType(1);
        album->setFolderState(folderState);
        album->setParent(parent);
        make<MOStack>()->setAlbum(album);
        return album;
    }

    std::shared_ptr<MOMaster> master() { return make<MOMaster>(); }

    // A visible version (number 1 unless given) of a new master, in the stack when one is given.
    std::shared_ptr<MOVersion> version(const std::shared_ptr<MOStack>& stack = nullptr, int number = 1,
                                       std::shared_ptr<MOMaster> owner = nullptr) {
        if (!owner)
            owner = master();
        auto version = make<MOVersion>();
        version->setMaster(owner);
        version->setVersionNumber(number);
        version->setStack(stack);
        return version;
    }

    // A version in the album's implicit stack.
    std::shared_ptr<MOVersion> loose(const std::shared_ptr<MOAlbum>& album) {
        return version(album->implicitStack());
    }

    // An explicit stack of n new versions in the album, their exposures a minute apart from
    // `start`, the first one its pick; its stack version made as stacking makes it.
    std::shared_ptr<MOStack>
    explicitStack(const std::shared_ptr<MOAlbum>& album, int n,
                  const QDateTime& start = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC)) {
        auto stack = make<MOStack>();
        stack->setAlbum(album);
        for (int i = 0; i < n; ++i) {
            auto member = version(stack);
            member->setName(QStringLiteral("Frame %1").arg(i + 1));
            member->setExposureDate(start.addSecs(60 * i));
        }
        MOStackVersion::stackVersionWithStack(stack);
        return stack;
    }

private:
    graph::ContextPtr m_context;
};

inline VersionSet setOf(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    return VersionSet(versions.begin(), versions.end());
}

inline QSet<QString> uuidSet(const VersionSet& versions) {
    return MOVersion::uuidsFromVersions(versions);
}

} // namespace nl::test
