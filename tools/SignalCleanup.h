#pragma once
// What the host removes when SIGINT, SIGTERM or SIGHUP ends it: the output file
// that it is writing under a temporary name, and its temporary folder (with the
// player's empty folder in it; a folder that still holds files stays). The paths
// are copied into fixed buffers, and the handler uses unlink and rmdir only,
// then dies of the signal as it would have.
#include <string>

namespace qthost {

// The temporary output file; an empty path forgets it.
void cleanUpFileOnSignal(const std::string& path);
// The host's temporary folder; an empty path forgets it.
void cleanUpFolderOnSignal(const std::string& path);

}  // namespace qthost
