#include "navigators/TreeNode.h"

#include <algorithm>

namespace nl::navigators {

TreeNode::TreeNode(std::shared_ptr<graph::ManagedObject> object) : m_object(std::move(object)) {
    if (m_object && m_object->entity())
        m_uuid = m_object->value(QStringLiteral("uuid")).toString();
}

TreeNode::TreeNode(std::shared_ptr<graph::ManagedObject> object, QString uuid)
    : m_object(std::move(object)), m_uuid(std::move(uuid)) {}

std::unique_ptr<TreeNode> TreeNode::group(QString title, int groupType) {
    auto node = std::make_unique<TreeNode>();
    node->m_title = std::move(title);
    node->m_groupType = groupType;
    return node;
}

bool TreeNode::wasDeleted() const {
    // Deleted, or its context is gone: asked for every node on each rebuild, so without a trip
    // through the context's queue.
    return m_object && (m_object->isDeleted() || !m_object->managedObjectContext());
}

TreeNode* TreeNode::child(int index) const {
    return index >= 0 && index < childCount() ? m_children[static_cast<std::size_t>(index)].get() : nullptr;
}

void TreeNode::renumberChildren(int from) {
    for (std::size_t i = static_cast<std::size_t>(std::max(from, 0)); i < m_children.size(); ++i)
        m_children[i]->m_row = static_cast<int>(i);
}

TreeNode* TreeNode::appendChild(std::unique_ptr<TreeNode> node) {
    return insertChild(childCount(), std::move(node));
}

TreeNode* TreeNode::insertChild(int index, std::unique_ptr<TreeNode> node) {
    node->m_parent = this;
    index = std::clamp(index, 0, childCount());
    TreeNode* inserted = m_children.insert(m_children.begin() + index, std::move(node))->get();
    renumberChildren(index);
    return inserted;
}

std::unique_ptr<TreeNode> TreeNode::takeChild(int index) {
    if (index < 0 || index >= childCount())
        return nullptr;
    auto node = std::move(m_children[static_cast<std::size_t>(index)]);
    m_children.erase(m_children.begin() + index);
    renumberChildren(index);
    node->m_parent = nullptr;
    node->m_row = 0;
    return node;
}

void TreeNode::reorderChildren(const std::vector<TreeNode*>& order) {
    Q_ASSERT(order.size() == m_children.size());
    std::vector<std::unique_ptr<TreeNode>> reordered;
    reordered.reserve(m_children.size());
    for (TreeNode* child : order) // each child's row is its place before
        reordered.push_back(std::move(m_children[static_cast<std::size_t>(child->m_row)]));
    m_children = std::move(reordered);
    renumberChildren(0);
}

TreeNode* TreeNode::childRepresenting(const graph::ManagedObject* object) const {
    for (const auto& node : m_children)
        if (node->m_object.get() == object)
            return node.get();
    return nullptr;
}

void TreeNode::sortRecursively(const std::function<bool(const TreeNode&, const TreeNode&)>& less) {
    std::vector<TreeNode*> stack{this};
    while (!stack.empty()) {
        TreeNode* node = stack.back();
        stack.pop_back();
        std::stable_sort(node->m_children.begin(), node->m_children.end(),
                         [&less](const auto& a, const auto& b) { return less(*a, *b); });
        node->renumberChildren(0);
        for (const auto& child : node->m_children)
            stack.push_back(child.get());
    }
}

void TreeNode::enumerate(const std::function<void(TreeNode& node, bool& stop)>& block) {
    std::vector<TreeNode*> stack{this};
    while (!stack.empty()) {
        TreeNode* node = stack.back();
        stack.pop_back();
        bool stop = false;
        block(*node, stop);
        if (stop)
            continue;
        for (auto it = node->m_children.rbegin(); it != node->m_children.rend(); ++it)
            stack.push_back(it->get());
    }
}

TreeNode* TreeNode::findNodeWithUUID(const QString& uuid) {
    TreeNode* found = nullptr;
    if (uuid.isEmpty())
        return nullptr;
    enumerate([&](TreeNode& node, bool& stop) {
        if (found || node.uuid() == uuid) {
            if (!found)
                found = &node;
            stop = true;
        }
    });
    return found;
}

} // namespace nl::navigators
