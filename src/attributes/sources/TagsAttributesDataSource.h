#pragma once

// TagsAttributesDataSource ("Organize"): the colour label, rating, status text and tags of the
// selected versions or of a folder, with completion of tag names from the library. It starts with
// label 0, rating 0 and an empty status (so its dictionary carries "status" before any filling)
// and no tags. Tags are a list of names or a MultiValue.
//
// The rating is one number also for items rated differently (the owner gives their mean), so the
// owner may tell, when asked, whether the items' ratings differ: a click on the star shown then
// gives every item that rating instead of clearing it.
//
// The tag kind chooses the names that complete the token row: version tags for the overview
// inspector, folder tags for the folder inspector. The owner sets the context each time its view
// is about to appear; without one nothing completes.
//
// NotesAttributesDataSource ("Note"): one rich-text note (an AttributedString, a MultiValue or
// nothing) in a row without a label.
//
// Owned by their inspector. Main thread only (the completions fetch from the main context).

#include "attributes/sources/KeyedAttributesDataSource.h"

#include <functional>
#include <memory>

namespace nl::graph {
class Context;
}

namespace nl {

class TagsAttributesDataSource : public KeyedAttributesDataSource {
    Q_OBJECT
public:
    enum class TagKind { Version, Folder };

    explicit TagsAttributesDataSource(TagKind tagKind, QObject* parent = nullptr);

    TagKind tagKind() const { return m_tagKind; }
    const std::shared_ptr<graph::Context>& managedObjectContext() const { return m_context; }
    void setManagedObjectContext(std::shared_ptr<graph::Context> context) { m_context = std::move(context); }

    QList<RowDescriptor> attributes() const override;
    bool offersTokenValues() const override { return true; }
    // Every tag name of the kind in the context (whatever the key), none without a context.
    QStringList tokenValues(const QString& key) const override;

    // Whether the items' ratings differ, asked for "rating"; unset, they never do.
    void setRatingsDiffer(std::function<bool()> ratingsDiffer) { m_ratingsDiffer = std::move(ratingsDiffer); }
    bool valueIsMean(const QString& key) const override;

private:
    TagKind m_tagKind;
    std::shared_ptr<graph::Context> m_context;
    std::function<bool()> m_ratingsDiffer;
};

class NotesAttributesDataSource : public KeyedAttributesDataSource {
    Q_OBJECT
public:
    explicit NotesAttributesDataSource(QObject* parent = nullptr);
    QList<RowDescriptor> attributes() const override;
};

} // namespace nl
