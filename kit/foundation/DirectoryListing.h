#pragma once
// A scan of the entries of one directory.
//
//   DirectoryListing* listing = DirectoryListing::open(folder);
//   if (listing) {
//       while (const DirectoryEntry* entry = listing->next()) {
//           if (entry->isDirectory) continue;  // also skips "." and ".."
//           ...
//       }
//       DirectoryListing::close(listing);
//   }
//
// Every entry the system lists is reported, "." and ".." included, in the
// system's order; callers skip what they do not want. A listing belongs to one
// thread at a time.

#include <cstddef>
#include <cstdint>

namespace Quarrytone {

struct DirectoryEntry {
    // Zero-terminated UTF-8 name of the entry, without the directory part. Owned
    // by the listing and rewritten by every call of next(). Never cut short.
    const char* name = nullptr;
    // 1 when the entry is a directory ("." and ".." included), else 0. A symbolic
    // link is reported as what it is (0), not as what it points to.
    int32_t isDirectory = 0;
};

class DirectoryListing {
public:
    // Starts a scan of the directory `path` (UTF-8; a trailing '/' is allowed).
    // Returns null when path is null or empty, is not an openable directory, or
    // memory runs out. The caller ends the scan with close().
    static DirectoryListing* open(const char* path);

    // Ends the scan and frees the listing. Null is allowed.
    static void close(DirectoryListing* listing);

    // The next entry, or null when the scan is over. The entry stays valid until
    // the next call of next(), rewind() or close().
    const DirectoryEntry* next();

    // Starts the scan again from the first entry (reopening the directory, so it
    // sees the folder as it is now). When the directory cannot be reopened the
    // listing stays valid and next() returns null.
    DirectoryListing* rewind();

    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;

private:
    DirectoryListing() = default;
    ~DirectoryListing();

    char* path = nullptr;         // owned copy of the directory path
    void* stream = nullptr;       // the open DIR*, or null
    char* nameBuffer = nullptr;   // holds entry.name
    size_t nameBufferSize = 0;    // bytes allocated for nameBuffer
    DirectoryEntry entry;
    bool atEnd = false;
};

}  // namespace Quarrytone
