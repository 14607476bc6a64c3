#include "TempFolder.h"

#include "Arguments.h"
#include "SignalCleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/player/AdvancedAudioPlayer.h"
#include "loomwire/Loomwire.h"

namespace qthost {

namespace {

// Removes the entry `name` of the folder open as `parent`. A folder is opened
// with O_NOFOLLOW relative to its parent, so a link swapped in for it fails to
// open instead of being walked.
bool removeAt(int parent, const char* name) {
    struct stat info;
    if (::fstatat(parent, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;

    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return ::unlinkat(parent, name, 0) == 0;  // no longer a folder: a link or file took its place
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        ::close(fd);
        return false;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    bool removed = true;
    for (const std::string& child : names) removed = removeAt(::dirfd(folder), child.c_str()) && removed;
    ::closedir(folder);
    return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && removed;
}

std::string temporaryRoot() {
    const char* folder = std::getenv("TMPDIR");
    std::string root = (folder && *folder) ? folder : "/tmp";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

}  // namespace

bool removeTree(const std::string& path) {
    if (path.empty()) return false;
    return removeAt(AT_FDCWD, path.c_str());
}

HostTemporaryFolder::HostTemporaryFolder() {
    const std::string root = temporaryRoot();
    std::string pattern = root + "/quarrytone-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        throw HostError("cannot make a temporary folder in '" + root + "': " + std::strerror(errno) +
                        " (set TMPDIR to a writable folder)");
    path_ = pattern;
    cleanUpFolderOnSignal(path_);
    loomwire::Loomwire::setValue("loomwire", "tempDirPath", loomwire::LWAny(path_));
    // The host's own copy of the kit (the decoders of decode, tags and play's
    // check of SOURCE: downloads and HLS streams) keeps its files in a folder of
    // its own beside the extension's, so that neither empties the other's.
    const std::string kitFolder = path_ + "/" + kHostKitFolder;
    if (::mkdir(kitFolder.c_str(), 0700) == 0) Quarrytone::AdvancedAudioPlayer::setTempFolder(kitFolder.c_str());
}

HostTemporaryFolder::~HostTemporaryFolder() {
    loomwire::Loomwire::removeValue("loomwire", "tempDirPath");
    Quarrytone::AdvancedAudioPlayer::setTempFolder(nullptr);
    // After a signal the unwinding has let the downloads go: their threads get
    // a moment to end (and delete their files) before the folder goes.
    if (pendingSignal() != 0) waitForDownloadThreads(kDownloadThreadsWaitMs);
    // The folder stays registered until it is gone, so that a signal meanwhile
    // still removes it.
    if (removeTree(path_)) cleanUpFolderOnSignal({});
}

}  // namespace qthost
