#pragma once

// The overview inspector: a header (thumbnail, name field, state icon, lock) over the Overview
// (display only), Organize and Note sections of the selected versions, filled from one dictionary
// (attributes/owners/OverviewAttributes.h).
//
// - The name field edits the versions' names: an empty name beeps (silently over a MultiValue)
//   and writes nothing; another name is written to every selected version as one undo step.
// - Organize edits (rating, label, status, tags) are one undo step each; a note edit is written to
//   every selected version through the note manager without one. Every edit is announced with
//   WillUpdateVersionsNotification naming its key.
// - The thumbnail of one version is read off the main thread and follows its re-rendered image;
//   the read or re-rendered image of a version reloads nothing else (the sections show no image).
//
// Main thread only.

#include "attributes/sources/ObservationAttributesDataSources.h"
#include "attributes/sources/TagsAttributesDataSource.h"
#include "inspectors/BaseInspectorViewController.h"

#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

namespace nl::inspectors {

class OverviewInspectorViewController : public BaseInspectorViewController {
    Q_OBJECT
public:
    explicit OverviewInspectorViewController(const app::PaneContext& context, QObject* parent = nullptr);

    QVariantMap dictionary() const;
    // The common name: a text, a MultiValue, or nothing.
    QVariant name() const;
    // The common effective state (4, 8, 16), else 0.
    int versionState() const;

    OverviewAttributesDataSource* overviewAttributesDataSource() const { return m_overview; }
    TagsAttributesDataSource* tagsAttributesDataSource() const { return m_tags; }
    NotesAttributesDataSource* notesAttributesDataSource() const { return m_notes; }
    QLabel* thumbnail() const { return m_thumbnail; }
    QLineEdit* objectName() const { return m_name; }
    QLabel* state() const { return m_state; }
    QToolButton* lock() const { return m_lock; }

    // The name field's edit ended.
    void nameEdited();

protected:
    void reload() override;
    void attributeChanged(AttributesDataSource* source, const QString& key, const QVariant& oldValue,
                          const QVariant& newValue) override;
    // Only the thumbnail of the one selected version follows its image.
    void imageDidChange(const QString& versionUUID) override;

private:
    void updateThumbnail();

    OverviewAttributesDataSource* m_overview = nullptr;
    TagsAttributesDataSource* m_tags = nullptr;
    NotesAttributesDataSource* m_notes = nullptr;
    QLabel* m_thumbnail = nullptr;
    QLineEdit* m_name = nullptr;
    QLabel* m_state = nullptr;
    QToolButton* m_lock = nullptr;
    quint64 m_thumbnailRequest = 0;
};

} // namespace nl::inspectors
