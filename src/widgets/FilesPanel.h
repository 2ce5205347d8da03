#pragma once

// A non-native panel that chooses existing files, several at once. Its name field shows several
// names each between double quotes, separated by spaces, and the panel's own reading of the field
// cuts a name at every double quote it holds, losing a file named, say, `a "b" c.txt` and every
// file chosen with it. This panel reads such a field against the files of the folder shown: a
// quoted list is cut only where each piece names a file there. A field it cannot read so goes to
// the panel's own reading. The list's selection follows such a field too. Main thread only; owned
// by its parent as any dialog.

#include <functional>
#include <optional>

#include <QFileDialog>
#include <QStringList>

namespace nl {

class FilesPanel : public QFileDialog {
    Q_OBJECT
public:
    explicit FilesPanel(QWidget* parent = nullptr);

    // The names of a name field, each one a file by `isFile`: the whole text when it is one, else
    // a list of quoted names cut where every piece is a file; none when there is no such cut.
    static std::optional<QStringList> namesInField(const QString& text,
                                                   const std::function<bool(const QString&)>& isFile);

public slots:
    void accept() override;

private:
    // Selects in the list the files the field names where the panel's own reading lost some.
    void selectNamedFiles(const QString& text);

    bool m_selecting = false;
};

} // namespace nl
