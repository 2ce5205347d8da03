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
#include <vector>

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

class QTextDocument;

namespace nl {
class MOVersion;
}

namespace nl::exporting {

// What the report counts of one object's versions. `numbers` holds "count", the sums of
// exposure seconds under "integrationImageType:<type>" and "integrationImageType:<type>
// filterName:<filter>", and the frame counts under "countDate:<date> imageType:<type>
// filterName:<filter> size:<w>x<h> exposureDuration:<rounded seconds>".
struct ObjectSummary {
    QHash<QString, double> numbers;
    QSet<QString> dates;            // "yyyy-MM-dd", or ten spaces without a date
    QSet<QString> filterNames;      // trimmed; "(none)" when empty and for darks and biases
    QSet<qint64> exposureDurations; // rounded seconds
    QSet<QString> sizes;            // "<w>x<h>"

    // The number under the key; none when absent.
    std::optional<double> number(const QString& key) const;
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
