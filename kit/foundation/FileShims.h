#pragma once
// File helpers shared by the kit's readers, downloaders and player.
//
// Paths and modes are UTF-8, which is the native form on this platform. Every
// function reports failure through its result only (null or false): it never
// logs, throws or aborts.

#include <cstdio>

namespace Quarrytone {

// Opens `path` with the stdio mode `mode` ("rb", "wb", "wb+", ...) and returns the
// stream, or null when either argument is null or empty, the open fails, or the
// path names a directory. Other handles may read and write the same file while
// it is open. The caller closes the stream with fclose.
std::FILE* openFileUtf8(const char* path, const char* mode);

// Copies the contents of `source` into `destination` (created or truncated).
// Returns true only when every byte was read and written and the destination was
// flushed and closed without error. Returns false, without touching the
// destination, when source cannot be opened or source and destination are the
// same file; returns false when the destination cannot be opened, when a read
// fails, or when a write falls short (a full disk). A destination that failed
// part-way is left as it is.
bool copyFile(const char* source, const char* destination);

// Renames `from` to `to` (replacing an existing `to`, as rename(2) does). Returns
// false when either path is null or the rename fails.
bool renameFile(const char* from, const char* to);

}  // namespace Quarrytone
