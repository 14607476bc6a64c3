/*
 * Keeps node types and their creators in two parallel vectors indexed alike, so `types[i]` is made
 * by `creators[i]`. Registering a type name that is already known replaces both entries at that
 * index, which keeps the vectors the same length.
 */
#include "loomwire/NodeFactory.h"

namespace loomwire {

NodeFactory::~NodeFactory() = default;

const std::vector<NodeTypeInfo>& NodeFactory::getNodeTypes() const { return types; }

Node* NodeFactory::createNode(const std::string& type, const LWAnyMap& config) {
    for (std::size_t i = 0; i < types.size(); ++i) {
        // An empty creator yields nullptr, just as an unknown type does.
        if (types[i].type == type) return creators[i] ? creators[i](config) : nullptr;
    }
    return nullptr;
}

void NodeFactory::registerNode(const NodeTypeInfo& info, const Creator& creator) {
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (types[i].type == info.type) {
            types[i] = info;
            creators[i] = creator;
            return;
        }
    }
    types.push_back(info);
    creators.push_back(creator);
}

// The returned pointer points into the vector, so a later `registerNode` that appends can
// invalidate it.
const NodeTypeInfo* NodeFactory::findNodeType(const std::string& type) const {
    for (const auto& info : types) {
        if (info.type == type) return &info;
    }
    return nullptr;
}

}  // namespace loomwire
