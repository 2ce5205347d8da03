#pragma once

// The rows of the plate-solver sheet's table: one per position hint, with the columns right
// ascension, declination (through the program's formatters) and name. The identity role answers
// the uuid of the version a hint belongs to (empty for every version). Main thread.

#include "astrometry/WCSHintParser.h"

#include <vector>

#include <QAbstractTableModel>

namespace nl::solversheets {

class HintTableModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { RightAscension, Declination, Name, ColumnCount };
    static constexpr int VersionUUIDRole = Qt::UserRole + 1;

    using QAbstractTableModel::QAbstractTableModel;

    const std::vector<WCSHint>& hints() const { return m_hints; }
    void setHints(std::vector<WCSHint> hints);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    std::vector<WCSHint> m_hints;
};

} // namespace nl::solversheets
