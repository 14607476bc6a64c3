#include "kit/foundation/FileShims.h"

#include <sys/stat.h>

namespace Quarrytone {

std::FILE* openFileUtf8(const char* path, const char* mode) {
    if (!path || !mode || path[0] == '\0' || mode[0] == '\0') return nullptr;
    std::FILE* file = std::fopen(path, mode);
    if (!file) return nullptr;
    // fopen(dir, "rb") succeeds here, but every read would fail with EISDIR:
    // a directory is not a file to the callers, so refuse it up front.
    struct stat info;
    if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

bool copyFile(const char* source, const char* destination) {
    std::FILE* in = openFileUtf8(source, "rb");
    if (!in) return false;
    if (!destination) {
        std::fclose(in);
        return false;
    }

    // Opening the destination truncates it: when it is the source itself (same
    // path, or another name of the same file) that would destroy the data.
    struct stat sourceInfo, destinationInfo;
    if (fstat(fileno(in), &sourceInfo) == 0 && stat(destination, &destinationInfo) == 0 &&
        sourceInfo.st_dev == destinationInfo.st_dev && sourceInfo.st_ino == destinationInfo.st_ino) {
        std::fclose(in);
        return false;
    }

    std::FILE* out = openFileUtf8(destination, "wb+");
    if (!out) {
        std::fclose(in);
        return false;
    }

    bool ok = true;
    char buffer[16384];
    for (;;) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, in);
        if (got > 0 && std::fwrite(buffer, 1, got, out) != got) {
            ok = false;
            break;
        }
        if (got < sizeof buffer) {
            if (std::ferror(in)) ok = false;
            break;
        }
    }
    // Buffered writes surface a full disk only when flushed.
    if (std::fflush(out) != 0) ok = false;
    if (std::fclose(out) != 0) ok = false;
    std::fclose(in);
    return ok;
}

bool renameFile(const char* from, const char* to) {
    if (!from || !to) return false;
    return std::rename(from, to) == 0;
}

}  // namespace Quarrytone
