#pragma once

// A library window in the image-search persona whose archive search pane searches sources the
// test answers by hand, with look-ups the test scripts (installed in NameResolverRegistry), over
// a real package with the document doubles; the inspectors' column is the inspectors' own.

#include "../document/DocumentTestSupport.h"
#include "LibraryBuilder.h"
#include "app/LibraryWindowController.h"
#include "archive/ui/Install.h"
#include "archive/ui/SearchField.h"
#include "attributes/AttributesViewController.h"
#include "browser/Install.h"
#include "canvas/Install.h"
#include "inspectors/InspectorsViewController.h"
#include "inspectors/Install.h"
#include "model/MOMaster.h"
#include "model/MOVersion.h"
#include "platform/UserDefaults.h"
#include "support/QtPrinters.h"
#include "support/RecordingAnalytics.h"
#include "widgets/SharedViews.h"

#include <mutex>

#include <QTimeZone>

namespace nl::archive::test {

using document::test::BusRecorder;
using document::test::drain;
using document::test::runUntil;
namespace n = document::notifications;

// A source the test answers: it keeps each search's completion until answer() or fail().
class ManualSource final : public ImageSearchDataSource {
public:
    explicit ManualSource(std::uint64_t bit, bool configured = true) : m_bit(bit), m_configured(configured) {}
    std::uint64_t imageSearchType() const override { return m_bit; }
    bool isConfigured() const override { return m_configured; }
    void search(QPointF centre, double radius, const QVariantMap&, Completion completion) override {
        std::lock_guard lock(m_mutex);
        ++searches;
        lastCentre = centre;
        lastRadius = radius;
        m_waiting.push_back(std::move(completion));
    }
    void cancel() override {}
    void imageDownloadRequest(const ArchiveRow&, RequestCompletion completion) override {
        completion(fail(Error::cocoa(-1000, QStringLiteral("not here"))));
    }
    void reset() override {}

    bool isWaiting() {
        std::lock_guard lock(m_mutex);
        return !m_waiting.empty();
    }
    // Completes the oldest search with the rows (or the error) on the calling thread.
    void answer(Expected<std::vector<ArchiveRow>> rows) {
        Completion completion;
        {
            std::lock_guard lock(m_mutex);
            if (m_waiting.empty())
                return;
            completion = std::move(m_waiting.front());
            m_waiting.erase(m_waiting.begin());
        }
        completion(std::move(rows));
    }

    int searches = 0;
    QPointF lastCentre;
    double lastRadius = -1;

private:
    std::uint64_t m_bit;
    bool m_configured;
    std::mutex m_mutex;
    std::vector<Completion> m_waiting;
};

// A look-up that answers at once with its hints (or fails).
class ScriptedResolver final : public NameResolver {
public:
    void search(const QString& identifier, Handler handler) override {
        identifiers << identifier;
        if (failure)
            handler(fail(*failure));
        else
            handler(answer);
    }
    void cancel() override {}
    void reset() override { ++resets; }

    std::vector<WCSHint> answer;
    std::optional<Error> failure;
    QStringList identifiers;
    int resets = 0;
};

// A result row of the source bit.
inline ArchiveRow resultRow(std::uint64_t bit, const QString& name, const QString& dataId,
                            std::optional<QDateTime> date = std::nullopt) {
    ArchiveRow row = ArchiveRow::stamped(bit);
    row.name = name;
    row.dataId = dataId;
    row.exposureDate = date;
    return row;
}

inline QDateTime utc(int year, int month = 1, int day = 1) {
    return QDateTime(QDate(year, month, day), QTime(0, 0), Qt::UTC);
}

class ArchiveSearchFixture : public document::test::DocumentFixture {
public:
    void SetUp() override {
        DocumentFixture::SetUp();
        AttributesViewController::setAnimationsEnabled(false);
        inspectors::InspectorsViewController::setAnimationsEnabled(false);
        app::PaneRegistry::shared().clear();
        NameResolverRegistry::install(NameResolverService::Simbad, [this] { return simbad; });
        NameResolverRegistry::install(NameResolverService::Ned, [this] { return ned; });
        browser::installPanes();
        canvas::installPanes();
        inspectors::installPanes();
        VOSearchOptions options;
        options.catalogs = &noCatalogs;
        options.makeImageSearch = [this](const graph::ContextPtr&) {
            std::vector<std::shared_ptr<ImageSearchDataSource>> list(sources.begin(), sources.end());
            return std::make_unique<ImageSearch>(std::move(list));
        };
        options.importImages = [this](VOSearchViewController&, ArchiveImportRequest request) {
            imports.push_back(std::move(request));
        };
        archive_ui::installPanes(app::PaneRegistry::shared(), options);
        auto o = this->options();
        o.windowControllerFactory = app::LibraryWindowController::factory();
        o.analytics = analytics;
        document = makeDocument(QStringLiteral("Test.nllibrary"), o);
        ASSERT_TRUE(document);
        window = dynamic_cast<app::LibraryWindowController*>(document->mainWindowController().get());
        ASSERT_TRUE(window);
        window->setPersona(Persona::ImageSearch);
        pane = qobject_cast<VOSearchViewController*>(ViewController::controllerOfView(
            window->mainWindow()->findChild<QWidget*>(QStringLiteral("archiveSearch"))));
        ASSERT_TRUE(pane);
        context = document->managedObjectContext();
        drain();
        analytics->clear();
    }
    void TearDown() override {
        for (const auto& source : sources)
            while (source->isWaiting())
                source->answer(std::vector<ArchiveRow>{});
        drain();
        DocumentFixture::TearDown();
        app::PaneRegistry::shared().clear();
        NameResolverRegistry::clear();
        inspectors::InspectorsViewController::setAnimationsEnabled(true);
    }

    ManualSource& source(std::uint64_t bit) {
        for (const auto& s : sources)
            if (s->imageSearchType() == bit)
                return *s;
        throw std::logic_error("no such source");
    }
    // Types the text into the search field and waits for its hints.
    void type(const QString& text) {
        pane->searchField()->setFocus();
        pane->searchField()->setText(text);
        emit pane->searchField()->textEdited(text);
        runUntil([&] { return text.trimmed().isEmpty() || !pane->hints().empty(); });
        drain();
    }
    // Searches around a point (as a typed position's hint would) and answers each source given.
    void searchWith(const std::vector<std::pair<std::uint64_t, std::vector<ArchiveRow>>>& answers) {
        type(QStringLiteral("00 42 44 +41 16 09"));
        pane->searchArchives();
        for (const auto& [bit, rows] : answers)
            source(bit).answer(rows);
        drain();
    }
    // An imported image in the library: a version (number 1) of a master with the identity.
    std::shared_ptr<MOVersion> libraryImage(std::int64_t sourceId, const QString& dataId,
                                            const std::shared_ptr<MOStack>& stack = nullptr) {
        auto version = nl::test::LibraryBuilder(context).version(stack);
        version->master()->setSourceId(sourceId);
        version->master()->setDataId(dataId);
        return version;
    }
    // Selects the shown rows.
    void selectRows(std::initializer_list<int> rows) {
        QItemSelection selection;
        auto* model = pane->tableView()->model();
        for (const int row : rows)
            selection.select(model->index(row, 0), model->index(row, model->columnCount() - 1));
        pane->tableView()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        drain();
    }
    QStringList shownNames() const {
        QStringList names;
        for (const auto& row : pane->filteredResults())
            names << row.name.value_or(QStringLiteral("-"));
        return names;
    }

    ScopedStandardUserDefaults defaults;
    CatalogContainer::ContainerList noCatalogs;
    std::shared_ptr<ScriptedResolver> simbad = std::make_shared<ScriptedResolver>();
    std::shared_ptr<ScriptedResolver> ned = std::make_shared<ScriptedResolver>();
    std::vector<std::shared_ptr<ManualSource>> sources = {
        std::make_shared<ManualSource>(LocalSearchType), std::make_shared<ManualSource>(DSSSearchType),
        std::make_shared<ManualSource>(HSTSearchType), std::make_shared<ManualSource>(ZTFSearchType, false)};
    std::vector<ArchiveImportRequest> imports;
    std::shared_ptr<nl::test::RecordingAnalytics> analytics =
        std::make_shared<nl::test::RecordingAnalytics>();
    std::shared_ptr<document::LibraryDocument> document;
    app::LibraryWindowController* window = nullptr;
    VOSearchViewController* pane = nullptr;
    graph::ContextPtr context;
};

} // namespace nl::archive::test
