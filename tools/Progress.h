#pragma once
// A one-line progress bar on standard error, drawn only when standard error is
// a terminal. update() is cheap (it redraws at most ten times a second) and
// allocates nothing, so the render loop calls it on every block.
#include <chrono>
#include <cstdint>

namespace qthost {

class Progress {
public:
    // totalFrames < 0: length unknown, the bar shows the seconds done only.
    Progress(std::int64_t totalFrames, std::uint32_t sampleRate);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(std::int64_t framesDone);
    // Erases the bar.
    void finish();

private:
    void draw(std::int64_t framesDone);

    bool enabled_ = false;
    bool drawn_ = false;
    std::int64_t total_ = -1;
    double sampleRate_ = 1.0;
    std::chrono::steady_clock::time_point lastDraw_{};
};

}  // namespace qthost
