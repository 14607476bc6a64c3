#pragma once
// The node factory: registers the catalogue's node types whose node classes are
// built, in catalogue order, and creates nodes by type id.

#include <string>

#include "loomwire/NodeFactory.h"

namespace loomwire::extensions::quarrytone {

class QuarrytoneNodeFactory : public NodeFactory {
public:
    QuarrytoneNodeFactory();
    ~QuarrytoneNodeFactory() override;

    // "Quarrytone".
    std::string getExtensionName() const override;
    // A new node (owned by the caller) for a type id of the factory, compared
    // exactly and case-sensitively in catalogue order; nullptr for any other id.
    // A node constructor's exception passes through.
    Node* createNode(const std::string& type, const LWAnyMap& config) override;
};

}  // namespace loomwire::extensions::quarrytone
