#pragma once

// The integration report: per observed object, how much light-frame exposure the library holds,
// overall and per filter, and the frames per image type, date, exposure and size. Computed from
// one fetch of the counted versions (in the library or a favourite, with a master, a version
// number and a weight above 0); nothing is stored.
//
// `summarize` is a pure function of the versions it is given; `summarizeContext` makes the fetch.
// `reportDetails` writes an object's detail text into a text document. Main thread (reads the
// model on the context's queue through the fetch).

#include "platform/graph/Context.h"
#include "platform/graph/Predicate.h"

#include <memory>
#include <optional>
#include <vector>

#include <QHash>
#include <QList>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>

class QTextDocument;

namespace nl {
class MOVersion;
}

namespace nl::exporting {

// The frames of one object that share a date, image type, filter, canvas size and rounded
// exposure: one line of the object's detail table.
struct FrameCount {
    QString date; // "yyyy-MM-dd", or ten spaces without a date
    QString type;
    QString filter;
    int width = 0;
    int height = 0;
    qint64 exposure = 0; // rounded seconds
    qint64 count = 0;
};

// What the report counts of one object's versions. `numbers` holds "count" and the sums of
// exposure seconds under "integrationImageType:<type>" and "integrationImageType:<type>
// filterName:<filter>"; `frames` the frame counts, one entry per date, type, filter, size and
// rounded exposure (in no particular order; their texts are made when the details are shown).
struct ObjectSummary {
    QHash<QString, double> numbers;
    QSet<QString> filterNames; // trimmed; "(none)" when empty and for darks and biases
    std::vector<FrameCount> frames;

    // The number under the key; none when absent.
    std::optional<double> number(const QString& key) const;
    // The count of the frames of that date text, type, filter, size and rounded exposure; none
    // when the object has no such frame. Looks through every entry.
    std::optional<qint64> frameCount(const QString& date, const QString& type, const QString& filter,
                                     QSize size, qint64 exposure) const;
    // The rounded exposures met, ascending, each once.
    QList<qint64> exposureDurations() const;
};

struct IntegrationReport {
    QStringList objectNames; // by code point; "" for versions without an object name
    QStringList filterNames; // every filter met, case-insensitively sorted
    QHash<QString, ObjectSummary> objectSummaries;
};

// "versionNumber > 0 AND master != nil AND weight > 0 AND (versionState == 1 OR versionState == 4)".
graph::PredicatePtr countedVersionsPredicate();
// The report of the given versions (which the caller has filtered).
IntegrationReport summarize(const std::vector<std::shared_ptr<MOVersion>>& versions);
// One fetch of the counted versions of the context; an empty report without a context.
IntegrationReport summarizeContext(const graph::ContextPtr& context);

// The keys of the sums: "integrationImageType:Light" and its per-filter form.
QString integrationKey(const QString& imageType);
QString integrationKey(const QString& imageType, const QString& filterName);
// The filter of darks and biases and of versions without one, localized.
QString noFilterName();

// The detail text of one object (its name and summary) as a text document: the totals, then a
// section with a table per image type (Light, Flat, Dark, Bias) that has frames.
void reportDetails(QTextDocument& document, const QString& objectName, const ObjectSummary& summary);

} // namespace nl::exporting
