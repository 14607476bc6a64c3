/*
 * Tests node factories, extensions and the process-wide ExtensionManager using a pass-through
 * node. TestFactory registers three types in an unsorted order, each with a creator that builds a
 * PassNode from the config map. TestExtension returns a new TestFactory on every call. The manager
 * test calls clear() at the start and at the end, because getInstance returns one shared object
 * whose contents would otherwise carry over between tests.
 */
#include "loomwire/Extension.h"
#include "loomwire/NodeFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace loomwire;

namespace {

// The name comes from the config's "name" entry, defaulting to "PassNode". Any "fail" key makes
// the constructor throw, so a test can check that a creator's exception reaches the caller.
class PassNode : public SingleBusAudioProcessorNode {
public:
    explicit PassNode(const LWAnyMap& config) {
        name = get<std::string>(config, "name", "PassNode");
        if (config.contains("fail")) throw std::runtime_error("refused by constructor");
    }
    bool process(AudioBus& in, AudioBus& out) override {
        out.copyFrom(in);
        return true;
    }
};

// Every entry names the extension "Test", and its display name is the type followed by " node".
NodeTypeInfo info(const std::string& type, const std::string& category) {
    NodeTypeInfo i;
    i.extensionName = "Test";
    i.type = type;
    i.displayName = type + " node";
    i.description = "A " + type + ".";
    i.categories = {category};
    return i;
}

class TestFactory : public NodeFactory {
public:
    TestFactory() {
        // Zed, Alpha and Mid are registered in this order, so registration order can be told apart
        // from alphabetical order. Each creator returns a raw pointer that the caller owns, and
        // the tests wrap it in a unique_ptr.
        for (const char* type : {"Zed", "Alpha", "Mid"}) {
            registerNode(info(type, "Effects"), [](const LWAnyMap& config) -> Node* { return new PassNode(config); });
        }
    }
    std::string getExtensionName() const override { return "Test"; }
};

class TestExtension : public Extension {
public:
    explicit TestExtension(std::string n = "Test") : extensionName(std::move(n)) {}
    std::string getName() const override { return extensionName; }
    // Each call makes a new factory, so two calls give different objects that list the same types.
    std::shared_ptr<NodeFactory> getNodeFactory() override { return std::make_shared<TestFactory>(); }
    std::string extensionName;
};

}  // namespace

TEST(NodeFactory, ListsTypesInRegistrationOrderWithCopiedInfo) {
    TestFactory factory;
    const auto& types = factory.getNodeTypes();
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[0].type, "Zed");
    EXPECT_EQ(types[1].type, "Alpha");
    EXPECT_EQ(types[2].type, "Mid");
    EXPECT_EQ(types[1].displayName, "Alpha node");
    EXPECT_EQ(types[1].categories, std::vector<std::string>{"Effects"});
    EXPECT_TRUE(types[1].metadata.empty());
    ASSERT_NE(factory.findNodeType("Mid"), nullptr);
    // Type lookup is case-sensitive: "mid" does not find "Mid".
    EXPECT_EQ(factory.findNodeType("mid"), nullptr);

    // Re-registering replaces in place.
    factory.registerNode(info("Alpha", "Music"), nullptr);
    ASSERT_EQ(factory.getNodeTypes().size(), 3u);
    EXPECT_EQ(factory.getNodeTypes()[1].categories, std::vector<std::string>{"Music"});
    EXPECT_EQ(factory.createNode("Alpha", {}), nullptr);  // empty creator
}

TEST(NodeFactory, CreatesThroughTheRegisteredCreator) {
    TestFactory factory;
    // The "name" in the config overrides the default node name.
    std::unique_ptr<Node> node(factory.createNode("Mid", LWAnyMap{{"name", "custom"}}));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->name, "custom");
    EXPECT_NE(dynamic_cast<SingleBusAudioProcessorNode*>(node.get()), nullptr);
    EXPECT_EQ(factory.createNode("mid", {}), nullptr);
    EXPECT_EQ(factory.createNode("", {}), nullptr);
    // A constructor's exception passes through createNode.
    EXPECT_THROW(factory.createNode("Zed", LWAnyMap{{"fail", true}}), std::runtime_error);
}

TEST(ExtensionManager, OneInstanceKeepsExtensionsByName) {
    ExtensionManager& manager = ExtensionManager::getInstance();
    // getInstance gives the same object every time. It is cleared first so that extensions
    // registered elsewhere do not affect the name list checked below.
    EXPECT_EQ(&manager, &ExtensionManager::getInstance());
    manager.clear();

    auto first = std::make_shared<TestExtension>("Test");
    auto other = std::make_shared<TestExtension>("Other");
    EXPECT_TRUE(manager.registerExtension(first));
    EXPECT_TRUE(manager.registerExtension(other));
    // A null extension is refused. Names keep their registration order, and lookup by name is
    // case-sensitive.
    EXPECT_FALSE(manager.registerExtension(nullptr));
    EXPECT_EQ(manager.getExtensionNames(), (std::vector<std::string>{"Test", "Other"}));
    EXPECT_EQ(manager.getExtension("Test"), first);
    EXPECT_EQ(manager.getExtension("test"), nullptr);

    // Same name: the newer one takes the older one's place.
    auto again = std::make_shared<TestExtension>("Test");
    // The new "Test" replaces the old one at index 0, so there are still two extensions.
    EXPECT_TRUE(manager.registerExtension(again));
    EXPECT_EQ(manager.getExtensions().size(), 2u);
    EXPECT_EQ(manager.getExtensions()[0], again);

    auto ext = manager.getExtension("Test");
    // TestExtension does not override initialize or deinitialize, so these calls check the
    // inherited versions, which succeed with empty or unknown settings.
    EXPECT_TRUE(ext->initialize({}).isOk());
    EXPECT_TRUE(ext->initialize(LWAnyMap{{"anything", 1.0f}}).isOk());
    auto f1 = ext->getNodeFactory();
    auto f2 = ext->getNodeFactory();
    EXPECT_NE(f1, f2);
    EXPECT_EQ(f1->getNodeTypes().size(), f2->getNodeTypes().size());
    EXPECT_TRUE(ext->deinitialize().isOk());
    // The extension surface has the same dispatch as nodes.
    EXPECT_FALSE(ext->getValue("missing").isOk());

    // Removing a name that is already gone returns false.
    EXPECT_TRUE(manager.unregisterExtension("Test"));
    EXPECT_FALSE(manager.unregisterExtension("Test"));
    EXPECT_EQ(manager.getExtensionNames(), std::vector<std::string>{"Other"});
    // Clearing here also keeps this test's extensions out of later tests that use the shared
    // manager.
    manager.clear();
    EXPECT_TRUE(manager.getExtensions().empty());
}
