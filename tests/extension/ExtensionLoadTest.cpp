// The library as the host sees it: loaded with dlopen, entered through the one
// exported static function, reached through the host's ExtensionManager.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "extension/FilterNode.h"
#include "extension/NodeCatalogue.h"
#include "loomwire/LoomwireSDK.h"
#include "support/TestPaths.h"
#include "tests/extension/NodeTestSupport.h"

namespace loomwire::extensions::quarrytone {
namespace {

// dlsym resolves linker-level names, so the function is found by its mangled C++ name; if its
// namespace, class or signature changes, this string no longer matches and SetUpTestSuite fails on
// the null check below.
constexpr const char* loadSymbol = "_ZN8loomwire10extensions10quarrytone19QuarrytoneExtension4loadEv";

// Loads the library once per process and calls QuarrytoneExtension::load(). The
// library stays loaded: the host's manager keeps objects that came from it.
class LoadedExtension : public ::testing::Test {
protected:
    // Runs once before the first test of this fixture. RTLD_NOW resolves every undefined symbol at
    // load, so a missing dependency fails here and not in the middle of a test. RTLD_LOCAL keeps
    // the library's symbols out of the global scope. Any earlier "Quarrytone" registration is
    // dropped before load(), so the extension the tests fetch is the one this library registers.
    static void SetUpTestSuite() {
        const std::string path = qt::test::extensionPath().string();
        library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto load = reinterpret_cast<void (*)()>(dlsym(library, loadSymbol));
        ASSERT_NE(load, nullptr) << dlerror();
        ExtensionManager::getInstance().unregisterExtension("Quarrytone");
        load();
    }

    // Asks the manager on every call instead of caching, so each test sees whatever the manager
    // holds at that moment.
    std::shared_ptr<Extension> extension() {
        return ExtensionManager::getInstance().getExtension("Quarrytone");
    }

    // Shared by every test of the fixture and set once in SetUpTestSuite; it is never closed.
    static inline void* library = nullptr;
};

TEST_F(LoadedExtension, LoadRegistersTheLibrarysExtension) {
    std::shared_ptr<Extension> ext = extension();
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->getName(), "Quarrytone");
    // The object is the library's own: its vtable lives in libquarrytone.so.
    Dl_info where{};
    // With the Itanium C++ ABI that dlfcn platforms use, the first word of a polymorphic object is
    // its vtable pointer, so dladdr on that address names the shared object that holds the vtable.
    ASSERT_NE(dladdr(*reinterpret_cast<void**>(ext.get()), &where), 0);
    EXPECT_NE(std::string(where.dli_fname).find("libquarrytone.so"), std::string::npos) << where.dli_fname;
}

TEST_F(LoadedExtension, InitializeSucceedsWhateverTheMap) {
    std::shared_ptr<Extension> ext = extension();
    ASSERT_NE(ext, nullptr);
    // Both an empty map and one with unrelated keys must succeed, so initialize depends on no key
    // being present.
    EXPECT_TRUE(ext->initialize(LWAnyMap()).isOk());
    EXPECT_TRUE(ext->initialize(LWAnyMap{{"sampleRate", LWAny(48000.0f)}, {"x", LWAny("y")}}).isOk());
}

TEST_F(LoadedExtension, EachFactoryIsNewAndListsTheSameTypes) {
    std::shared_ptr<Extension> ext = extension();
    ASSERT_NE(ext, nullptr);
    std::shared_ptr<NodeFactory> first = ext->getNodeFactory();
    std::shared_ptr<NodeFactory> second = ext->getNodeFactory();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Different addresses show that getNodeFactory builds a new factory on each call rather than
    // handing out one shared instance.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->getExtensionName(), "Quarrytone");
    EXPECT_EQ(first->getExtensionName(), ext->getName());

    const std::vector<NodeTypeInfo>& a = first->getNodeTypes();
    const std::vector<NodeTypeInfo>& b = second->getNodeTypes();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].type, b[i].type);
        EXPECT_EQ(a[i].description, b[i].description);
    }
    // The listed types follow the catalogue's order.
    const std::vector<NodeTypeInfo> catalogue = nodeCatalogue();
    // One forward walk over the catalogue: each listed type must be found after the previous
    // match. The factory may list a subset, but not a reordering. With catalogue [A, B, C], a
    // listing [A, C] passes, while [C, A] runs next past the end at A and fails ASSERT_LT.
    size_t next = 0;
    for (const NodeTypeInfo& info : a) {
        while (next < catalogue.size() && catalogue[next].type != info.type) next++;
        ASSERT_LT(next, catalogue.size()) << info.type;
        EXPECT_EQ(info.displayName, catalogue[next].displayName);
        EXPECT_EQ(info.categories, catalogue[next].categories);
        next++;
    }
    EXPECT_NE(first->findNodeType("Filter"), nullptr);
}

TEST_F(LoadedExtension, CreateNodeByExactTypeIdAndRunIt) {
    std::shared_ptr<Extension> ext = extension();
    ASSERT_NE(ext, nullptr);
    std::shared_ptr<NodeFactory> factory = ext->getNodeFactory();
    // Type ids match exactly and by case: an unknown id and "filter" both give null, while
    // "Filter" below creates a node.
    EXPECT_EQ(factory->createNode("whoosh", LWAnyMap()), nullptr);
    EXPECT_EQ(factory->createNode("filter", LWAnyMap()), nullptr);

    // The "frequency" entry is not read by the node, which starts disabled and copies its input.
    // That is why the output below is compared bit for bit with the input.
    std::unique_ptr<Node> node(factory->createNode("Filter", LWAnyMap{{"frequency", LWAny(5.0f)}}));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->name, "FilterNode");
    // The library's FilterNode is its own (hidden) class: compare by type name.
    EXPECT_STREQ(typeid(*node).name(), typeid(FilterNode).name());

    auto* audio = dynamic_cast<AudioNode*>(node.get());
    ASSERT_NE(audio, nullptr);
    // The output format is default-constructed; only the input format carries a rate, channel
    // count and block size.
    AudioBusFormatList ins{AudioBusFormat(48000, 2, 256)}, outs{AudioBusFormat()};
    EXPECT_TRUE(audio->setBusFormats(ins, outs));
    qt::test::PlanarBlock in(2, 256, 48000), out(2, 256, 48000);
    qt::test::fillStereoNoise(in, 90, 91);
    AudioBusList inBuses{AudioBus(&in.buffer)}, outBuses{AudioBus(&out.buffer)};
    EXPECT_TRUE(audio->processBlock(inBuses, outBuses));
    EXPECT_EQ(out.channel(0), in.channel(0));
    EXPECT_EQ(out.channel(1), in.channel(1));
}

// Every dynamic symbol that the library defines belongs to QuarrytoneExtension.
TEST(ExtensionExports, OnlyTheExtensionClassIsExported) {
    // Skipped rather than failed on machines without binutils' nm.
    if (!qt::test::haveProgram("nm")) GTEST_SKIP() << "nm is not installed";
    std::string output;
    ASSERT_EQ(qt::test::runCommand("nm -D --defined-only -C '" + qt::test::extensionPath().string() + "'",
                                   &output),
              0);
    const std::string cls = "loomwire::extensions::quarrytone::QuarrytoneExtension";
    const std::vector<std::string> allowedWhole = {"typeinfo for " + cls, "typeinfo name for " + cls,
                                                   "vtable for " + cls};
    std::istringstream lines(output);
    std::string line;
    std::vector<std::string> names;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        // "<address> <kind> <name>"
        const size_t first = line.find(' ');
        const size_t second = line.find(' ', first + 1);
        ASSERT_NE(second, std::string::npos) << line;
        const std::string name = line.substr(second + 1);
        names.push_back(name);
        // rfind(x, 0) only searches from position 0, so it acts as a prefix test.
        const bool member = name.rfind(cls + "::", 0) == 0;
        const bool whole = std::find(allowedWhole.begin(), allowedWhole.end(), name) != allowedWhole.end();
        EXPECT_TRUE(member || whole) << "exported: " << name;
    }
    auto exported = [&](const std::string& prefix) {
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
    };
    // These are prefixes, not whole names: "initialize(" matches any parameter list and "getName"
    // any qualifiers after it.
    for (const std::string& needed :
         {cls + "::load()", cls + "::getNodeFactory()", cls + "::initialize(", cls + "::getName",
          cls + "::QuarrytoneExtension()", cls + "::~QuarrytoneExtension()", "vtable for " + cls,
          "typeinfo for " + cls}) {
        EXPECT_TRUE(exported(needed)) << "missing: " << needed;
    }
}

}  // namespace
}  // namespace loomwire::extensions::quarrytone
