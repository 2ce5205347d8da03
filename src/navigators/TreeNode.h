#pragma once

// A node of a navigator's tree. The root represents nothing; every other node represents one
// model object (its UUID read once when the node is made) or is a group row with a title. A node
// owns its children. Main thread only.

#include "platform/graph/ManagedObject.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <QString>

namespace nl::navigators {

class TreeNode {
public:
    explicit TreeNode(std::shared_ptr<graph::ManagedObject> object = nullptr);
    // The same with the object's UUID as the caller read it.
    TreeNode(std::shared_ptr<graph::ManagedObject> object, QString uuid);
    // A group row: a title and a type, no object.
    static std::unique_ptr<TreeNode> group(QString title, int groupType);

    const std::shared_ptr<graph::ManagedObject>& representedObject() const { return m_object; }
    template <typename T>
    std::shared_ptr<T> objectAs() const {
        return std::dynamic_pointer_cast<T>(m_object);
    }
    // The object's "uuid" as it was when the node was made; empty without an object.
    const QString& uuid() const { return m_uuid; }
    // The object is gone (deleted, or its context is).
    bool wasDeleted() const;

    bool isGroup() const { return m_groupType >= 0; }
    int groupType() const { return m_groupType; }
    const QString& title() const { return m_title; }

    TreeNode* parent() const { return m_parent; }
    int childCount() const { return static_cast<int>(m_children.size()); }
    TreeNode* child(int index) const;
    const std::vector<std::unique_ptr<TreeNode>>& children() const { return m_children; }
    // The position among the parent's children (0 for the root).
    int row() const { return m_row; }
    TreeNode* appendChild(std::unique_ptr<TreeNode> node);
    TreeNode* insertChild(int index, std::unique_ptr<TreeNode> node);
    std::unique_ptr<TreeNode> takeChild(int index);
    // Puts the children in the given order (every child once).
    void reorderChildren(const std::vector<TreeNode*>& order);
    // The child that represents the object, or null.
    TreeNode* childRepresenting(const graph::ManagedObject* object) const;

    // Sorts every level below the node, stably.
    void sortRecursively(const std::function<bool(const TreeNode&, const TreeNode&)>& less);
    // The same by a key read once per node: `keyOf(node)` for every node below, `less` between
    // two keys.
    template <typename KeyOf, typename Less>
    void sortRecursivelyBy(KeyOf keyOf, Less less);
    // The node, then each child's subtree in order; stop skips the children of the node visited.
    void enumerate(const std::function<void(TreeNode& node, bool& stop)>& block);
    // Depth first from the node itself: the first node whose UUID is the given one.
    TreeNode* findNodeWithUUID(const QString& uuid);

    // What the row shows, as its navigator sums it up when it builds the tree (a text and a few
    // numbers): a rebuild that finds the same rows redraws only those whose summary changed.
    struct Shown {
        QString text;
        std::array<qint64, 6> values{};
        bool operator==(const Shown&) const = default;
    };
    const Shown& shown() const { return m_shown; }
    void setShown(Shown shown) { m_shown = std::move(shown); }
    // Whether the node stands for the same row as the other: the same object, or the same group
    // row (its children and what it shows are not compared).
    bool isSameRowAs(const TreeNode& other) const {
        return m_object == other.m_object && m_groupType == other.m_groupType && m_uuid == other.m_uuid &&
               m_title == other.m_title;
    }

private:
    void renumberChildren(int from);

    std::shared_ptr<graph::ManagedObject> m_object;
    QString m_uuid;
    QString m_title;
    int m_groupType = -1;
    TreeNode* m_parent = nullptr;
    int m_row = 0; // kept up to date by every change of the parent's children
    Shown m_shown;
    std::vector<std::unique_ptr<TreeNode>> m_children;
};

template <typename KeyOf, typename Less>
void TreeNode::sortRecursivelyBy(KeyOf keyOf, Less less) {
    using Key = std::invoke_result_t<KeyOf&, const TreeNode&>;
    std::vector<std::pair<Key, std::unique_ptr<TreeNode>>> keyed;
    std::vector<TreeNode*> stack{this};
    while (!stack.empty()) {
        TreeNode* node = stack.back();
        stack.pop_back();
        keyed.clear();
        keyed.reserve(node->m_children.size());
        for (auto& child : node->m_children) {
            Key key = keyOf(*child);
            keyed.emplace_back(std::move(key), std::move(child));
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [&less](const auto& a, const auto& b) { return less(a.first, b.first); });
        for (std::size_t i = 0; i < keyed.size(); ++i)
            node->m_children[i] = std::move(keyed[i].second);
        node->renumberChildren(0);
        for (const auto& child : node->m_children)
            stack.push_back(child.get());
    }
}

} // namespace nl::navigators
