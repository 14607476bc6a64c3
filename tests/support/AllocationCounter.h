#pragma once
// Counts heap allocations made by the current thread while a scope is open.
// The test binaries replace the global operator new family (and, outside the
// sanitizer builds, malloc/calloc/realloc/aligned allocation) so that anything the
// code under test allocates on the calling thread is seen.
//
//   qt::test::AllocationScope scope;
//   node.process(in, out);
//   EXPECT_EQ(scope.count(), 0u);

#include <cstddef>

namespace qt::test {

// True when malloc-level allocations are counted too (not under sanitizers,
// whose runtimes own malloc).
bool countsMalloc();

class AllocationScope {
public:
    AllocationScope();
    ~AllocationScope();
    AllocationScope(const AllocationScope&) = delete;
    AllocationScope& operator=(const AllocationScope&) = delete;
    std::size_t count() const;
    // The largest single allocation (in bytes) seen since the scope opened
    // (malloc-level sizes only where countsMalloc()).
    std::size_t largest() const;

private:
    std::size_t start;
    bool previous;
    std::size_t outerLargest;
};

}  // namespace qt::test
