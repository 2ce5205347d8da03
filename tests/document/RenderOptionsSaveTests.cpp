// What the user sets on a version lies in its render options, beside the store: every change marks
// the library as holding unsaved work, and every save (an autosave too) writes them. A process
// killed after the autosave window keeps what was set in each inspector, on a layer and by a drop
// onto a stack. A package renamed while open closes as cleanly as one that stayed where it was.

#include "DocumentTestSupport.h"
#include "LibraryTool.h"
#include "document/ImportService.h"
#include "document/LibraryPackage.h"
#include "image/MOImage.h"
#include "model/MOAlbum.h"
#include "model/MOStack.h"
#include "model/StackJoin.h"
#include "platform/UndoManager.h"
#include "platform/UserDefaults.h"
#include "platform/graph/Store.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderTask.h"
#include "renderoptions/OptionKeys.h"
#include "support/ExpectedAssertions.h"
#include "support/sky/SkyFiles.h"

#include <csignal>
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

namespace nl::document::test {
namespace {

namespace key = renderoptions::key;

const char* const killedEditorVariable = "NL_RENDER_OPTIONS_KILL_CHILD";

// The frames of the test library, one per edit, a dark to calibrate with and the stack's members.
const QStringList frameNames{QStringLiteral("cal"),    QStringLiteral("cosmetic"), QStringLiteral("crop"),
                             QStringLiteral("rotate"), QStringLiteral("layer"),    QStringLiteral("dark"),
                             QStringLiteral("m1"),     QStringLiteral("m2"),       QStringLiteral("m3"),
                             QStringLiteral("drop")};
const QStringList memberNames{QStringLiteral("m1"), QStringLiteral("m2"), QStringLiteral("m3")};

LibraryDocument::Options engineOptions(std::chrono::milliseconds autosave = std::chrono::milliseconds(5000)) {
    LibraryDocument::Options o;
    o.trackMemoryPressure = false;
    o.autosaveDelay = autosave;
    o.autosaveMaxDelay = 3 * autosave;
    // Stacks made here are plain: the edits below switch alignment and normalization on.
    o.preferences = UserDefaults::makeInMemory();
    o.preferences->setInteger(0, QStringLiteral("StackType"));
    o.importOptions.defaults = o.preferences;
    o.importOptions.physicalCores = 2;
    o.importOptions.maxConcurrentTasks = 2;
    return o;
}

std::shared_ptr<render::RenderEngine> engineOf(const std::shared_ptr<LibraryDocument>& document) {
    return std::dynamic_pointer_cast<render::RenderEngine>(document->renderEngine());
}

std::shared_ptr<MOVersion> versionNamed(const std::shared_ptr<LibraryDocument>& document,
                                        const QString& name) {
    for (const auto& version : contextops::fetchObjectsForEntity<MOVersion>(document->managedObjectContext()))
        // The version shown in the album (not the master's own).
        if (!version->isStackMasterVersion() && version->stack() &&
            QFileInfo(version->name()).completeBaseName() == name)
            return version;
    return nullptr;
}

std::shared_ptr<MOVersion> stackVersionOf(const std::shared_ptr<LibraryDocument>& document) {
    const auto member = versionNamed(document, QStringLiteral("m1"));
    const auto stack = member ? member->stack() : nullptr;
    return stack ? std::static_pointer_cast<MOVersion>(stack->stackVersion()) : nullptr;
}

// The Stack command and a drop onto a stack: the versions (a stack's members expanded) become one
// stack of their album; the joining versions take the stack's settings.
void stackAsTheBrowserDoes(const std::shared_ptr<LibraryDocument>& document, const VersionSet& given) {
    const auto context = document->managedObjectContext();
    auto engine = document->renderEngine();
    const VersionSet versions = MOVersion::expandVersions(given, context);
    MOAlbum::enumerateVersions(
        versions, [&](const std::shared_ptr<MOAlbum>& album, const VersionSet& group, bool&) {
            ASSERT_TRUE(album);
            const VersionSet joining = stack_join::joiningVersions(group);
            const auto replaced = stack_join::joinedStackVersionSettings(*engine, group);
            const auto made = MOStack::stack(group, album, context);
            ASSERT_TRUE(made);
            stack_join::joinStack(*engine, made, joining, 0);
            stack_join::giveStackVersionSettings(*engine, replaced, made->stackVersion());
            const auto stackVersion = made->stackVersion();
            if (!engine->renderOptions(stackVersion).value(key::stackEnable.name).toBool())
                engine->sync(stackVersion, QVariantMap{{key::pickUUID.name, made->pickVersion()->uuid()},
                                                       {key::stackEnable.name, true},
                                                       {key::stackType.name, 0},
                                                       {key::stackThreshold.name, 3.0}});
            engine->syncAttributes(stackVersion);
        });
}

// The library the edits start from: the frames imported loose into one album, three of them
// stacked, saved and closed.
void makeLibrary(const QString& package, const QString& frames) {
    const auto generator = nl::test::sky::typicalGenerator(64, 48, 3);
    ASSERT_TRUE(QDir().mkpath(frames));
    for (int i = 0; i < frameNames.size(); ++i) {
        const QString path = QDir(frames).filePath(frameNames[i] + QStringLiteral(".fits"));
        ASSERT_OK(nl::test::sky::writeFITS(generator.generate(nl::test::sky::frameSpec(
                                               nl::test::sky::FrameKind::Light, 60, std::uint64_t(i))),
                                           path));
    }
    auto made = LibraryDocument::newDocument(package, engineOptions());
    ASSERT_OK(made);
    auto document = *made;
    document->makeWindowControllers();
    std::optional<Expected<std::uint64_t>> imported;
    ImportOptions import;
    import.directoryURL = QUrl::fromLocalFile(QFileInfo(frames).absolutePath()); // one album "frames"
    document->libraryImportService()->importImages(
        {QUrl::fromLocalFile(frames)}, import.dictionary(), [&](Expected<std::uint64_t> count) {
            dispatch::Queue::main()->async([&imported, count] { imported = count; });
        });
    ASSERT_TRUE(runUntil([&] { return imported.has_value(); }, std::chrono::seconds(120)));
    ASSERT_OK(*imported);
    ASSERT_EQ(**imported, std::uint64_t(frameNames.size()));
    VersionSet members;
    for (const QString& name : memberNames)
        members.insert(versionNamed(document, name));
    stackAsTheBrowserDoes(document, members);
    ASSERT_OK(document->save());
    document->closeAndWait();
}

// What the Adjustments, Crop and Stack inspectors write (attributes' owners): the version's
// options with the section's settings laid over them, through the engine; the first two also
// keep the version's hasAdjustments, with undo off.
void writeAsTheInspectorsDo(const std::shared_ptr<LibraryDocument>& document,
                            const std::vector<std::shared_ptr<MOVersion>>& versions,
                            const QVariantMap& merged, bool setHasAdjustments) {
    auto engine = document->renderEngine();
    for (const auto& version : versions) {
        QVariantMap options = engine->renderOptions(version);
        options.insert(merged);
        engine->sync(version, options);
        if (setHasAdjustments)
            contextops::disableUndoRegistrationUsingBlockAndWait(document->managedObjectContext(), [&] {
                version->setHasAdjustments(renderoptions::hasAdjustments(options));
            });
    }
}

std::vector<std::shared_ptr<MOVersion>> members(const std::shared_ptr<LibraryDocument>& document) {
    std::vector<std::shared_ptr<MOVersion>> found;
    for (const QString& name : memberNames)
        found.push_back(versionNamed(document, name));
    return found;
}

// One edit a user makes, and what the reopened library must hold for it.
struct Edit {
    const char* what;
    std::function<void(const std::shared_ptr<LibraryDocument>&)> make;
    // The versions it changed and the options each must have.
    std::function<std::vector<std::shared_ptr<MOVersion>>(const std::shared_ptr<LibraryDocument>&)> versions;
    std::function<void(const QVariantMap& options, const std::shared_ptr<LibraryDocument>&)> check;
};

std::vector<Edit> edits() {
    const auto named = [](const char* name) {
        return [name](const std::shared_ptr<LibraryDocument>& document) {
            return std::vector<std::shared_ptr<MOVersion>>{versionNamed(document, QString::fromLatin1(name))};
        };
    };
    return {
        {"Adjustments: calibration",
         [](const auto& document) {
             writeAsTheInspectorsDo(
                 document, {versionNamed(document, QStringLiteral("cal"))},
                 {{key::calibrateEnable.name, true},
                  {key::calibrateDarkUUID.name, versionNamed(document, QStringLiteral("dark"))->uuid()}},
                 true);
         },
         named("cal"),
         [](const QVariantMap& options, const auto& document) {
             EXPECT_TRUE(options.value(key::calibrateEnable.name).toBool());
             EXPECT_EQ(options.value(key::calibrateDarkUUID.name).toString(),
                       versionNamed(document, QStringLiteral("dark"))->uuid());
         }},
        {"Adjustments: cosmetic correction",
         [](const auto& document) {
             writeAsTheInspectorsDo(document, {versionNamed(document, QStringLiteral("cosmetic"))},
                                    {{QStringLiteral("CosmeticCorrection.enable"), true},
                                     {QStringLiteral("CosmeticCorrection.hotSigmaFactor"), 4.5}},
                                    true);
         },
         named("cosmetic"),
         [](const QVariantMap& options, const auto&) {
             EXPECT_TRUE(options.value(QStringLiteral("CosmeticCorrection.enable")).toBool());
             EXPECT_EQ(options.value(QStringLiteral("CosmeticCorrection.hotSigmaFactor")).toDouble(), 4.5);
         }},
        {"Crop: crop",
         [](const auto& document) {
             writeAsTheInspectorsDo(
                 document, {versionNamed(document, QStringLiteral("crop"))},
                 {{key::cropEnable.name, true}, {key::cropSize.name, QStringLiteral("{40, 30}")}}, true);
         },
         named("crop"),
         [](const QVariantMap& options, const auto&) {
             EXPECT_TRUE(options.value(key::cropEnable.name).toBool());
             EXPECT_EQ(options.value(key::cropSize.name).toString(), QStringLiteral("{40, 30}"));
         }},
        {"Crop: Rotate 90°",
         [](const auto& document) {
             writeAsTheInspectorsDo(document, {versionNamed(document, QStringLiteral("rotate"))},
                                    {{key::rotateEnable.name, true},
                                     {key::rotateAngle.name, 90.0},
                                     {key::rotateInterpolation.name, 0}},
                                    true);
         },
         named("rotate"),
         [](const QVariantMap& options, const auto&) {
             EXPECT_TRUE(options.value(key::rotateEnable.name).toBool());
             EXPECT_EQ(options.value(key::rotateAngle.name).toDouble(), 90.0);
         }},
        {"Stack: Type",
         [](const auto& document) {
             writeAsTheInspectorsDo(
                 document, {stackVersionOf(document)},
                 {{key::stackEnable.name, true}, {key::stackType.name, 1}, {key::stackThreshold.name, 3.0}},
                 false);
         },
         [](const auto& document) {
             return std::vector<std::shared_ptr<MOVersion>>{stackVersionOf(document)};
         },
         [](const QVariantMap& options, const auto&) {
             EXPECT_EQ(options.value(key::stackType.name).toInt(), 1);
         }},
        {"Stack: Align",
         [](const auto& document) {
             writeAsTheInspectorsDo(document, members(document), {{key::alignEnable.name, true}}, false);
         },
         members,
         [](const QVariantMap& options, const auto&) {
             EXPECT_TRUE(options.value(key::alignEnable.name).toBool());
         }},
        {"Stack: Normalize",
         [](const auto& document) {
             writeAsTheInspectorsDo(document, members(document),
                                    {{key::normalizeEnable.name, true}, {key::normalizeMode.name, 1}}, false);
         },
         members,
         [](const QVariantMap& options, const auto&) {
             EXPECT_TRUE(options.value(key::normalizeEnable.name).toBool());
             EXPECT_EQ(options.value(key::normalizeMode.name).toInt(), 1);
         }},
        {"Layer: visibility",
         [](const auto& document) {
             // The layer pane edits the image the canvas shows: rendered first.
             const auto version = versionNamed(document, QStringLiteral("layer"));
             auto engine = document->renderEngine();
             std::optional<bool> rendered;
             engine->image(version,
                           [&](Expected<std::shared_ptr<MOImage>> image) { rendered = image && *image; });
             // As the canvas does: asks until the render is done.
             ASSERT_TRUE(runUntil(
                 [&] {
                     (void)engine->imageIfDone(version);
                     return rendered.has_value();
                 },
                 std::chrono::seconds(60)));
             ASSERT_TRUE(*rendered);
             std::optional<bool> edited;
             engine->editLiveImage(
                 version, [](MOImage& image) { image.layers().front()->setVisible(false); },
                 [&](bool done) { edited = done; });
             ASSERT_TRUE(runUntil([&] { return edited.has_value(); }, std::chrono::seconds(30)));
             ASSERT_TRUE(*edited);
         },
         named("layer"),
         [](const QVariantMap& options, const auto&) {
             ASSERT_TRUE(options.contains(QStringLiteral("Layer.visible.L0")));
             EXPECT_FALSE(options.value(QStringLiteral("Layer.visible.L0")).toBool());
         }},
        {"Drop onto a stack",
         [](const auto& document) {
             stackAsTheBrowserDoes(document, {versionNamed(document, QStringLiteral("drop")),
                                              versionNamed(document, QStringLiteral("m2"))});
         },
         named("drop"),
         [](const QVariantMap& options, const auto& document) {
             // It joined with the members' settings (set above) and the stack's pick.
             const auto drop = versionNamed(document, QStringLiteral("drop"));
             ASSERT_TRUE(drop->stack());
             EXPECT_EQ(options.value(key::pickUUID.name).toString(), drop->stack()->pickVersion()->uuid());
             EXPECT_TRUE(options.value(key::alignEnable.name).toBool());
             EXPECT_TRUE(options.value(key::normalizeEnable.name).toBool());
         }},
    };
}

// The child: opens the library, makes every edit in order as the user would and goes on (the
// autosave short); once every edited version's options are written it says so in a file beside
// the library, and waits to be killed.
TEST(RenderOptionsKillChild, EditsUntilKilled) {
    const QString package = qEnvironmentVariable(killedEditorVariable);
    if (package.isEmpty())
        GTEST_SKIP() << "runs only as the child of the render options kill test";
    auto opened =
        LibraryDocument::openDocumentAndWait(package, engineOptions(std::chrono::milliseconds(100)));
    ASSERT_OK(opened);
    auto document = *opened;
    document->makeWindowControllers();
    std::vector<std::shared_ptr<MOVersion>> edited;
    for (const Edit& edit : edits()) {
        SCOPED_TRACE(edit.what);
        edit.make(document);
        for (const auto& version : edit.versions(document))
            edited.push_back(version);
    }
    // The edits are no undoable actions of their own (the drop is the Stack command's).
    const auto engine = engineOf(document);
    const auto written = [&] {
        for (const auto& version : edited)
            if (const auto task = engine->existingTask(version->uuid()); task && task->isDirty())
                return false;
        return !document->isDocumentEdited() && !document->isAutosaving();
    };
    QFile(QFileInfo(package).absolutePath() + QStringLiteral("/edited")).open(QIODevice::WriteOnly);
    if (runUntil(written, std::chrono::seconds(20)))
        QFile(QFileInfo(package).absolutePath() + QStringLiteral("/written")).open(QIODevice::WriteOnly);
    runUntil([] { return false; }, std::chrono::seconds(60));
}

TEST(RenderOptionsKill, WhatTheUserSetSurvivesAKillAfterTheAutosaveWindow) {
    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("K.nllibrary"));
    makeLibrary(package, folder.filePath(QStringLiteral("frames")));
    if (HasFatalFailure())
        return;

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(killedEditorVariable), package);
    child.setProcessEnvironment(environment);
    // Nothing left in a pipe nobody reads: the child's lines go where ours go.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=RenderOptionsKillChild.EditsUntilKilled")});
    ASSERT_TRUE(child.waitForStarted(30000));
    // Killed once its options are written, or when they are still not a good while after the
    // autosave window (100 ms, at most 300 ms after the first change): the child waits 20 s.
    const auto exists = [&](const char* name) {
        return QFileInfo::exists(folder.filePath(QString::fromLatin1(name)));
    };
    for (int waited = 0; !exists("edited") && waited < 120000 && child.state() == QProcess::Running;
         waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int waited = 0; !exists("written") && waited < 25000 && child.state() == QProcess::Running;
         waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(child.state(), QProcess::Running) << "the child ended before it was killed";
    ASSERT_TRUE(exists("edited")) << "the child made no edits";
    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
    child.waitForFinished(30000);
    EXPECT_TRUE(exists("written"))
        << "the edited options were still unwritten long after the autosave window";

    auto reopened = LibraryDocument::openDocumentAndWait(package, engineOptions());
    ASSERT_OK(reopened);
    auto document = *reopened;
    document->makeWindowControllers();
    for (const Edit& edit : edits()) {
        SCOPED_TRACE(edit.what);
        for (const auto& version : edit.versions(document)) {
            ASSERT_TRUE(version);
            edit.check(document->renderEngine()->renderOptions(version), document);
        }
    }
    // The turned version renders with its turn.
    const auto rotated = versionNamed(document, QStringLiteral("rotate"));
    std::optional<Expected<std::shared_ptr<MOImage>>> image;
    document->renderEngine()->image(rotated,
                                    [&](Expected<std::shared_ptr<MOImage>> rendered) { image = rendered; });
    ASSERT_TRUE(runUntil(
        [&] {
            (void)document->renderEngine()->imageIfDone(rotated);
            return image.has_value();
        },
        std::chrono::seconds(60)));
    ASSERT_OK(*image);
    ASSERT_TRUE(**image);
    const auto used = (**image)->renderOptions();
    ASSERT_TRUE(used.has_value()) << "the turned version rendered without its steps";
    EXPECT_TRUE(used->value(key::rotateEnable.name).toBool());
    EXPECT_EQ(used->value(key::rotateAngle.name).toDouble(), 90.0);
    document->closeAndWait();
}

// A change of a version's options alone (no store change) is unsaved work: the autosave writes
// it, and it never enters the undo history. A locked library writes nothing and stays unedited.
TEST(RenderOptionsSave, AnOptionsChangeIsSavedByTheAutosaveAndIsNoUndoableAction) {
    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("A.nllibrary"));
    makeLibrary(package, folder.filePath(QStringLiteral("frames")));
    if (HasFatalFailure())
        return;
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "unlocked");
        auto clock = std::make_shared<ManualClock>();
        auto o = engineOptions();
        o.clock = clock;
        auto opened = LibraryDocument::openDocumentAndWait(package, o);
        ASSERT_OK(opened);
        auto document = *opened;
        document->makeWindowControllers();
        if (locked) {
            std::optional<Expected<void>> done;
            document->lockDocument([&](Expected<void> result) { done = result; });
            ASSERT_TRUE(done && *done);
        }
        const auto undo = document->managedObjectContext()->undoManager();
        const auto stackVersion = stackVersionOf(document);
        const QString file =
            QDir(package).filePath(QStringLiteral("Versions/%1/%2/%2.plist")
                                       .arg(stackVersion->uuid().left(2), stackVersion->uuid()));
        const QDateTime before = QFileInfo(file).lastModified();
        const qint64 type = locked ? 3 : 2;
        writeAsTheInspectorsDo(document, {stackVersion}, {{key::stackType.name, type}}, false);
        const auto engine = engineOf(document);
        const auto task = engine->existingTask(stackVersion->uuid());
        ASSERT_TRUE(task);
        if (locked) {
            drain();
            runUntil([] { return false; }, std::chrono::milliseconds(200));
            EXPECT_FALSE(document->isDocumentEdited()) << "a locked library holds nothing to save";
            clock->advance(std::chrono::seconds(20));
            drain();
            EXPECT_EQ(QFileInfo(file).lastModified(), before) << "a locked library wrote options";
            EXPECT_TRUE(task->isDirty());
        } else {
            ASSERT_TRUE(runUntil([&] { return document->isDocumentEdited(); }));
            EXPECT_TRUE(document->hasScheduledAutosave());
            EXPECT_FALSE(undo && undo->canUndo()) << "an options change is no undoable action";
            clock->advance(std::chrono::seconds(6));
            ASSERT_TRUE(runUntil([&] { return !task->isDirty() && !document->isAutosaving(); }));
            EXPECT_FALSE(document->isDocumentEdited());
            EXPECT_EQ(QFileInfo(file).lastModified() != before, true) << "the autosave wrote no options";
        }
        // What the file holds is what the engine reads back once the task is made again.
        document->closeAndWait();
        auto again = LibraryDocument::openDocumentAndWait(package, engineOptions());
        ASSERT_OK(again);
        EXPECT_EQ((*again)
                      ->renderEngine()
                      ->renderOptions(stackVersionOf(*again))
                      .value(key::stackType.name)
                      .toLongLong(),
                  locked ? 2 : type);
        (*again)->closeAndWait();
        if (locked)
            break;
    }
}

// A package renamed while open: its edits and its render options go to where it lies now, and
// closing removes its lock and seals its store there, so the next opening finds a clean close
// (no full check, no sweep) and nothing is made again at the old place.
TEST(RenderOptionsSave, APackageRenamedWhileOpenClosesCleanWhereItLiesNow) {
    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("Before.nllibrary"));
    makeLibrary(package, folder.filePath(QStringLiteral("frames")));
    if (HasFatalFailure())
        return;
    const QString moved = folder.filePath(QStringLiteral("Moved/After.nllibrary"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(moved).absolutePath()));

    auto opened = LibraryDocument::openDocumentAndWait(package, engineOptions());
    ASSERT_OK(opened);
    auto document = *opened;
    document->makeWindowControllers();
    ASSERT_TRUE(QFileInfo::exists(package::lockFilePath(package)));
    // A version whose render was made before the move: its options and pictures go to where the
    // package lies now.
    const auto version = versionNamed(document, QStringLiteral("crop"));
    (void)document->renderEngine()->renderOptions(version);
    ASSERT_TRUE(QDir().rename(package, moved));
    EXPECT_EQ(document->packagePath(), moved);
    EXPECT_EQ(document->displayName(), QStringLiteral("After"));

    version->setName(QStringLiteral("Renamed"));
    writeAsTheInspectorsDo(document, {version}, {{key::flipEnable.name, true}}, true);
    // A preview written after the move lands in the moved package.
    std::optional<bool> rendered;
    document->renderEngine()->image(
        version, [&](Expected<std::shared_ptr<MOImage>> image) { rendered = image && *image; });
    ASSERT_TRUE(runUntil(
        [&] {
            (void)document->renderEngine()->imageIfDone(version);
            return rendered.has_value();
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(*rendered);
    const QString uuid = version->uuid();
    std::vector<QString> warnings;
    {
        static std::vector<QString>* captured = nullptr;
        captured = &warnings;
        const auto previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& message) {
                captured->push_back(message);
            });
        document->closeAndWait();
        qInstallMessageHandler(previous);
        captured = nullptr;
    }
    for (const QString& warning : warnings)
        EXPECT_FALSE(warning.contains(QStringLiteral("lock file"))) << warning.toStdString();
    EXPECT_FALSE(QFileInfo::exists(package)) << "something was made again at the old place";
    EXPECT_FALSE(QFileInfo::exists(package::lockFilePath(moved))) << "the moved package is still locked";
    EXPECT_TRUE(QFileInfo::exists(graph::Store::storeSealPath(package::storePath(moved))))
        << "the moved package's store was not sealed";
    const QString renderFolder =
        QDir(moved).filePath(QStringLiteral("Versions/%1/%2").arg(uuid.left(2), uuid));
    EXPECT_TRUE(QFileInfo::exists(renderFolder + QLatin1Char('/') + uuid + QStringLiteral(".plist")));
    EXPECT_TRUE(
        QFileInfo::exists(renderFolder + QStringLiteral("/preview_") + uuid + QStringLiteral(".jpg")));

    auto reopened = LibraryDocument::openDocumentAndWait(moved, engineOptions());
    ASSERT_OK(reopened);
    EXPECT_FALSE((*reopened)->store()->integrityCheckedAtOpen()) << "a clean close read as a crash";
    EXPECT_FALSE((*reopened)->isLocked());
    const auto again = versionNamed(*reopened, QStringLiteral("Renamed"));
    ASSERT_TRUE(again) << "the edit was not saved in the moved package";
    EXPECT_TRUE((*reopened)->renderEngine()->renderOptions(again).value(key::flipEnable.name).toBool());
    (*reopened)->closeAndWait();
}

// A stack that Stack or a drop replaces keeps its pictures while its deletion can be undone or is
// not saved (a kill then leaves a library whose stack has its pictures); once the deletion is
// saved for good its whole render folder goes, and none comes back when the library closes.
TEST(RenderOptionsSave, AReplacedStackKeepsItsPicturesUntilItsDeletionIsSavedAndLeavesNoFolder) {
    QTemporaryDir folder;
    const QString package = folder.filePath(QStringLiteral("R.nllibrary"));
    makeLibrary(package, folder.filePath(QStringLiteral("frames")));
    if (HasFatalFailure())
        return;
    const auto renderFolder = [&](const QString& uuid) {
        return QDir(package).filePath(QStringLiteral("Versions/%1/%2").arg(uuid.left(2), uuid));
    };
    const auto picture = [&](const QString& uuid) {
        return renderFolder(uuid) + QStringLiteral("/thumb_") + uuid + QStringLiteral(".jpg");
    };
    const auto rendered = [](const std::shared_ptr<LibraryDocument>& document,
                             const std::shared_ptr<MOVersion>& version) {
        std::optional<bool> done;
        document->renderEngine()->image(
            version, [&](Expected<std::shared_ptr<MOImage>> image) { done = image && *image; });
        return runUntil(
                   [&] {
                       (void)document->renderEngine()->imageIfDone(version);
                       return done.has_value();
                   },
                   std::chrono::seconds(60)) &&
               *done;
    };

    for (const bool drop : {true, false}) {
        SCOPED_TRACE(drop ? "a drop on the stack, undoable" : "Stack over two stacks, then closed");
        auto opened = LibraryDocument::openDocumentAndWait(package, engineOptions());
        ASSERT_OK(opened);
        auto document = *opened;
        document->makeWindowControllers();
        const auto context = document->managedObjectContext();
        const auto undo = context->undoManager();
        ASSERT_TRUE(undo);
        std::vector<QString> replaced;
        if (drop) {
            const auto stackVersion = stackVersionOf(document);
            ASSERT_TRUE(rendered(document, stackVersion));
            replaced.push_back(stackVersion->uuid());
            ASSERT_TRUE(QFileInfo::exists(picture(replaced.front())));
            stackAsTheBrowserDoes(document, {versionNamed(document, QStringLiteral("drop")), stackVersion});
            drain();
            ASSERT_TRUE(objectops::wasDeleted(*stackVersion));
            ASSERT_TRUE(undo->canUndo());
            runUntil([] { return false; }, std::chrono::milliseconds(300));
            EXPECT_TRUE(QFileInfo::exists(picture(replaced.front())))
                << "a kill now finds the stack without pictures";
            ASSERT_OK(document->save());
            drain();
            EXPECT_TRUE(QFileInfo::exists(picture(replaced.front()))) << "an undo would find no pictures";
            undo->removeAllActions();
            ASSERT_OK(document->save());
            drain();
        } else {
            // The stack made by the drop above, and a second one.
            const VersionSet others{versionNamed(document, QStringLiteral("crop")),
                                    versionNamed(document, QStringLiteral("rotate"))};
            contextops::disableUndoRegistrationUsingBlockAndWait(
                context, [&] { stackAsTheBrowserDoes(document, others); });
            const auto first = stackVersionOf(document);
            const auto second = (*others.begin())->stack()->stackVersion();
            ASSERT_TRUE(rendered(document, first));
            ASSERT_TRUE(rendered(document, second));
            replaced = {first->uuid(), second->uuid()};
            contextops::disableUndoRegistrationUsingBlockAndWait(context, [&] {
                stackAsTheBrowserDoes(document, {first, second});
            });
            document->updateChangeCount(LibraryOwner::ChangeType::Done);
            undo->removeAllActions();
            drain();
        }
        document->closeAndWait();
        for (const QString& uuid : replaced)
            EXPECT_FALSE(QFileInfo::exists(renderFolder(uuid)))
                << "the render folder of a removed stack version";
        EXPECT_EQ(librarytool::checkLibrary(package), QStringList());
    }
}

} // namespace
} // namespace nl::document::test
