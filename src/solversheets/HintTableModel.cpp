#include "solversheets/HintTableModel.h"

#include "foundation/formatters/DeclinationFormatter.h"
#include "foundation/formatters/RightAscensionFormatter.h"
#include "solversheets/SolverHints.h"

namespace nl::solversheets {

void HintTableModel::setHints(std::vector<WCSHint> hints) {
    beginResetModel();
    m_hints = std::move(hints);
    endResetModel();
}

int HintTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_hints.size());
}

int HintTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant HintTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= m_hints.size())
        return {};
    const WCSHint& hint = m_hints[std::size_t(index.row())];
    if (role == VersionUUIDRole)
        return hintVersionUUID(hint);
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case RightAscension:
        return RightAscensionFormatter().stringForObjectValue(hint.rightAscension);
    case Declination:
        return DeclinationFormatter().stringForObjectValue(hint.declination);
    case Name:
        return hint.name ? QVariant(*hint.name) : QVariant();
    default:
        return {};
    }
}

QVariant HintTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case RightAscension:
        return tr("Right Ascension");
    case Declination:
        return tr("Declination");
    case Name:
        return tr("Name");
    default:
        return {};
    }
}

} // namespace nl::solversheets
