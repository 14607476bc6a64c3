#pragma once
// Symbol visibility of the loomwire shared library. Every public class is
// exported with default visibility so that extensions built with
// -fvisibility=hidden share one vtable, one type_info and one singleton with
// the host (exceptions and std::any type checks cross the boundary).

#if defined(__GNUC__) || defined(__clang__)
#define LOOMWIRE_API __attribute__((visibility("default")))
#else
#define LOOMWIRE_API
#endif
