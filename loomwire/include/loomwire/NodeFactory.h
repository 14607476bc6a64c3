#pragma once
// NodeTypeInfo and NodeFactory. An extension's factory registers its node
// types with registerNode(info, creator) (both copied); the host lists them
// with getNodeTypes() (registration order) and creates nodes with
// createNode(type, config). The returned Node* is owned by the caller (delete it
// or wrap it in std::unique_ptr<Node>); nullptr for an unknown type. Exceptions
// thrown by a node constructor pass through createNode unchanged.

#include <functional>
#include <string>
#include <vector>

#include "loomwire/Export.h"
#include "loomwire/LWAny.h"
#include "loomwire/Node.h"

namespace loomwire {

struct LOOMWIRE_API NodeTypeInfo {
    std::string extensionName;
    std::string type;
    std::string displayName;
    std::string description;
    std::vector<std::string> categories;
    LWAnyMap metadata;
};

class LOOMWIRE_API NodeFactory {
public:
    using Creator = std::function<Node*(const LWAnyMap&)>;

    NodeFactory() = default;
    virtual ~NodeFactory();
    NodeFactory(const NodeFactory&) = delete;
    NodeFactory& operator=(const NodeFactory&) = delete;

    virtual std::string getExtensionName() const = 0;
    // The registered types, in registration order.
    virtual const std::vector<NodeTypeInfo>& getNodeTypes() const;
    // Default: the creator registered for `type` (exact, case-sensitive match);
    // nullptr when the type is unknown or its creator is empty.
    virtual Node* createNode(const std::string& type, const LWAnyMap& config);

    // Copies both. Registering a type again replaces its info and creator and
    // keeps its position.
    void registerNode(const NodeTypeInfo& info, const Creator& creator);

    // The info of one type, or nullptr.
    const NodeTypeInfo* findNodeType(const std::string& type) const;

private:
    std::vector<NodeTypeInfo> types;
    std::vector<Creator> creators;
};

}  // namespace loomwire
