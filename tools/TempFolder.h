#pragma once
// The host's temporary folder: one per run, made with mkdtemp under $TMPDIR
// (or /tmp when it is unset or empty), handed to the extension as the host value
// "tempDirPath" of "loomwire" (the player nodes keep their downloads there) and
// to the host's own kit as its temporary folder (the HLS streams of decode),
// and removed with everything in it when the object goes, which must be after
// every node. The host's own copy of the kit downloads into its subfolder
// "host" (AdvancedAudioPlayer::setTempFolder), so a URL given to decode, tags
// or play opens in the host as it does in the extension. Symbolic links inside are removed as links and never followed.
#include <string>

namespace qthost {

class HostTemporaryFolder {
public:
    static constexpr const char* kHostKitFolder = "host";

    // Throws HostError when the folder cannot be made.
    HostTemporaryFolder();
    ~HostTemporaryFolder();
    HostTemporaryFolder(const HostTemporaryFolder&) = delete;
    HostTemporaryFolder& operator=(const HostTemporaryFolder&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Removes `path` and everything below it. A link is removed, never followed,
// also when it stands in place of `path` itself or of a folder below it while
// the removal runs. True when nothing of it is left.
bool removeTree(const std::string& path);

}  // namespace qthost
