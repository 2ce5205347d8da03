// Building an attribute section of 30 rows, and reloading it when its source sets needsDisplay
// (the descriptors stay, so the rows keep their controls),
// against a bare QFormLayout of 30 QLabel + QLineEdit pairs (the least a form of that size costs).
// Each iteration ends with the section laid out and the old controls' deferred deletion done, so
// the work a rebuild puts off is counted too. Rows: mostly number and text fields as in the
// inspectors, with one each of a check box, a list, a point and a rating.
//
//   bench_attribute_rows [--benchmark_filter=...]   (runs on the offscreen platform)

#include "BenchmarkMain.h"
#include "attributes/AttributeView.h"

#include <QApplication>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

constexpr int rowCount = 30;

class BenchSource : public nl::AttributesDataSource {
public:
    BenchSource() {
        for (int i = 0; i < rowCount; ++i) {
            nl::RowDescriptor row;
            row.key = QStringLiteral("key%1").arg(i);
            row.label = QStringLiteral("Attribute %1").arg(i);
            switch (i) {
            case 5:
                row.kind = nl::RowKind::CheckBox;
                break;
            case 10:
                row.kind = nl::RowKind::List;
                row.titles = {"One", "Two", "Three"};
                break;
            case 15:
                row.kind = nl::RowKind::Point;
                break;
            case 20:
                row.kind = nl::RowKind::Rating;
                break;
            default:
                row.kind = i % 2 ? nl::RowKind::Number : nl::RowKind::Text;
                break;
            }
            rows_.append(row);
            values_.insert(row.key, i % 2 ? QVariant(i * 1.25) : QVariant(QStringLiteral("value %1").arg(i)));
        }
        values_.insert(QStringLiteral("key15"), QVariantMap{{"x", 1.5}, {"y", 2}});
        values_.insert(QStringLiteral("key20"), 3);
        adoptValues(values_);
    }
    QString displayName() const override { return QStringLiteral("Bench"); }
    QList<nl::RowDescriptor> attributes() const override { return rows_; }
    QVariantMap dictionary() const override { return values(); }
    void setDictionary(const QVariantMap& dictionary) override { adoptValues(dictionary); }

private:
    QList<nl::RowDescriptor> rows_;
    QVariantMap values_;
};

// Lays the section out and delivers what the work posted (layout requests, deferred deletions),
// so that nothing piles up from one iteration to the next.
void finish(QWidget& section) {
    section.layout()->activate();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void BM_Section_Build(benchmark::State& state) {
    BenchSource source;
    for (auto _ : state) {
        QWidget section;
        auto* stack = new QVBoxLayout(&section);
        for (const nl::RowDescriptor& row : source.attributes())
            stack->addWidget(new nl::AttributeView(&source, row, &section, nl::AttributeView::EditingState));
        section.resize(320, section.sizeHint().height());
        finish(section);
    }
}

void BM_Section_RebuildOnNeedsDisplay(benchmark::State& state) {
    BenchSource source;
    QWidget section;
    auto* stack = new QVBoxLayout(&section);
    for (const nl::RowDescriptor& row : source.attributes())
        stack->addWidget(new nl::AttributeView(&source, row, &section, nl::AttributeView::EditingState));
    section.resize(320, section.sizeHint().height());
    finish(section);
    for (auto _ : state) {
        source.setNeedsDisplay(true);
        finish(section);
    }
}

void BM_FormLayout_Build(benchmark::State& state) {
    for (auto _ : state) {
        QWidget form;
        auto* layout = new QFormLayout(&form);
        for (int i = 0; i < rowCount; ++i)
            layout->addRow(new QLabel(QStringLiteral("Attribute %1").arg(i), &form),
                           new QLineEdit(QStringLiteral("value %1").arg(i), &form));
        form.resize(320, form.sizeHint().height());
        finish(form);
    }
}

BENCHMARK(BM_Section_Build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Section_RebuildOnNeedsDisplay)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormLayout_Build)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    return nl::bench::runBenchmarks(argc, argv);
}
