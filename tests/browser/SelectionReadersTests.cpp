// Browser commands that read the pictures of every selected version, with the library's own render
// engine, on the road a user takes: three lights selected and one of them shown, so that the engine
// keeps the pixels of that one only. Reset with master sync must take each master version's
// attributes from its own master, and New Master must make each new master of its own version's
// picture (support/BlockPictures.h: a blank or repeated picture fails).

#include "BrowserTestSupport.h"
#include "browser/ResetWindowController.h"
#include "browser/commands/EditCommands.h"
#include "browser/commands/VersionCommands.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"
#include "render/engine/RenderEngine.h"
#include "render/previews/RenderPreviews.h"
#include "support/BlockPictures.h"

#include <map>
#include <mutex>

#include <QCheckBox>
#include <QComboBox>

#include <gtest/gtest.h>

namespace nl::browser::test {
namespace {

using namespace std::chrono_literals;
using document::test::runUntil;
namespace n = document::notifications;

constexpr int Lights = 3;

class SelectionReadersTest : public BrowserFixture {
public:
    void adjustOptions(document::LibraryDocument::Options& o) override {
        o.renderEngineFactory = {}; // the library's own engine
        o.clock = document::DocumentClock::system();
    }
    void SetUp() override {
        BrowserFixture::SetUp();
        const auto album = build().album(QStringLiteral("Lights"));
        VersionSet selection;
        for (int i = 0; i < Lights; ++i) {
            const QString file = path(QStringLiteral("light%1.fits").arg(i + 1));
            // Each file names its own field, which its master version reads.
            ASSERT_TRUE(
                nl::test::blocks::writeFrame(i, file, {QStringLiteral("OBJECT  = 'Field %1'").arg(i + 1)}));
            auto imported = MOVersion::masterFromURL(QUrl::fromLocalFile(file), context);
            ASSERT_TRUE(imported) << imported.error().debugDescription().toStdString();
            const auto version = imported->firstObject();
            version->setName(QStringLiteral("Light %1").arg(i + 1));
            version->setStack(album->implicitStack());
            lights.push_back(version);
            selection.insert(version);
        }
        selectFolder(album);
        document->setSelectedVersions(selection);
        document->post(document::events::WillFocusVersion{lights[1]->uuid()}, nullptr);
        drain();
    }

    std::shared_ptr<MOVersion> masterVersionOf(const std::shared_ptr<MOVersion>& version) const {
        const auto master = version->master();
        return master ? master->masterVersion() : nullptr;
    }

    std::vector<std::shared_ptr<MOVersion>> lights;
};

// The library's record of each field went stale; Reset, reading the master files again and
// replacing the metadata, gives each master version and each light its own file's field back.
TEST_F(SelectionReadersTest, ResetWithMasterSyncResetsEachVersionFromItsOwnMaster) {
    // Binned, each light's rendered picture is not its master's: the master is an image of its own,
    // which a render of a version not shown lets go.
    for (const auto& light : lights) {
        QVariantMap options = document->renderEngine()->renderOptions(light);
        options.insert(QStringLiteral("Binning.enable"), true);
        options.insert(QStringLiteral("Binning.x"), 2.0);
        options.insert(QStringLiteral("Binning.y"), 2.0);
        document->renderEngine()->sync(light, options);
    }
    for (int i = 0; i < Lights; ++i) {
        const auto masterVersion = masterVersionOf(lights[i]);
        ASSERT_TRUE(masterVersion);
        ASSERT_EQ(masterVersion->objectName(), QStringLiteral("Field %1").arg(i + 1));
        masterVersion->setObjectName(QStringLiteral("Stale"));
        lights[i]->setObjectName(QStringLiteral("Stale"));
    }
    BusRecorder bus;
    browser->editCommands().resetVersions({});
    auto* sheet = browser->editCommands().resetSheet();
    ASSERT_TRUE(sheet);
    sheet->metadataPopupButton()->setCurrentIndex(2); // replace with the master's
    sheet->syncMasterButton()->setChecked(true);
    sheet->ok();
    ASSERT_TRUE(runUntil([&] { return !bus.named(n::WillUpdateVersionsNotification).empty(); }, 120s));
    drain();

    QStringList fields; // each light's field and its master version's, in the lights' order
    for (const auto& light : lights)
        fields << light->objectName() + u'/' + masterVersionOf(light)->objectName();
    EXPECT_EQ(fields, QStringList({"Field 1/Field 1", "Field 2/Field 2", "Field 3/Field 3"}));
    EXPECT_TRUE(alerts->alerts.empty());
}

// New Master: three new masters, each of its own light's picture (read back through a render of
// the new master alone, as the light's own picture is made displayable).
TEST_F(SelectionReadersTest, NewMasterMakesEachMasterOfItsOwnVersionsPicture) {
    browser->versionCommands().newMaster(QVariant());
    const auto made = [&] {
        return contextops::fetchObjectsForEntity<MOVersion>(
            context, QStringLiteral("name BEGINSWITH %@ AND versionNumber > 0"),
            {QStringLiteral("Master of")});
    };
    ASSERT_TRUE(runUntil([&] { return made().size() == std::size_t(Lights); }, 120s));
    drain();
    auto engine = std::dynamic_pointer_cast<render::RenderEngine>(document->renderEngine());
    ASSERT_TRUE(engine);
    std::mutex mutex;
    std::map<QString, int> shown; // new master → the light whose picture it shows
    for (const auto& master : made())
        engine->renderForUse(
            master, [&mutex, &shown, name = master->name()](Expected<std::shared_ptr<MOImage>> image) {
                int block = -2;
                if (image && *image)
                    if (auto picture = render::RenderPictures::newAutoSTFImage(**image))
                        block = nl::test::blocks::brightBlock(*picture);
                std::lock_guard lock(mutex);
                shown[name] = block + 1;
            });
    ASSERT_TRUE(runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return shown.size() == std::size_t(Lights);
        },
        120s));
    EXPECT_EQ(shown, (std::map<QString, int>{
                         {"Master of Light 1", 1}, {"Master of Light 2", 2}, {"Master of Light 3", 3}}));
    EXPECT_TRUE(alerts->alerts.empty());
}

} // namespace
} // namespace nl::browser::test
