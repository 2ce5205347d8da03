#pragma once

// The folder inspector: a header (icon, name field, state icon, lock) over the Organize and Note
// sections of the window's selected folder (attributes/owners/OverviewAttributes.h:
// folderDictionary). System folders show their header and no sections.
//
// - Renaming goes through MOFolder::renameTo: a name only of spaces, or a sibling's exact name of
//   the same folder type, is refused with a log line and a beep, and the field shows the old name.
// - Organize edits are one undo step "Edit <folder type>"; a note edit is written through the
//   note manager without one. Every edit is announced with DidUpdateFolderNotification.
//
// Main thread only.

#include "attributes/sources/TagsAttributesDataSource.h"
#include "inspectors/BaseInspectorViewController.h"

#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

namespace nl::inspectors {

class FolderInspectorViewController : public BaseInspectorViewController {
    Q_OBJECT
public:
    explicit FolderInspectorViewController(const app::PaneContext& context,
                                           QObject* parent = nullptr);

    QVariantMap dictionary();
    TagsAttributesDataSource* tagsAttributesDataSource() const { return m_tags; }
    NotesAttributesDataSource* notesAttributesDataSource() const { return m_notes; }
    QLabel* folderType() const { return m_icon; }
    QLineEdit* folderName() const { return m_name; }
    QLabel* state() const { return m_state; }
    QToolButton* lock() const { return m_lock; }
    // Whether the sections are shown (a user folder is selected).
    bool showsSections() const;

    // The name field's edit ended.
    void nameEdited();

protected:
    void reload() override;
    void attributeChanged(AttributesDataSource* source, const QString& key, const QVariant& oldValue,
                          const QVariant& newValue) override;

private:
    TagsAttributesDataSource* m_tags = nullptr;
    NotesAttributesDataSource* m_notes = nullptr;
    QLabel* m_icon = nullptr;
    QLineEdit* m_name = nullptr;
    QLabel* m_state = nullptr;
    QToolButton* m_lock = nullptr;
    bool m_sections = false;
};

} // namespace nl::inspectors
