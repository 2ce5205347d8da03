#include "export/IntegrationReport.h"

#include "model/ContextOperations.h"
#include "model/MOVersion.h"

#include <algorithm>
#include <cmath>
#include <ctime>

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
const QString kNoName = QStringLiteral(""); // the empty name, not a null key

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

QStringList sortedByCodePoint(const QSet<QString>& set) {
    QStringList list(set.begin(), set.end());
    std::ranges::sort(list,
                      [](const QString& a, const QString& b) { return graph::compareCodePoints(a, b) < 0; });
    return list;
}

// Texts met while counting, each kept once and known by its index in the order first met.
class ReportTexts {
public:
    // The index of the text, and whether it is new.
    std::pair<int, bool> intern(const QString& text) {
        const auto found = m_indexes.constFind(text);
        if (found != m_indexes.constEnd())
            return {*found, false};
        const int index = int(m_texts.size());
        m_indexes.insert(text, index);
        m_texts.push_back(text);
        return {index, true};
    }
    const QString& operator[](int index) const { return m_texts[index]; }
    int size() const { return int(m_texts.size()); }

private:
    QHash<QString, int> m_indexes;
    QList<QString> m_texts;
};

// What the versions of one group share: the object, type, filter and date as indexes into the
// texts met, the canvas size and the rounded exposure. Versions whose texts are equal fall into
// one group; the texts are made once per distinct value, not per version.
struct ReportFrameKey {
    int object = 0;
    int type = 0;
    int filter = 0;
    int date = 0;
    int width = 0;
    int height = 0;
    qint64 rounded = 0;
    friend auto operator<=>(const ReportFrameKey&, const ReportFrameKey&) = default;
};

// One counted version: its group and its exposure in seconds.
struct ReportFrame {
    ReportFrameKey key;
    double seconds = 0;
};

// The text of a stored text value, read in place (a value of another type is converted into
// `scratch`); null for no text.
const QString* storedText(const QVariant& value, QString& scratch) {
    if (value.metaType() == QMetaType::fromType<QString>()) {
        const auto* text = static_cast<const QString*>(value.constData());
        return text->isNull() ? nullptr : text;
    }
    scratch = value.toString();
    return scratch.isNull() ? nullptr : &scratch;
}

// Files the versions by group: each version's attributes are read once, into a key of numbers;
// the groups are formed by sorting the keys, and the summaries' texts made once per group.
class ReportCounter {
public:
    explicit ReportCounter(std::size_t versions) {
        m_frames.reserve(versions);
        m_none = m_filters.intern(noFilterName()).first;
        m_noDate = m_dates.intern(kNoDate).first;
    }

    void add(const MOVersion& version) {
        ReportFrame frame;
        ReportFrameKey& key = frame.key;
        QString scratch;
        const QVariant object = version.rawValue(MOVersion::Key::objectName);
        const QString* objectText = storedText(object, scratch);
        key.object = m_objects.intern(objectText ? *objectText : kNoName).first;
        const QVariant type = version.rawValue(MOVersion::Key::imageType);
        const QString* typeText = storedText(type, scratch);
        const auto [typeIndex, newType] = m_types.intern(typeText ? *typeText : kLight);
        if (newType)
            m_typeTakesFilter.push_back(!isDarkOrBias(m_types[typeIndex]));
        key.type = typeIndex;
        key.filter = m_none;
        if (m_typeTakesFilter[typeIndex]) {
            const QVariant filter = version.rawValue(MOVersion::Key::filterName);
            if (const QString* filterText = storedText(filter, scratch))
                key.filter = filterIndex(*filterText);
        }
        key.date = dateIndex(version.rawValue(MOVersion::Key::exposureDate));
        key.width = version.canvasWidth();
        key.height = version.canvasHeight();
        frame.seconds = std::max(version.exposureDuration(), 0.0);
        key.rounded = std::llround(frame.seconds); // halves away from zero
        m_frames.push_back(frame);
    }

    // The report of the versions added; sorts them by group.
    IntegrationReport report() {
        IntegrationReport report;
        // The sums per object, type and filter, and per object and type, added up by index.
        const int types = m_types.size();
        const int filters = m_filters.size();
        struct ObjectTotals {
            qint64 count = 0;
            std::vector<double> typeSeconds;
            std::vector<double> filterSeconds; // type * filters + filter
            std::vector<bool> typeMet, filterMet;
            std::vector<FrameCount> frames;
        };
        std::vector<ObjectTotals> totals(m_objects.size());
        for (ObjectTotals& t : totals) {
            t.typeSeconds.assign(types, 0);
            t.typeMet.assign(types, false);
            t.filterSeconds.assign(std::size_t(types) * filters, 0);
            t.filterMet.assign(std::size_t(types) * filters, false);
        }
        std::ranges::sort(m_frames, {}, &ReportFrame::key);
        for (auto run = m_frames.begin(); run != m_frames.end();) {
            const ReportFrameKey& k = run->key;
            qint64 count = 0;
            double seconds = 0;
            auto next = run;
            for (; next != m_frames.end() && next->key == k; ++next) {
                count += 1;
                seconds += next->seconds;
            }
            ObjectTotals& t = totals[k.object];
            t.count += count;
            t.typeSeconds[k.type] += seconds;
            t.typeMet[k.type] = true;
            const std::size_t typeFilter = std::size_t(k.type) * filters + k.filter;
            t.filterSeconds[typeFilter] += seconds;
            t.filterMet[typeFilter] = true;
            t.frames.push_back(
                {m_dates[k.date], m_types[k.type], m_filters[k.filter], k.width, k.height, k.rounded, count});
            run = next;
        }
        std::vector<bool> filterMet(filters, false);
        report.objectSummaries.reserve(m_objects.size());
        for (int object = 0; object < m_objects.size(); ++object) {
            ObjectTotals& t = totals[object];
            ObjectSummary& summary = report.objectSummaries[m_objects[object]];
            summary.numbers.insert(kCount, double(t.count));
            for (int type = 0; type < types; ++type) {
                if (!t.typeMet[type])
                    continue;
                summary.numbers.insert(integrationKey(m_types[type]), t.typeSeconds[type]);
                for (int filter = 0; filter < filters; ++filter) {
                    const std::size_t typeFilter = std::size_t(type) * filters + filter;
                    if (!t.filterMet[typeFilter])
                        continue;
                    summary.numbers.insert(integrationKey(m_types[type], m_filters[filter]),
                                           t.filterSeconds[typeFilter]);
                    summary.filterNames.insert(m_filters[filter]);
                    filterMet[filter] = true;
                }
            }
            summary.frames = std::move(t.frames);
            report.objectNames << m_objects[object];
        }
        std::ranges::sort(report.objectNames, [](const QString& a, const QString& b) {
            return graph::compareCodePoints(a, b) < 0;
        });
        for (int filter = 0; filter < filters; ++filter)
            if (filterMet[filter])
                report.filterNames << m_filters[filter];
        std::ranges::sort(report.filterNames, [](const QString& a, const QString& b) {
            const int folded = QString::compare(a, b, Qt::CaseInsensitive);
            return folded != 0 ? folded < 0 : graph::compareCodePoints(a, b) < 0;
        });
        return report;
    }

private:
    // The filter as the report files it: trimmed, "(none)" when empty. Read once per raw text.
    int filterIndex(const QString& raw) {
        const auto found = m_rawFilters.constFind(raw);
        if (found != m_rawFilters.constEnd())
            return *found;
        const QString trimmed = raw.trimmed();
        const int index = trimmed.isEmpty() ? m_none : m_filters.intern(trimmed).first;
        m_rawFilters.insert(raw, index);
        return index;
    }
    // The date text's index; the local day is worked out per version, its text once per day.
    int dateIndex(const QVariant& value) {
        if (value.metaType() == QMetaType::fromType<QDateTime>())
            return dateIndex(*static_cast<const QDateTime*>(value.constData()));
        return dateIndex(value.toDateTime());
    }
    int dateIndex(const QDateTime& date) {
        const int day = reportDay(date);
        if (day == 0)
            return m_noDate;
        if (day < 0)
            return m_dates.intern(reportDateText(day, date)).first;
        const auto found = m_days.constFind(day);
        if (found != m_days.constEnd())
            return *found;
        const int index = m_dates.intern(reportDateText(day, date)).first;
        m_days.insert(day, index);
        return index;
    }

    ReportTexts m_objects, m_types, m_filters, m_dates;
    std::vector<bool> m_typeTakesFilter; // by type index
    QHash<QString, int> m_rawFilters;    // filter as stored → index of the filed filter
    QHash<int, int> m_days;              // yyyymmdd → index of its text
    int m_none = 0;
    int m_noDate = 0;
    std::vector<ReportFrame> m_frames; // one per version, in the order given
};

} // namespace

std::optional<double> ObjectSummary::number(const QString& key) const {
    const auto found = numbers.constFind(key);
    if (found == numbers.constEnd())
        return std::nullopt;
    return *found;
}

std::optional<qint64> ObjectSummary::frameCount(const QString& date, const QString& type,
                                                const QString& filter, QSize size, qint64 exposure) const {
    for (const FrameCount& frame : frames)
        if (frame.exposure == exposure && frame.width == size.width() && frame.height == size.height() &&
            frame.date == date && frame.type == type && frame.filter == filter)
            return frame.count;
    return std::nullopt;
}

QList<qint64> ObjectSummary::exposureDurations() const {
    QList<qint64> exposures;
    for (const FrameCount& frame : frames)
        exposures << frame.exposure;
    std::ranges::sort(exposures);
    exposures.erase(std::unique(exposures.begin(), exposures.end()), exposures.end());
    return exposures;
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
    ReportCounter counter(versions.size());
    for (const auto& version : versions)
        if (version)
            counter.add(*version);
    return counter.report();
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

// One data row of a type's table: a date, rounded exposure and size, and the count per filter
// column (none where that filter has no frames).
struct DetailRow {
    QString date;
    qint64 exposure = 0;
    QString size;
    std::vector<std::optional<qint64>> counts;
};

// The rows of the type's table: each date, exposure and size that has frames of the type in one of
// the filter columns, ordered by the date text, the exposure and the size text.
std::vector<DetailRow> detailRows(const ObjectSummary& summary, const QString& type,
                                  const QStringList& filters) {
    struct Cell {
        QString date;
        qint64 exposure;
        QString size;
        qsizetype column;
        qint64 count;
    };
    std::vector<Cell> cells;
    for (const FrameCount& frame : summary.frames) {
        if (frame.type != type)
            continue;
        const qsizetype column = filters.indexOf(frame.filter);
        if (column >= 0)
            cells.push_back({frame.date, frame.exposure,
                             QString::number(frame.width) % u'x' % QString::number(frame.height), column,
                             frame.count});
    }
    const auto rowOrder = [](const Cell& a, const Cell& b) {
        if (const int c = graph::compareCodePoints(a.date, b.date))
            return c < 0;
        if (a.exposure != b.exposure)
            return a.exposure < b.exposure;
        return graph::compareCodePoints(a.size, b.size) < 0;
    };
    std::ranges::sort(cells, rowOrder);
    std::vector<DetailRow> rows;
    for (const Cell& cell : cells) {
        if (rows.empty() || rows.back().date != cell.date || rows.back().exposure != cell.exposure ||
            rows.back().size != cell.size)
            rows.push_back({cell.date, cell.exposure, cell.size,
                            std::vector<std::optional<qint64>>(std::size_t(filters.size()))});
        rows.back().counts[std::size_t(cell.column)] = cell.count;
    }
    return rows;
}

} // namespace

void reportDetails(QTextDocument& document, const QString& objectName, const ObjectSummary& summary) {
    document.clear();
    document.setDefaultFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    QTextCursor cursor(&document);
    const QString none = noFilterName();
    cursor.insertText(trReport("Integration Report for “%1”").arg(objectName) + QStringLiteral("\n\n"));
    cursor.insertText(trReport("Total number of images: %1\n").arg(summary.number(kCount).value_or(0)));
    // Rounded up to whole seconds: 2.5 s of lights are 3 s.
    cursor.insertText(QString::asprintf(
        trReport("Total integration time for all filters (lights only): %.0fs\n").toUtf8().constData(),
        std::ceil(summary.number(integrationKey(kLight)).value_or(0))));

    const int columns = int(summary.filterNames.size()) + 2;
    const QStringList objectFilters = sortedByCodePoint(summary.filterNames);

    for (const QString& type :
         {kLight, QStringLiteral("Flat"), QStringLiteral("Dark"), QStringLiteral("Bias")}) {
        const bool calibration = type == u"Dark" || type == u"Bias";
        const QStringList filters = calibration ? QStringList{none} : objectFilters;
        DetailTable table(columns);
        QStringList header{trReport("Date"), trReport("Size")};
        if (!calibration)
            header << filters;
        table.addRow(header);
        for (const DetailRow& row : detailRows(summary, type, filters)) {
            QStringList cells{trReport("%1 ").arg(row.date), row.size};
            for (const std::optional<qint64>& count : row.counts)
                cells << (count ? QString::asprintf("%5dx%6llds ", int(*count),
                                                    static_cast<long long>(row.exposure))
                                : QStringLiteral("– "));
            table.addRow(cells);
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
