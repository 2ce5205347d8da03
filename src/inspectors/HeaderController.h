#pragma once

// The FITS header sheet: the header of one version's master, read-only, one 80-character card a
// line, with a find field. A FITS master shows the cards of every HDU of its file; an XISF master
// the FITS keywords of its first image as cards; any other master an empty sheet. A header that
// cannot be read (the file is missing, refused or damaged) leaves the cards empty and says why
// above them. The file is read once, by the bytes of its name, under coordinated access on a
// global queue; the sheet does not follow later changes.
// Window-modal over the library window; it deletes itself when closed. Main thread.

#include "platform/Error.h"

#include <memory>

#include <QDialog>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace nl {
class MOVersion;
namespace document {
class LibraryDocument;
}
} // namespace nl

namespace nl::inspectors {

class HeaderController : public QDialog {
    Q_OBJECT
public:
    // The response of the close button.
    enum Response { Abort = -1001 };

    HeaderController(const std::shared_ptr<MOVersion>& version, QWidget* parent);

    QPlainTextEdit* textView() const { return m_textView; }
    // Why the header cannot be shown; hidden when it is.
    QLabel* messageLabel() const { return m_message; }
    QLineEdit* findField() const { return m_findField; }
    bool isLoaded() const { return m_loaded; }

    // Selects the next match of the find field's text after the cursor, wrapping round; false
    // when the text has none.
    bool findNext();
    // Puts the focus in the find field.
    void find();

    // The header text of a master file (masterType 1 FITS, 3 XISF; any other kind: empty), or why
    // it cannot be read. Reads the file: any thread but the main one.
    static Expected<QString> headerTextOfFile(int masterType, const QString& path);
    // The text cut into consecutive 80-character lines, each followed by a line feed; a last
    // shorter piece is kept as it is.
    static QString cardLines(const QString& text);

signals:
    // The header was read and shown (an empty text too).
    void loaded();

private:
    void show(const Expected<QString>& text);

    QLabel* m_message = nullptr;
    QPlainTextEdit* m_textView = nullptr;
    QLineEdit* m_findField = nullptr;
    bool m_loaded = false;
};

// Opens the sheet of the version's master over the document's library window; null without one.
HeaderController* openHeaderSheet(const std::shared_ptr<document::LibraryDocument>& document,
                                  const std::shared_ptr<MOVersion>& version);

} // namespace nl::inspectors
