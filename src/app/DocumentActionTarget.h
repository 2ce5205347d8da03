#pragma once

// The library document's place in the window's action routing: after the focused controllers
// and the window controller, the document answers the commands that belong to the library
// itself (compacting it, stopping its background work, inserting a time stamp into the text
// being edited, the search field's own action) and validates them by the document's rules.
// A compaction's file work runs behind the window's progress sheet, which shows how far it is
// and whose Stop ends it between two files.
// Main thread only. Owned by the window controller; the document is held weakly.

#include <functional>
#include <memory>

#include <QObject>
#include <QVariant>

namespace nl::document {
class LibraryDocument;
namespace actions {
struct CompactionResult;
struct CompactionOptions;
} // namespace actions
} // namespace nl::document

namespace nl::app {

class DocumentActionTarget : public QObject {
    Q_OBJECT
public:
    explicit DocumentActionTarget(const std::shared_ptr<document::LibraryDocument>& document,
                                  QObject* parent = nullptr);

    // Runs after a command changed what the window shows (the toolbar's stop item).
    std::function<void()> afterCommand;
    // Told how a compaction ended; by default a refusal or failure is shown to the user.
    std::function<void(const document::actions::CompactionResult&)> compactionEnded;
    // For tests: adjusts the options of the next compactions.
    std::function<void(document::actions::CompactionOptions&)> compactionOptionsForTesting;

    Q_INVOKABLE void compactLibrary(QVariant sender);
    Q_INVOKABLE void stopTasks(QVariant sender);
    Q_INVOKABLE void insertTimeStamp(QVariant sender);
    Q_INVOKABLE void searchFieldChanged(QVariant sender);
    Q_INVOKABLE bool validateAction(const QByteArray& name, QObject* item);

private:
    std::weak_ptr<document::LibraryDocument> m_document;
};

} // namespace nl::app
