#include "kit/foundation/DirectoryListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace Quarrytone {

namespace {
DIR* asDir(void* stream) { return static_cast<DIR*>(stream); }
}  // namespace

DirectoryListing* DirectoryListing::open(const char* path) {
    if (!path || path[0] == '\0') return nullptr;
    DirectoryListing* listing = new (std::nothrow) DirectoryListing();
    if (!listing) return nullptr;
    listing->path = strdup(path);
    listing->nameBufferSize = 256;  // NAME_MAX + 1 covers every name of a Linux file system
    listing->nameBuffer = static_cast<char*>(std::malloc(listing->nameBufferSize));
    if (listing->path && listing->nameBuffer) listing->stream = opendir(listing->path);
    if (!listing->stream) {
        delete listing;
        return nullptr;
    }
    listing->nameBuffer[0] = '\0';
    listing->entry.name = listing->nameBuffer;
    return listing;
}

void DirectoryListing::close(DirectoryListing* listing) { delete listing; }

DirectoryListing::~DirectoryListing() {
    if (stream) closedir(asDir(stream));
    std::free(nameBuffer);
    std::free(path);
}

const DirectoryEntry* DirectoryListing::next() {
    if (atEnd || !stream) return nullptr;
    const dirent* found = readdir(asDir(stream));
    if (!found) {
        atEnd = true;
        return nullptr;
    }

    // The name buffer grows to the real name, so a name is never truncated.
    const size_t needed = std::strlen(found->d_name) + 1;
    if (needed > nameBufferSize) {
        char* grown = static_cast<char*>(std::realloc(nameBuffer, needed));
        if (!grown) {
            atEnd = true;  // report the end rather than a wrong name
            return nullptr;
        }
        nameBuffer = grown;
        nameBufferSize = needed;
        entry.name = nameBuffer;
    }
    std::memcpy(nameBuffer, found->d_name, needed);

    bool directory = false;
    if (found->d_type == DT_DIR) {
        directory = true;
    } else if (found->d_type == DT_UNKNOWN) {
        // Some file systems do not fill d_type: ask for the entry itself.
        struct stat info;
        directory = fstatat(dirfd(asDir(stream)), found->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(info.st_mode);
    }
    entry.isDirectory = directory ? 1 : 0;
    return &entry;
}

DirectoryListing* DirectoryListing::rewind() {
    if (stream) closedir(asDir(stream));
    stream = path ? opendir(path) : nullptr;
    atEnd = stream == nullptr;
    return this;
}

}  // namespace Quarrytone
