#include "export/IntegrationReport.h"

#include "model/ContextOperations.h"
#include "model/MOVersion.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include <QCoreApplication>
#include <QDateTime>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>
#include <QStringBuilder>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>
#include <QTextTableFormat>

namespace nl::exporting {

namespace {

QString trReport(const char* text) {
    return QCoreApplication::translate("IntegrationReport", text);
}

const QString kCount = QStringLiteral("count");
const QString kLight = QStringLiteral("Light");
const QString kNoDate = QString(10, QLatin1Char(' '));

// The local calendar day of a date as yyyymmdd, in the user's time zone; 0 without a date, -1
// for years that do not take four digits (their text comes from Qt). The C library's local time
// for the zone it last read spares Qt's look at the zone file per conversion.
int reportDay(const QDateTime& date) {
    if (!date.isValid())
        return 0;
    const qint64 msecs = date.toMSecsSinceEpoch();
    const std::time_t time = std::time_t(msecs >= 0 ? msecs / 1000 : -((-msecs + 999) / 1000));
    std::tm local{};
    if (localtime_r(&time, &local) && local.tm_year >= 1000 - 1900 && local.tm_year <= 9999 - 1900)
        return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    return -1;
}

// "yyyy-MM-dd", or ten spaces without a date.
QString reportDateText(int day, const QDateTime& date) {
    if (day == 0)
        return kNoDate;
    if (day < 0)
        return date.toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
    return QString::asprintf("%04d-%02d-%02d", day / 10000, day / 100 % 100, day % 100);
}

bool isDarkOrBias(const QString& type) {
    return type == u"MasterBias" || type == u"MasterDark" || type == u"Bias" || type == u"Dark";
}

QString countKey(const QString& date, const QString& type, const QString& filter, const QString& size,
                 qint64 rounded) {
    return u"countDate:" % date % u" imageType:" % type % u" filterName:" % filter % u" size:" % size %
           u" exposureDuration:" % QString::number(rounded);
}

// What the versions of one object, date, type, filter, size and rounded exposure have in common:
// the versions are gathered under these first, and the texts of the summary made once per group.
struct FrameGroup {
    QString object;
    QString type;
    QString filter;
    int day = 0;
    QDateTime date; // for a day of -1 only
    int width = 0;
    int height = 0;
    qint64 rounded = 0;
    friend bool operator==(const FrameGroup&, const FrameGroup&) = default;
};

struct FrameGroupHash {
    std::size_t operator()(const FrameGroup& g) const {
        return qHashMulti(0, g.object, g.type, g.filter, g.day, g.width, g.height, g.rounded);
    }
};

struct FrameTotals {
    qint64 count = 0;
    double seconds = 0;
};

QStringList sortedByCodePoint(const QSet<QString>& set) {
    QStringList list(set.begin(), set.end());
    std::ranges::sort(list,
                      [](const QString& a, const QString& b) { return graph::compareCodePoints(a, b) < 0; });
    return list;
}

} // namespace

std::optional<double> ObjectSummary::number(const QString& key) const {
    const auto found = numbers.constFind(key);
    if (found == numbers.constEnd())
        return std::nullopt;
    return *found;
}

QString integrationKey(const QString& imageType) {
    return u"integrationImageType:" % imageType;
}

QString integrationKey(const QString& imageType, const QString& filterName) {
    return u"integrationImageType:" % imageType % u" filterName:" % filterName;
}

QString noFilterName() {
    return trReport("(none)");
}

graph::PredicatePtr countedVersionsPredicate() {
    static const graph::PredicatePtr predicate =
        *graph::Predicate::parse(QStringLiteral("versionNumber > 0 AND master != nil AND weight > 0 AND "
                                                "(versionState == %@ OR versionState == %@)"),
                                 {int(VersionState::library), int(VersionState::favorites)});
    return predicate;
}

IntegrationReport summarize(const std::vector<std::shared_ptr<MOVersion>>& versions) {
    const QString none = noFilterName();
    std::unordered_map<FrameGroup, FrameTotals, FrameGroupHash> groups;
    for (const auto& version : versions) {
        if (!version)
            continue;
        FrameGroup group;
        group.object = version->objectName();
        if (group.object.isNull())
            group.object = QStringLiteral(""); // the empty name, not a null key
        group.type = version->imageType();
        if (group.type.isNull())
            group.type = kLight;
        group.filter = version->filterName().trimmed();
        if (group.filter.isEmpty() || isDarkOrBias(group.type))
            group.filter = none;
        const QDateTime date = version->exposureDate();
        group.day = reportDay(date);
        if (group.day < 0)
            group.date = date;
        group.width = version->canvasWidth();
        group.height = version->canvasHeight();
        const double seconds = std::max(version->exposureDuration(), 0.0);
        group.rounded = std::llround(seconds); // halves away from zero
        FrameTotals& totals = groups[group];
        totals.count += 1;
        totals.seconds += seconds;
    }

    IntegrationReport report;
    QSet<QString> filters;
    QHash<int, QString> dayTexts;
    for (const auto& [group, totals] : groups) {
        ObjectSummary& summary = report.objectSummaries[group.object];
        QString date;
        if (group.day > 0) {
            auto found = dayTexts.find(group.day);
            if (found == dayTexts.end())
                found = dayTexts.insert(group.day, reportDateText(group.day, group.date));
            date = *found;
        } else {
            date = reportDateText(group.day, group.date);
        }
        const QString size = QString::number(group.width) % u'x' % QString::number(group.height);
        summary.numbers[kCount] += double(totals.count);
        summary.numbers[integrationKey(group.type)] += totals.seconds;
        summary.numbers[integrationKey(group.type, group.filter)] += totals.seconds;
        summary.numbers[countKey(date, group.type, group.filter, size, group.rounded)] +=
            double(totals.count);
        summary.dates.insert(date);
        summary.filterNames.insert(group.filter);
        summary.exposureDurations.insert(group.rounded);
        summary.sizes.insert(size);
        filters.insert(group.filter);
    }
    report.objectNames =
        sortedByCodePoint(QSet<QString>(report.objectSummaries.keyBegin(), report.objectSummaries.keyEnd()));
    report.filterNames = QStringList(filters.begin(), filters.end());
    std::ranges::sort(report.filterNames, [](const QString& a, const QString& b) {
        const int folded = QString::compare(a, b, Qt::CaseInsensitive);
        return folded != 0 ? folded < 0 : graph::compareCodePoints(a, b) < 0;
    });
    return report;
}

IntegrationReport summarizeContext(const graph::ContextPtr& context) {
    if (!context)
        return {};
    return summarize(contextops::fetchObjectsForEntity<MOVersion>(context, countedVersionsPredicate()));
}

// ---- Detail text ----

namespace {

class DetailTable {
public:
    explicit DetailTable(int columns) : m_columns(columns) {}
    void addRow(QStringList cells) {
        cells.resize(m_columns);
        m_rows << cells;
    }
    qsizetype rowCount() const { return m_rows.size(); }
    void insert(QTextCursor& cursor) const {
        QTextTableFormat format;
        format.setBorder(0);
        format.setCellPadding(4);
        // 100 pt per column, in the screen's pixels.
        const QScreen* screen = QGuiApplication::primaryScreen();
        const double width = 100 * (screen ? screen->logicalDotsPerInchX() : 96.0) / 72;
        format.setColumnWidthConstraints(
            QList<QTextLength>(m_columns, QTextLength(QTextLength::FixedLength, width)));
        QTextTable* table = cursor.insertTable(int(m_rows.size()), m_columns, format);
        QTextBlockFormat right;
        right.setAlignment(Qt::AlignRight);
        for (int row = 0; row < m_rows.size(); ++row)
            for (int column = 0; column < m_columns; ++column) {
                QTextCursor cell = table->cellAt(row, column).firstCursorPosition();
                cell.setBlockFormat(right);
                cell.insertText(m_rows[row][column]);
            }
        cursor.movePosition(QTextCursor::End);
    }

private:
    int m_columns;
    QList<QStringList> m_rows;
};

} // namespace

void reportDetails(QTextDocument& document, const QString& objectName, const ObjectSummary& summary) {
    document.clear();
    document.setDefaultFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    QTextCursor cursor(&document);
    const QString none = noFilterName();
    cursor.insertText(trReport("Integration Report for “%1”").arg(objectName) + QStringLiteral("\n\n"));
    cursor.insertText(trReport("Total number of images: %1\n").arg(summary.number(kCount).value_or(0)));
    // Rounded to the nearest second.
    cursor.insertText(QString::asprintf(
        trReport("Total integration time for all filters (lights only): %.0fs\n").toUtf8().constData(),
        summary.number(integrationKey(kLight)).value_or(0)));

    const QStringList dates = sortedByCodePoint(summary.dates);
    const QStringList sizes = sortedByCodePoint(summary.sizes);
    QList<qint64> exposures(summary.exposureDurations.begin(), summary.exposureDurations.end());
    std::ranges::sort(exposures);
    const int columns = int(summary.filterNames.size()) + 2;

    for (const QString& type :
         {kLight, QStringLiteral("Flat"), QStringLiteral("Dark"), QStringLiteral("Bias")}) {
        const bool calibration = type == u"Dark" || type == u"Bias";
        const QStringList filters = calibration ? QStringList{none} : sortedByCodePoint(summary.filterNames);
        DetailTable table(columns);
        QStringList header{trReport("Date"), trReport("Size")};
        if (!calibration)
            header << filters;
        table.addRow(header);
        for (const QString& date : dates)
            for (const qint64 exposure : exposures)
                for (const QString& size : sizes) {
                    QStringList row{trReport("%1 ").arg(date), size};
                    bool counted = false;
                    for (const QString& filter : filters) {
                        const auto count = summary.number(countKey(date, type, filter, size, exposure));
                        counted = counted || count.has_value();
                        row << (count ? QString::asprintf("%5dx%6llds ", int(*count),
                                                          static_cast<long long>(exposure))
                                      : QStringLiteral("– "));
                    }
                    if (counted)
                        table.addRow(row);
                }
        if (table.rowCount() < 2)
            continue;
        if (type == kLight) {
            QStringList rule{QString(), QString()};
            QStringList totals{QString(), QString()};
            for (const QString& filter : filters) {
                rule << QString(10, QChar(0x2013));
                const auto sum = summary.number(integrationKey(kLight, filter));
                totals << (sum ? QString::asprintf("%13llds ", static_cast<long long>(*sum))
                               : QStringLiteral("– "));
            }
            table.addRow(rule);
            table.addRow(totals);
        }
        // The table starts on the line after the heading.
        cursor.insertText(u"\n" % type);
        table.insert(cursor);
    }
}

} // namespace nl::exporting
