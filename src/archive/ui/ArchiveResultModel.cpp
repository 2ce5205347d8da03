#include "archive/ui/ArchiveResultModel.h"

#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/formatters/RightAscensionFormatter.h"
#include "foundation/text/DateExtensions.h"
#include "model/ContextOperations.h"
#include "model/MOMaster.h"

#include <array>

#include <QBrush>
#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>

namespace nl::archive {

namespace {

// A round symbol: filled with an arrow to the right (in the library) or an outline (a preview).
QIcon resultSymbol(bool arrow) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = QGuiApplication::palette().color(arrow ? QPalette::Link : QPalette::Mid);
    if (arrow) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        painter.drawEllipse(QRectF(3, 3, 26, 26));
        QPainterPath path;
        path.moveTo(9, 16);
        path.lineTo(21, 16);
        path.moveTo(16, 10);
        path.lineTo(22, 16);
        path.lineTo(16, 22);
        painter.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    } else {
        painter.setPen(QPen(ink, 2.5));
        painter.drawEllipse(QRectF(5, 5, 22, 22));
    }
    return QIcon(pixmap);
}

double area(const std::optional<QSizeF>& size) {
    return size ? size->width() * size->height() : 0.0;
}

int compareNumbers(double a, double b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compareTexts(const std::optional<QString>& a, const std::optional<QString>& b) {
    static const QString none;
    return QString::compare(a ? *a : none, b ? *b : none, Qt::CaseInsensitive);
}

// Exposure dates; an absent one is the distant past.
int compareDates(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b) {
    const bool hasA = a && a->isValid();
    const bool hasB = b && b->isValid();
    if (!hasA || !hasB)
        return int(hasA) - int(hasB);
    return *a < *b ? -1 : (*b < *a ? 1 : 0);
}

enum Column {
    HasPreview,
    Name,
    RA,
    Dec,
    Date,
    Size,
    PixelScale,
    ApparentSize,
    Bandpass,
    Instrument,
    Object,
    SourceId,
    DataId,
    ColumnCount
};

int compareRows(const ArchiveRow& a, const ArchiveRow& b, int column) {
    switch (column) {
    case RA:
        return compareNumbers(a.rightAscension.value_or(0), b.rightAscension.value_or(0));
    case Dec:
        return compareNumbers(a.declination.value_or(-90), b.declination.value_or(-90));
    case Name:
        return compareTexts(a.name, b.name);
    case Size:
        return compareNumbers(area(a.size), area(b.size));
    case PixelScale:
        return compareNumbers(area(a.pixelScaleSize), area(b.pixelScaleSize));
    case ApparentSize:
        return compareNumbers(area(a.size) * area(a.pixelScaleSize), area(b.size) * area(b.pixelScaleSize));
    case Bandpass:
        return compareTexts(a.filterName, b.filterName);
    case Instrument:
        return compareTexts(a.cameraName, b.cameraName);
    case Date:
        return compareDates(a.exposureDate, b.exposureDate);
    case Object:
        return compareTexts(a.objectName, b.objectName);
    case SourceId:
        return QString::compare(stringFromSourceId(a.sourceId), stringFromSourceId(b.sourceId),
                                Qt::CaseInsensitive);
    case DataId:
        return compareTexts(a.dataId, b.dataId);
    default:
        return 0;
    }
}

} // namespace

std::optional<ArchiveIdentity> libraryIdentityOfRow(const ArchiveRow& row) {
    if (!row.dataId)
        return std::nullopt;
    if (row.imageSearchType == LocalSearchType)
        return ArchiveIdentity{row.sourceId, *row.dataId};
    return ArchiveIdentity{sourceIdFromImageSearchType(row.imageSearchType), *row.dataId};
}

std::vector<ArchiveRow> withoutLibraryCopies(const std::vector<ArchiveRow>& rows) {
    ArchiveIdentities archived;
    for (const ArchiveRow& row : rows)
        if (row.imageSearchType != LocalSearchType)
            if (const auto identity = libraryIdentityOfRow(row))
                archived.insert(*identity);
    if (archived.isEmpty())
        return rows;
    std::vector<ArchiveRow> shown;
    shown.reserve(rows.size());
    for (const ArchiveRow& row : rows) {
        if (row.imageSearchType == LocalSearchType && row.sourceId > 1)
            if (const auto identity = libraryIdentityOfRow(row); identity && archived.contains(*identity))
                continue;
        shown.push_back(row);
    }
    return shown;
}

const ArchiveIdentities& LibraryIdentities::of(const graph::ContextPtr& context) {
    if (!context) {
        m_identities.clear();
        m_fetched = false;
        return m_identities;
    }
    if (m_fetched && m_context.lock() == context && m_changeCount == context->changeCount())
        return m_identities;
    m_identities.clear();
    // No result row maps to archive number 1 (rendered stacks), so their masters are left out.
    const auto masters = contextops::fetchObjectsForEntity<MOMaster>(
        context, QStringLiteral("dataId != nil AND sourceId != 1"));
    m_identities.reserve(qsizetype(masters.size()));
    for (const auto& master : masters)
        if (master)
            m_identities.insert({master->sourceId(), master->dataId()});
    m_context = context;
    m_changeCount = context->changeCount();
    m_fetched = true;
    return m_identities;
}

QString stringFromSourceId(std::int64_t sourceId) {
    const auto name = shortNameOfSourceId(sourceId);
    return name ? QString::fromLatin1(name->data(), qsizetype(name->size())) : QString();
}

QString foldForFilter(const QString& text) {
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString folded;
    folded.reserve(decomposed.size());
    for (const QChar c : decomposed)
        if (c.category() != QChar::Mark_NonSpacing && c.category() != QChar::Mark_SpacingCombining &&
            c.category() != QChar::Mark_Enclosing)
            folded.append(c);
    return folded.toCaseFolded();
}

// ---- ArchiveResultModel ----

ArchiveResultModel::ArchiveResultModel(QObject* parent)
    : QAbstractTableModel(parent), m_libraryIcon(resultSymbol(true)), m_previewIcon(resultSymbol(false)) {}

const QStringList& ArchiveResultModel::columnIdentifiers() {
    static const QStringList identifiers = {QStringLiteral("hasPreview"),
                                            QStringLiteral("name"),
                                            QStringLiteral("ra"),
                                            QStringLiteral("dec"),
                                            QStringLiteral("date"),
                                            QStringLiteral("size"),
                                            QStringLiteral("pixelScaleSize"),
                                            QStringLiteral("apparentSize"),
                                            QStringLiteral("bandpass"),
                                            QStringLiteral("instrument"),
                                            QStringLiteral("object"),
                                            QStringLiteral("sourceId"),
                                            QStringLiteral("dataId")};
    return identifiers;
}

int ArchiveResultModel::columnOfIdentifier(const QString& identifier) {
    return int(columnIdentifiers().indexOf(identifier));
}

void ArchiveResultModel::setRows(std::vector<ArchiveRow> rows, ArchiveIdentities library) {
    beginResetModel();
    m_rows = std::move(rows);
    m_library = std::move(library);
    m_folded.assign(m_rows.size(), QString());
    m_hasFolded.assign(m_rows.size(), false);
    computeMembership();
    endResetModel();
}

void ArchiveResultModel::setLibraryIdentities(ArchiveIdentities library) {
    m_library = std::move(library);
    computeMembership();
    if (!m_rows.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, ColumnCount - 1));
}

void ArchiveResultModel::computeMembership() {
    m_inLibrary.assign(m_rows.size(), false);
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        // A library row is one of the library's versions, whatever its master's identity.
        if (m_rows[i].imageSearchType == LocalSearchType)
            m_inLibrary[i] = true;
        else if (const auto identity = libraryIdentityOfRow(m_rows[i]); identity && !m_library.isEmpty())
            m_inLibrary[i] = m_library.contains(*identity);
    }
}

QString ArchiveResultModel::text(int rowIndex, int column) const {
    const ArchiveRow& r = row(rowIndex);
    switch (column) {
    case RA:
        return r.rightAscension ? RightAscensionFormatter().stringForObjectValue(*r.rightAscension)
                                : QString();
    case Dec:
        return r.declination ? DeclinationFormatter().stringForObjectValue(*r.declination) : QString();
    case Name:
        return r.name.value_or(QString());
    case Size:
        return r.size ? QString::asprintf("%.0f x %.0f", r.size->width(), r.size->height()) : QString();
    case PixelScale:
        return r.pixelScaleSize
                   ? QString::asprintf("%.2f\u2033 x %.2f\u2033", r.pixelScaleSize->width() * 3600,
                                       r.pixelScaleSize->height() * 3600)
                   : QString();
    case ApparentSize:
        if (!r.size || !r.pixelScaleSize)
            return {};
        return QString::asprintf("%.1f\u2032 x %.1f\u2032", r.size->width() * r.pixelScaleSize->width() * 60,
                                 r.size->height() * r.pixelScaleSize->height() * 60);
    case Bandpass:
        return r.filterName.value_or(QString());
    case Instrument:
        return r.cameraName.value_or(QString());
    case Date:
        return r.exposureDate ? astronomy::stringFromDateValue(*r.exposureDate) : QString();
    case Object:
        return r.objectName.value_or(QString());
    case SourceId:
        return stringFromSourceId(r.sourceId);
    case DataId:
        if (r.sourceId == 2 && !m_showsDSSDataId)
            return {};
        return r.dataId.value_or(QString());
    default:
        return {};
    }
}

const QString& ArchiveResultModel::foldedText(int rowIndex) const {
    const auto i = std::size_t(rowIndex);
    if (!m_hasFolded[i]) {
        QStringList texts;
        for (int column = Name; column < ColumnCount; ++column)
            texts << text(rowIndex, column);
        m_folded[i] = foldForFilter(texts.join(QChar('\n')));
        m_hasFolded[i] = true;
    }
    return m_folded[i];
}

int ArchiveResultModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int ArchiveResultModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ArchiveResultModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const ArchiveRow& r = row(index.row());
    const bool inLibrary = existsInLibrary(index.row());
    const bool proprietary = !inLibrary && r.releaseDate && r.releaseDate->isValid() &&
                             *r.releaseDate > QDateTime::currentDateTimeUtc();
    switch (role) {
    case Qt::DisplayRole:
        return index.column() == HasPreview ? QVariant() : QVariant(text(index.row(), index.column()));
    case Qt::DecorationRole:
        if (index.column() != HasPreview)
            return {};
        if (inLibrary)
            return m_libraryIcon;
        return r.previewURL ? QVariant(m_previewIcon) : QVariant();
    case Qt::ToolTipRole:
        if (index.column() == HasPreview)
            return inLibrary ? tr("Show in library") : (r.previewURL ? tr("Preview available") : QString());
        return proprietary ? tr("Under proprietary period") : QString();
    case Qt::AccessibleTextRole:
        if (index.column() == HasPreview)
            return inLibrary ? tr("Show in library") : (r.previewURL ? tr("Preview available") : QString());
        return {};
    case Qt::ForegroundRole:
        if (inLibrary)
            return QBrush(QGuiApplication::palette().color(QPalette::Link));
        if (proprietary)
            return QBrush(Qt::red);
        return {};
    case InLibraryRole:
        return inLibrary;
    case UUIDRole:
        return r.uuid;
    default:
        return {};
    }
}

QVariant ArchiveResultModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case HasPreview:
        return QString();
    case Name:
        return tr("Name");
    case RA:
        return tr("RA");
    case Dec:
        return tr("Dec");
    case Date:
        return tr("Date");
    case Size:
        return tr("Size");
    case PixelScale:
        return tr("Scale");
    case ApparentSize:
        return tr("Field");
    case Bandpass:
        return tr("Bandpass");
    case Instrument:
        return tr("Instrument");
    case Object:
        return tr("Object");
    case SourceId:
        return tr("Archive");
    case DataId:
        return tr("Data ID");
    default:
        return {};
    }
}

// ---- ArchiveResultProxy ----

ArchiveResultProxy::ArchiveResultProxy(ArchiveResultModel* model, QObject* parent)
    : QSortFilterProxyModel(parent), m_model(model) {
    setSourceModel(model);
    setDynamicSortFilter(true);
    sort(0, Qt::AscendingOrder); // the order itself comes from rowLessThan
}

void ArchiveResultProxy::setSort(const QString& columnIdentifier, bool ascending) {
    m_column = columnIdentifier;
    m_columnIndex = ArchiveResultModel::columnOfIdentifier(columnIdentifier);
    m_ascending = ascending;
    invalidate();
}

void ArchiveResultProxy::setFilterText(const QString& text) {
    const QString folded = foldForFilter(text.trimmed());
    if (folded == m_filter)
        return;
    m_filter = folded;
    invalidateFilter();
}

bool ArchiveResultProxy::rowLessThan(const ArchiveRow& a, const ArchiveRow& b, int column, bool ascending) {
    int order = compareRows(a, b, column);
    if (!ascending)
        order = -order;
    if (order != 0)
        return order < 0;
    // Ties: the newest exposure first, whatever the direction.
    return compareDates(a.exposureDate, b.exposureDate) > 0;
}

bool ArchiveResultProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    return rowLessThan(m_model->row(left.row()), m_model->row(right.row()), m_columnIndex, m_ascending);
}

bool ArchiveResultProxy::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
    return m_filter.isEmpty() || m_model->foldedText(sourceRow).contains(m_filter);
}

} // namespace nl::archive
