#include "export/IntegrationReport.h"

#include "model/ContextOperations.h"
#include "model/MOVersion.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <QCoreApplication>
#include <QDateTime>
#include <QFontDatabase>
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

// "yyyy-MM-dd" in the user's time zone. The C library's local time for the zone it last read
// spares Qt's look at the zone file per conversion; years it cannot write in four digits take
// Qt's formatting.
QString reportDateText(const QDateTime& date) {
    if (!date.isValid())
        return kNoDate;
    const qint64 msecs = date.toMSecsSinceEpoch();
    const std::time_t time = std::time_t(msecs >= 0 ? msecs / 1000 : -((-msecs + 999) / 1000));
    std::tm local{};
    if (localtime_r(&time, &local) && local.tm_year >= 1000 - 1900 && local.tm_year <= 9999 - 1900)
        return QString::asprintf("%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return date.toLocalTime().toString(QStringLiteral("yyyy-MM-dd"));
}

bool isDarkOrBias(const QString& type) {
    return type == u"MasterBias" || type == u"MasterDark" || type == u"Bias" || type == u"Dark";
}

QString countKey(const QString& date, const QString& type, const QString& filter, const QString& size,
                 qint64 rounded) {
    return u"countDate:" % date % u" imageType:" % type % u" filterName:" % filter % u" size:" % size %
           u" exposureDuration:" % QString::number(rounded);
}

// Adds one version to its object's summary; returns the version's filter.
QString summarizeVersion(const MOVersion& version, ObjectSummary& summary, const QString& none) {
    QString type = version.imageType();
    if (type.isNull())
        type = kLight;
    QString filter = version.filterName().trimmed();
    if (filter.isEmpty() || isDarkOrBias(type))
        filter = none;
    const double seconds = std::max(version.exposureDuration(), 0.0);
    const qint64 rounded = std::llround(seconds);
    const QString date = reportDateText(version.exposureDate());
    const QString size =
        QString::number(version.canvasWidth()) % u'x' % QString::number(version.canvasHeight());

    summary.numbers[kCount] += 1;
    summary.numbers[integrationKey(type)] += seconds;
    summary.numbers[integrationKey(type, filter)] += seconds;
    summary.numbers[countKey(date, type, filter, size, rounded)] += 1;
    summary.dates.insert(date);
    summary.filterNames.insert(filter);
    summary.exposureDurations.insert(rounded);
    summary.sizes.insert(size);
    return filter;
}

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
    IntegrationReport report;
    const QString none = noFilterName();
    QSet<QString> filters;
    for (const auto& version : versions) {
        if (!version)
            continue;
        QString name = version->objectName();
        if (name.isNull())
            name = QStringLiteral(""); // the empty name, not a null key
        filters.insert(summarizeVersion(*version, report.objectSummaries[name], none));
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
        format.setColumnWidthConstraints(
            QList<QTextLength>(m_columns, QTextLength(QTextLength::FixedLength, 100)));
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
