// Refilling the version inspector's three sections (Observation, Instrument and Location: 23 rows)
// the way their owner does it for a new selection: cut the owner's connection, setDictionary,
// needsDisplay (every row reloads; unchanged descriptors keep their controls), connect again. Two selections
// alternate, so every refill changes every value. Against it: setText on the same rows' fields with the same
// values, the least a refill of those widgets can cost. Each iteration ends with the sections laid out and
// the old controls' deferred deletion done.
//
//   bench_attribute_sections [--benchmark_filter=...]   (runs on the offscreen platform)

#include "BenchmarkMain.h"
#include "attributes/AttributesViewController.h"
#include "attributes/sources/ObservationAttributesDataSources.h"

#include <QApplication>
#include <QDateTime>
#include <QTimeZone>

namespace {

QVariantMap selection(int n) {
    const double k = n + 1;
    return {{"exposureDate", QDateTime(QDate(2024, 10, 2 + n), QTime(22, 14, 5), QTimeZone::utc())},
            {"objectName", QStringLiteral("NGC %1").arg(7000 + n)},
            {"exposureDuration", 120.0 * k},
            {"isoSpeed", 800 * k},
            {"pedestal", 10 * k},
            {"gain", 100 * k},
            {"binning", QVariantMap{{"width", k}, {"height", k}}},
            {"filterName", n ? "OIII" : "Ha"},
            {"pixelSize", QVariantMap{{"width", 3.76 * k}, {"height", 3.76 * k}}},
            {"temperature", -10.0 * k},
            {"sourceId", 2 + n},
            {"dataId", QStringLiteral("plate %1").arg(n)},
            {"telescope", n ? "RC8" : "Esprit 100"},
            {"focalLength", 550.0 * k},
            {"apertureDiameter", 100.0 * k},
            {"apertureArea", 7854.0 * k},
            {"camera", n ? "ASI2600MM" : "ASI294MC"},
            {"rotatorAngle", 12.5 * k},
            {"guiding", "OAG"},
            {"observerName", n ? "R. Vale" : "M. Lind"},
            {"observatory", n ? "Backyard" : "Dark site"},
            {"siteLatitude", 47.5 + n},
            {"siteLongitude", 11.25 + n}};
}

struct Inspector {
    Inspector() {
        auto* stack = new QVBoxLayout(&pane);
        stack->setContentsMargins(0, 0, 0, 0);
        for (auto* source : sources()) {
            auto* section = new nl::AttributesViewController(&pane);
            section->setDataSource(source);
            section->setViewState(nl::AttributeView::EditingState);
            stack->addWidget(section->view());
            sections.push_back(section);
            connections.push_back(
                QObject::connect(source, &nl::AttributesDataSource::valueChanged, &pane, [] {}));
        }
        pane.resize(320, pane.sizeHint().height());
        finish();
    }
    std::vector<nl::AttributesDataSource*> sources() { return {&observation, &instrument, &location}; }
    // The owner path.
    void refill(const QVariantMap& dictionary) {
        int i = 0;
        for (auto* source : sources()) {
            QObject::disconnect(connections[i]);
            source->setDictionary(dictionary);
            source->setNeedsDisplay(true);
            connections[i++] =
                QObject::connect(source, &nl::AttributesDataSource::valueChanged, &pane, [] {});
        }
    }
    // The baseline: the fields of the rows as they stand, given the same values as text.
    void setTexts(const QVariantMap& dictionary) {
        for (auto* section : sections)
            for (nl::AttributeView* row : section->rows()) {
                const QVariant value = dictionary.value(row->key());
                if (QLineEdit* field = row->textControl() ? row->textControl() : row->numberControl())
                    field->setText(value.toString());
                else if (row->wControl() && row->hControl()) {
                    row->wControl()->setText(value.toMap().value("width").toString());
                    row->hControl()->setText(value.toMap().value("height").toString());
                }
            }
    }
    void finish() {
        pane.layout()->activate();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    nl::ImageAttributesDataSource observation;
    nl::EquipmentAttributesDataSource instrument;
    nl::ObservatoryAttributesDataSource location;
    QWidget pane;
    std::vector<nl::AttributesViewController*> sections;
    std::vector<QMetaObject::Connection> connections;
};

void BM_Sections_RefillThroughTheOwnerPath(benchmark::State& state) {
    nl::AttributesViewController::setAnimationsEnabled(false);
    Inspector inspector;
    const QVariantMap selections[] = {selection(0), selection(1)};
    int n = 0;
    for (auto _ : state) {
        inspector.refill(selections[n++ % 2]);
        inspector.finish();
    }
}

void BM_Sections_SetTextBaseline(benchmark::State& state) {
    nl::AttributesViewController::setAnimationsEnabled(false);
    Inspector inspector;
    inspector.refill(selection(0));
    inspector.finish();
    const QVariantMap selections[] = {selection(0), selection(1)};
    int n = 0;
    for (auto _ : state) {
        inspector.setTexts(selections[n++ % 2]);
        inspector.finish();
    }
}

BENCHMARK(BM_Sections_RefillThroughTheOwnerPath)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sections_SetTextBaseline)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
