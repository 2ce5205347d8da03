#include "widgets/FilesPanel.h"

#include <QDir>
#include <QFileInfo>
#include <QItemSelection>
#include <QLineEdit>
#include <QListView>
#include <QSet>

namespace nl {

namespace {

// The quoted names from `from` (a double quote) to the end, each one a file; none when the rest
// cannot be cut so. A name ends at a double quote followed by a space or the end of the text; of
// the places where it could end, the first that leaves a readable rest wins.
std::optional<QStringList> quotedNames(const QString& text, qsizetype from,
                                       const std::function<bool(const QString&)>& isFile) {
    for (qsizetype end = text.indexOf(u'"', from + 1); end >= 0; end = text.indexOf(u'"', end + 1)) {
        qsizetype next = end + 1;
        if (next < text.size() && text[next] != u' ')
            continue;
        const QString name = text.mid(from + 1, end - from - 1);
        if (name.isEmpty() || !isFile(name))
            continue;
        while (next < text.size() && text[next] == u' ')
            ++next;
        if (next == text.size())
            return QStringList{name};
        if (text[next] != u'"')
            continue;
        if (auto rest = quotedNames(text, next, isFile)) {
            rest->prepend(name);
            return rest;
        }
    }
    return std::nullopt;
}

} // namespace

FilesPanel::FilesPanel(QWidget* parent) : QFileDialog(parent) {
    setOption(QFileDialog::DontUseNativeDialog);
    setFileMode(QFileDialog::ExistingFiles);
    setAcceptMode(QFileDialog::AcceptOpen);
    // The panel's own handling of a changed field runs first and may have dropped from the list's
    // selection a file it could not read from the field (and rewritten the field); this one, after
    // it, selects again the files the field names.
    if (auto* field = findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
        connect(field, &QLineEdit::textChanged, this, &FilesPanel::selectNamedFiles);
}

void FilesPanel::selectNamedFiles(const QString& text) {
    auto* list = findChild<QListView*>(QStringLiteral("listView"));
    if (m_selecting || !list || !list->selectionModel() || !text.contains(u'"'))
        return;
    const QDir folder = directory();
    const auto names =
        namesInField(text, [&](const QString& name) { return QFileInfo(folder.filePath(name)).isFile(); });
    if (!names)
        return;
    const QSet<QString> wanted(names->begin(), names->end());
    QSet<QString> selected;
    for (const QModelIndex& row : list->selectionModel()->selectedRows())
        selected.insert(row.data().toString());
    if (selected == wanted)
        return;
    QItemSelection selection;
    const QAbstractItemModel* model = list->model();
    for (int row = 0; row < model->rowCount(list->rootIndex()); ++row) {
        const QModelIndex index = model->index(row, 0, list->rootIndex());
        if (wanted.contains(index.data().toString()))
            selection.select(index, index);
    }
    m_selecting = true;
    list->selectionModel()->select(selection,
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_selecting = false;
}

std::optional<QStringList> FilesPanel::namesInField(const QString& text,
                                                    const std::function<bool(const QString&)>& isFile) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    if (isFile(trimmed))
        return QStringList{trimmed};
    if (!trimmed.startsWith(u'"'))
        return std::nullopt;
    return quotedNames(trimmed, 0, isFile);
}

void FilesPanel::accept() {
    const auto* field = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    const QString text = field ? field->text() : QString();
    if (!text.contains(u'"'))
        return QFileDialog::accept();
    const QDir folder = directory();
    const auto names =
        namesInField(text, [&](const QString& name) { return QFileInfo(folder.filePath(name)).isFile(); });
    if (!names)
        return QFileDialog::accept();
    QStringList files;
    for (const QString& name : *names)
        files << QDir::cleanPath(folder.absoluteFilePath(name));
    if (files.size() == 1)
        emit fileSelected(files.front());
    emit filesSelected(files);
    QDialog::accept();
}

} // namespace nl
