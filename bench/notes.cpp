// Writing and reading a note of about a million characters through the note manager (RTF encoding,
// coordinated atomic write to the package, coordinated read and decoding), beside the codec alone.
// Two notes: plain text, and rich text with a run of other attributes every few words, a link per
// paragraph and non-ASCII characters. The package lives in the temporary folder.

#include "BenchmarkMain.h"
#include "foundation/text/RichTextFormat.h"
#include "model/ContextOperations.h"
#include "model/FileCoordinatedLibraryOwner.h"
#include "model/LibrarySchema.h"
#include "model/NoteManager.h"

#include <cstdio>
#include <random>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

namespace nl::bench {
namespace {

constexpr qsizetype noteLength = 1'000'000;

// The least of a document that the note manager needs: the package's context and coordination.
class BenchDocument : public FileCoordinatedLibraryOwner {
public:
    explicit BenchDocument(graph::ContextPtr context) : m_context(std::move(context)) {}
    std::shared_ptr<VersionRenderer> renderEngine() const override { return nullptr; }
    std::shared_ptr<NoteManager> noteManager() const override { return nullptr; }
    std::shared_ptr<NLWPlateSolverService> plateSolverService() const override { return nullptr; }
    std::shared_ptr<NLWRemoteAstrometryService> remotePlateSolverService() const override { return nullptr; }
    std::shared_ptr<ActivityService> activityService() const override { return nullptr; }
    std::shared_ptr<LibraryDocumentWindowController> mainWindowController() const override { return nullptr; }
    graph::ContextPtr managedObjectContext() const override { return m_context; }
    void updateChangeCount(ChangeType) override {}
    bool isLocked() const override { return false; }
    bool isInViewingMode() const override { return false; }
    void versionsWillUpdate(const void*, const std::vector<std::shared_ptr<MOVersion>>&,
                            const QStringList*) override {}

private:
    graph::ContextPtr m_context;
};

AttributedString makeNote(bool rich) {
    static const QString words[] = {
        QStringLiteral("seeing"),  QStringLiteral("transparency"), QStringLiteral("M31"),
        QStringLiteral("guiding"), QStringLiteral("flat"),         QStringLiteral("caf\u00e9"),
        QStringLiteral("\u03b1"),  QStringLiteral("{dark}"),       QStringLiteral("C:\\astro"),
        QStringLiteral("\u2033"),  QStringLiteral("filter"),       QStringLiteral("Ha"),
    };
    std::mt19937 random(7);
    QString text;
    QList<AttributeRun> runs;
    const QStringList families{QStringLiteral("Helvetica"), QStringLiteral("Menlo")};
    const QStringList colors{QStringLiteral("#ff0000"), QStringLiteral("#123456"), QStringLiteral("#008000")};
    int wordInParagraph = 0;
    while (text.size() < noteLength) {
        const qsizetype start = text.size();
        text += words[random() % std::size(words)];
        QVariantMap attributes;
        if (rich && random() % 4 == 0) {
            switch (random() % 5) {
            case 0:
                attributes.insert(AttributedString::boldAttribute, true);
                break;
            case 1:
                attributes.insert(AttributedString::italicAttribute, true);
                break;
            case 2:
                attributes.insert(AttributedString::foregroundColorAttribute, colors[random() % 3]);
                break;
            case 3:
                attributes.insert(AttributedString::fontFamilyAttribute, families[random() % 2]);
                break;
            default:
                attributes.insert(AttributedString::fontSizeAttribute, 14.0);
                break;
            }
        }
        if (rich && wordInParagraph == 3)
            attributes.insert(AttributedString::linkAttribute, QStringLiteral("https://example.org/log"));
        if (!attributes.isEmpty())
            runs.append({start, text.size() - start, attributes});
        text += ++wordInParagraph == 30 ? QStringLiteral("\n") : QStringLiteral(" ");
        if (wordInParagraph == 30)
            wordInParagraph = 0;
    }
    return AttributedString(text, runs);
}

struct Fixture {
    QTemporaryDir dir;
    std::shared_ptr<BenchDocument> document;
    std::shared_ptr<NoteManager> notes;
    AttributedString plain = makeNote(false);
    AttributedString rich = makeNote(true);

    Fixture() {
        const QString package = dir.filePath(QStringLiteral("Bench.nllibrary"));
        QDir().mkpath(package + QStringLiteral("/StoreContent"));
        auto store = graph::Store::open(package + QStringLiteral("/StoreContent/persistentStore"),
                                        schema::libraryModel());
        if (!store)
            return;
        document = std::make_shared<BenchDocument>(graph::Context::makePrivate(*store));
        notes = std::make_shared<NoteManager>(document);
    }
    const AttributedString& note(int rich) const { return rich ? this->rich : plain; }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_WriteNote(benchmark::State& state) {
    Fixture& f = fixture();
    const AttributedString& note = f.note(int(state.range(0)));
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    for (auto _ : state) {
        if (!f.notes->writeNote(note, uuid)) {
            state.SkipWithError("write failed");
            return;
        }
    }
    const qint64 bytes = QFileInfo(f.notes->noteURL(uuid).toLocalFile()).size();
    state.counters["file_MB"] = double(bytes) / 1e6;
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_ReadNote(benchmark::State& state) {
    Fixture& f = fixture();
    const AttributedString& note = f.note(int(state.range(0)));
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    if (!f.notes->writeNote(note, uuid)) {
        state.SkipWithError("write failed");
        return;
    }
    for (auto _ : state) {
        auto read = f.notes->readNote(uuid);
        if (!read || read->length() != note.length()) {
            state.SkipWithError("read failed");
            return;
        }
    }
    const qint64 bytes = QFileInfo(f.notes->noteURL(uuid).toLocalFile()).size();
    state.counters["file_MB"] = double(bytes) / 1e6;
    state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_EncodeRTF(benchmark::State& state) {
    const AttributedString& note = fixture().note(int(state.range(0)));
    qsizetype size = 0;
    for (auto _ : state) {
        const QByteArray rtf = rich_text_format::write(note);
        size = rtf.size();
        benchmark::DoNotOptimize(rtf.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_DecodeRTF(benchmark::State& state) {
    const AttributedString& note = fixture().note(int(state.range(0)));
    const QByteArray rtf = rich_text_format::write(note);
    if (auto read = rich_text_format::read(rtf); !read || *read != note) {
        state.SkipWithError("decode differs");
        return;
    }
    for (auto _ : state) {
        auto read = rich_text_format::read(rtf);
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(state.iterations() * rtf.size());
}

// Argument 0: plain text, 1: rich text.
BENCHMARK(BM_WriteNote)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadNote)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EncodeRTF)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeRTF)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace nl::bench

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (!nl::bench::fixture().notes) {
        std::fprintf(stderr, "cannot make the benchmark library\n");
        return 1;
    }
    return nl::bench::runBenchmarks(argc, argv);
}
