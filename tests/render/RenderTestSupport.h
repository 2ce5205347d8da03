#pragma once

// A library double with small FITS masters and a render engine over it, with doubles of the four
// render seams that record what they were asked and can be held at a gate.

#include "TestLibraryDocument.h"
#include "image/ImageDocument.h"
#include "image/MOImage.h"
#include "model/ContextOperations.h"
#include "model/LibrarySchema.h"
#include "platform/Dispatch.h"
#include "platform/MachineInfo.h"
#include "platform/Progress.h"
#include "render/chain/Preprocessor.h"
#include "render/engine/RenderEngine.h"
#include "render/engine/RenderTask.h"
#include "render/stacking/Stacker.h"
#include "support/EventLoop.h"
#include "support/ExpectedAssertions.h"
#include "support/Watchdog.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace nl::test {

// The image a synchronous answer of the engine holds (null: still working); a test failure and
// null when it holds an error.
inline std::shared_ptr<MOImage> answeredImage(const Expected<std::shared_ptr<MOImage>>& answer) {
    EXPECT_OK(answer);
    return answer.value_or(nullptr);
}

// A machine of `cores` single-threaded cores and `memoryGiB` of memory, as a tree laid out like
// /sys and /proc, for engines whose widths must not follow the machine the tests run on.
class FakeMachine {
public:
    FakeMachine(int cores, int memoryGiB) {
        write(QStringLiteral("sys/devices/system/cpu/online"), "0-" + QByteArray::number(cores - 1) + '\n');
        for (int i = 0; i < cores; ++i) {
            const QString cpu = QStringLiteral("sys/devices/system/cpu/cpu%1/topology/").arg(i);
            write(cpu + "core_cpus_list", QByteArray::number(i) + '\n');
            write(cpu + "thread_siblings_list", QByteArray::number(i) + '\n');
            write(cpu + "physical_package_id", "0\n");
        }
        write(QStringLiteral("proc/meminfo"), "MemTotal:       " + QByteArray::number(qint64(memoryGiB) << 20) +
                                                  " kB\nMemFree:        1000 kB\n");
    }
    MachineInfo info() const {
        return MachineInfo(m_dir.filePath(QStringLiteral("sys")), m_dir.filePath(QStringLiteral("proc")));
    }

private:
    void write(const QString& relative, const QByteArray& text) {
        const QString path = m_dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    QTemporaryDir m_dir;
};

// A gate that seam doubles wait at until the test opens it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // Waits until open; true unless the progress was cancelled first (checked every 5 ms). The
    // test opens it once work on the pool has got somewhere: a worker held here lets the pool
    // start another meanwhile, as on a machine of one or two processors it would have none.
    bool pass(const std::shared_ptr<Progress>& progress = nullptr) {
        dispatch::BlockingScope blocking;
        std::unique_lock lock(m_mutex);
        while (!m_open) {
            if (progress && progress->isCancelled())
                return false;
            m_changed.wait_for(lock, std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

class OptionsDouble : public render::RenderOptionsSeam {
public:
    QVariantMap readOptions(const render::RenderTask& task) override {
        std::lock_guard lock(mutex);
        ++reads;
        return stored.count(task.uuid()) ? stored.at(task.uuid()) : QVariantMap();
    }
    Expected<bool> writeOptions(const render::RenderTask& task) override {
        if (writeDelay.count())
            std::this_thread::sleep_for(writeDelay);
        std::lock_guard lock(mutex);
        stored[task.uuid()] = task.options();
        written << task.uuid();
        return true;
    }
    void copyLayerOptionsToImage(const render::RenderTask&, MOImage&) override { ++layerCopies; }

    std::mutex mutex;
    std::map<QString, QVariantMap> stored;
    QStringList written;
    std::atomic<int> reads{0};
    std::atomic<int> layerCopies{0};
    std::chrono::milliseconds writeDelay{0};
};

class PreprocessDouble : public render::PreprocessSeam {
public:
    using Behaviour = std::function<Expected<std::shared_ptr<MOImage>>(
        const std::shared_ptr<MOImage>& master, const QVariantMap& options,
        const std::shared_ptr<Progress>& progress)>;
    bool shouldPreprocess(const render::RenderTask&) override { return enabled.load(); }
    Expected<std::shared_ptr<MOImage>> preprocessImage(const std::shared_ptr<render::RenderTask>&,
                                                       const std::shared_ptr<MOImage>& master,
                                                       const QVariantMap& options,
                                                       const std::shared_ptr<Progress>& progress) override {
        ++started;
        auto result =
            behaviour ? behaviour(master, options, progress) : Expected<std::shared_ptr<MOImage>>(master);
        ++answered;
        return result;
    }

    std::atomic<bool> enabled{false};
    Behaviour behaviour;
    std::atomic<int> started{0};
    std::atomic<int> answered{0};
};

class PreviewsDouble : public render::PreviewSeam {
public:
    void generatePreviewAndThumbnails(const render::RenderTask&, const std::shared_ptr<MOImage>&) override {
        ++generated;
    }
    bool hasPreviewAndThumbnails(const render::RenderTask&) override { return present.load(); }
    void removePreviewAndThumbnails(const render::RenderTask& task) override {
        ++removed;
        std::lock_guard lock(m_mutex);
        m_removedFrom << task.uuid();
    }
    // The UUIDs of the versions whose pictures were removed, in order.
    QStringList removedFrom() const {
        std::lock_guard lock(m_mutex);
        return m_removedFrom;
    }

    std::atomic<bool> present{true};
    std::atomic<int> generated{0};
    std::atomic<int> removed{0};

private:
    mutable std::mutex m_mutex;
    QStringList m_removedFrom;
};

class StackDouble : public render::StackSeam {
public:
    Expected<std::shared_ptr<ImageDocument>>
    stackImageDocument(const std::shared_ptr<render::RenderTask>&, const QUrl&,
                       const std::shared_ptr<Progress>& progress) override {
        ++stacked;
        if (gate && !gate->pass(progress))
            return fail(Error::cancelled());
        auto image = MOImage::initWithLayerType(1, 1, 8, 6);
        return ImageDocument::initWithImage(image);
    }

    Gate* gate = nullptr;
    std::atomic<int> stacked{0};
};

// A FITS file of a width × height image of 16-bit samples (value = x + y).
inline QByteArray smallFITS(int width = 16, int height = 12) {
    auto card = [](const QString& text) { return text.leftJustified(80, QLatin1Char(' ')).toLatin1(); };
    QByteArray header;
    header += card(QStringLiteral("SIMPLE  =                    T"));
    header += card(QStringLiteral("BITPIX  =                   16"));
    header += card(QStringLiteral("NAXIS   =                    2"));
    header += card(QStringLiteral("NAXIS1  = %1").arg(width, 20));
    header += card(QStringLiteral("NAXIS2  = %1").arg(height, 20));
    header += card(QStringLiteral("END"));
    header += QByteArray((2880 - header.size() % 2880) % 2880, ' ');
    QByteArray data(width * height * 2, '\0');
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            qToBigEndian<qint16>(qint16(x + y), data.data() + 2 * (y * width + x));
    data += QByteArray((2880 - data.size() % 2880) % 2880, '\0');
    return header + data;
}

class RenderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        document = TestLibraryDocument::make(m_dir.path());
        ASSERT_TRUE(document);
        context = document->context();
        makeEngine();
    }

    void TearDown() override {
        if (engine)
            engine->terminate();
    }

    virtual render::RenderEngineSettings settings() {
        render::RenderEngineSettings s;
        s.stackCacheFolder = m_dir.filePath(QStringLiteral("Caches/Stacks"));
        s.seams.options = options;
        s.seams.preprocess = preprocess;
        s.seams.previews = previews;
        s.seams.stacking = stacking;
        // Two chains and writes at once, also on a machine of one processor.
        s.cores = 2;
        static const FakeMachine machine(8, 16);
        s.machine = machine.info();
        return s;
    }

    void makeEngine() {
        engine = render::RenderEngine::initWithLibraryDocument(document, settings());
        document->m_renderEngine = engine;
    }

    QString masterPath(const QString& name) const {
        return m_dir.filePath(QStringLiteral("Sources/%1.fits").arg(name));
    }

    // A plain version of a new master whose file is a small FITS image.
    std::shared_ptr<MOVersion> plainVersion(const QString& name, std::shared_ptr<MOStack> stack = nullptr) {
        QDir().mkpath(m_dir.filePath(QStringLiteral("Sources")));
        const QString path = masterPath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(smallFITS());
        file.close();
        std::shared_ptr<MOVersion> version;
        context->performAndWait([&] {
            auto master = contextops::newObject<MOMaster>(context);
            master->setMasterType(1);
            master->setLayerType(1);
            master->setLayerCount(1);
            master->setFile(MOMasterFile::masterFileWithURL(QUrl::fromLocalFile(path), context));
            version = contextops::newObject<MOVersion>(context);
            version->setMaster(master);
            version->setVersionNumber(1);
            version->setName(name);
            version->setCanvasWidth(16);
            version->setCanvasHeight(12);
            version->setStack(stack);
        });
        return version;
    }

    // An explicit stack of n FITS versions, the first one its pick, with its stack version.
    struct Stack {
        std::shared_ptr<MOStack> stack;
        std::vector<std::shared_ptr<MOVersion>> members;
        std::shared_ptr<MOVersion> stackVersion;
    };
    Stack explicitStack(int n) {
        Stack result;
        context->performAndWait([&] {
            auto album = contextops::newObject<MOAlbum>(context);
            album->setName(QStringLiteral("Album"));
            album->setFolderType(1);
            contextops::newObject<MOStack>(context)->setAlbum(album);
            result.stack = contextops::newObject<MOStack>(context);
            result.stack->setAlbum(album);
        });
        for (int i = 0; i < n; ++i)
            result.members.push_back(plainVersion(QStringLiteral("Frame %1").arg(i + 1), result.stack));
        context->performAndWait([&] {
            result.stack->setPickVersion(result.members.front());
            result.stackVersion = MOStackVersion::stackVersionWithStack(result.stack);
            result.stackVersion->setName(QStringLiteral("Stack"));
        });
        return result;
    }

    // The result of one image request, delivered on the main queue.
    struct Delivery {
        // Set last, by whichever thread answers (renderForUse answers on a worker): the rest is
        // read only once it is seen.
        std::atomic<bool> done = false;
        bool onMain = false;
        std::shared_ptr<MOImage> image;
        std::optional<Error> error;
    };
    std::shared_ptr<Delivery> request(const std::shared_ptr<MOVersion>& version) {
        auto delivery = std::make_shared<Delivery>();
        engine->image(version, [delivery](Expected<std::shared_ptr<MOImage>> image) {
            delivery->onMain = dispatch::Queue::isMainThread();
            delivery->image = image.value_or(nullptr);
            if (!image)
                delivery->error = std::move(image.error());
            delivery->done = true; // a release: the fields above are stored before it is seen
        });
        return delivery;
    }
    bool arrives(const std::shared_ptr<Delivery>& delivery) {
        return spinUntil([&] { return delivery->done.load(); });
    }
    // The task once the queued creation on the main context has run.
    std::shared_ptr<render::RenderTask> taskOf(const std::shared_ptr<MOVersion>& version) {
        const QString uuid = render::RenderEngine::uuid(version);
        std::shared_ptr<render::RenderTask> task;
        spinUntil([&] { return (task = engine->existingTask(uuid)) != nullptr; });
        return task;
    }
    // Resumes the version's task and spins until its request arrived.
    bool render(const std::shared_ptr<MOVersion>& version, const std::shared_ptr<Delivery>& delivery) {
        if (!taskOf(version))
            return false;
        (void)engine->imageIfDone(version);
        return arrives(delivery);
    }
    // Requests and resumes; the delivery once it arrived (the test fails when it does not).
    std::shared_ptr<Delivery> rendered(const std::shared_ptr<MOVersion>& version) {
        auto delivery = request(version);
        EXPECT_TRUE(render(version, delivery));
        return delivery;
    }

    QTemporaryDir m_dir;
    std::shared_ptr<TestLibraryDocument> document;
    graph::ContextPtr context;
    std::shared_ptr<OptionsDouble> options = std::make_shared<OptionsDouble>();
    std::shared_ptr<PreprocessDouble> preprocess = std::make_shared<PreprocessDouble>();
    std::shared_ptr<PreviewsDouble> previews = std::make_shared<PreviewsDouble>();
    std::shared_ptr<StackDouble> stacking = std::make_shared<StackDouble>();
    std::shared_ptr<render::RenderEngine> engine;
};

// The engine with the real preprocessing (the standard chain) and stacking, and waits long enough
// for star searches on a loaded machine.
class RealChainFixture : public RenderFixture {
protected:
    render::RenderEngineSettings settings() override {
        auto s = RenderFixture::settings();
        s.seams.preprocess = std::make_shared<render::Preprocessor>();
        s.seams.stacking = std::make_shared<render::Stacker>();
        s.dependencyTimeout = std::chrono::milliseconds(60000);
        s.preprocessTimeout = std::chrono::milliseconds(60000);
        return s;
    }
};

} // namespace nl::test
