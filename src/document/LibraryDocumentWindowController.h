#pragma once

// The seam between the library document and its window. The window frame (Qt Widgets, in the
// application layer) derives the real controller; the document makes it through a factory it is
// given, so that tools, benchmarks and tests run with a headless one.
//
// What the document asks of its window controller: the persona and the selected folder (command
// validation), a revalidation of the toolbar items that show background work, the window to
// attach sheets to, whether the key window's first responder is editable text, hiding the window
// at the start of an asynchronous close and closing it at the end, and its part of the
// restorable state. Main thread only.

#include <functional>
#include <memory>
#include <optional>

#include <QStringList>
#include <QVariantMap>

namespace nl {

class MOFolder;
namespace document {
class LibraryDocument;
}

// What the library window shows: the canvas alone, the library (browser, canvas and
// navigators), or the image search. Stored as its number (the restorable state, menu tags).
enum class Persona { Canvas = 0, Library = 1, ImageSearch = 2 };
// The persona a stored number names; none outside the range.
inline std::optional<Persona> personaFromInt(long long value) {
    if (value < 0 || value > static_cast<long long>(Persona::ImageSearch))
        return std::nullopt;
    return static_cast<Persona>(value);
}

class LibraryDocumentWindowController {
public:
    virtual ~LibraryDocumentWindowController() = default;

    virtual Persona persona() const = 0;
    virtual std::shared_ptr<MOFolder> selectedFolder() const = 0;
    // Revalidates the visible toolbar items (the stop-tasks and activity items).
    virtual void validateVisibleToolbarItems() = 0;
    // The window alerts are attached to (a QWidget* in the window frame); null for none.
    virtual void* sheetWindow() const = 0;
    // The key window's first responder is a text object whose isEditable is YES.
    virtual bool firstResponderIsEditableText() const = 0;
    // Replaces the selection of that text object with the text (the time stamp); NO when there
    // is none. The window frame routes it to the focused widget.
    virtual bool insertTextInFirstResponder(const QString& text) {
        (void)text;
        return false;
    }
    virtual void showWindow() = 0;
    // The first step of a close: the window disappears at once while the services wind down.
    virtual void hideWindow() = 0;
    // The last step of a close.
    virtual void closeWindow() = 0;
    // Its own part of the restorable state, under its class name.
    virtual void encodeRestorableState(QVariantMap& coder) const = 0;
    virtual void restoreState(const QVariantMap& coder) = 0;
};

using WindowControllerFactory = std::function<std::shared_ptr<LibraryDocumentWindowController>(
    const std::shared_ptr<document::LibraryDocument>& document)>;

namespace document {

// A controller without a window, for tools, benchmarks and tests: it records what it is asked.
class HeadlessWindowController : public LibraryDocumentWindowController {
public:
    Persona persona() const override { return personaValue; }
    std::shared_ptr<MOFolder> selectedFolder() const override { return folder; }
    void validateVisibleToolbarItems() override { ++toolbarValidations; }
    void* sheetWindow() const override { return nullptr; }
    bool firstResponderIsEditableText() const override { return editableText; }
    bool insertTextInFirstResponder(const QString& text) override {
        if (!editableText)
            return false;
        insertedText << text;
        return true;
    }
    void showWindow() override { visible = true; }
    void hideWindow() override { visible = false; }
    void closeWindow() override {
        visible = false;
        closed = true;
    }
    void encodeRestorableState(QVariantMap&) const override {}
    void restoreState(const QVariantMap&) override {}

    Persona personaValue = Persona::Library;
    std::shared_ptr<MOFolder> folder;
    bool editableText = false;
    bool visible = false;
    bool closed = false;
    int toolbarValidations = 0;
    QStringList insertedText;
};

} // namespace document
} // namespace nl
