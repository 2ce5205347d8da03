#pragma once

// What the library model uses of a library's activity list: one item per background job (a plate
// solve, an import, a download) with a title, a subtitle shown under it and the job's progress.
// The document subsystem derives the list from these classes; tests use doubles.
//
// Any thread may call them; the list guards itself.

#include <memory>

#include <QString>
#include <QVariantMap>

namespace nl {

class Progress;

class ActivityItem {
public:
    virtual ~ActivityItem() = default;

    virtual QString title() const = 0;
    virtual void setTitle(const QString& title) = 0;
    // Shown under the title; empty for none.
    virtual QString subtitle() const = 0;
    virtual void setSubtitle(const QString& subtitle) = 0;
    // The job's progress, held weakly: null once the job has let go of it.
    virtual std::shared_ptr<Progress> progress() const = 0;
    // Takes the item out of its list.
    virtual void remove() = 0;
};

class ActivityService {
public:
    virtual ~ActivityService() = default;

    // A running item without subtitle, put first in the running list.
    virtual std::shared_ptr<ActivityItem> addActivity(const QString& title,
                                                      const std::shared_ptr<Progress>& progress,
                                                      const QVariantMap& userInfo) = 0;
    // Moves a running item to the front of the finished ones (the list keeps 100); an item whose
    // progress was cancelled and that has no subtitle gets the subtitle "Cancelled".
    virtual void deactivateItem(const std::shared_ptr<ActivityItem>& item) = 0;
};

} // namespace nl
