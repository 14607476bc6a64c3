/*
 * Draws a progress line on a terminal's standard error and rewrites it in place with a carriage
 * return. update() throttles the drawing, draw() builds either a bar or a plain seconds count, and
 * finish(), which the destructor also calls, erases the line.
 */
#include "Progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

namespace qthost {

// A sample rate of 0 becomes 1.0, so the seconds shown never divide by zero.
Progress::Progress(std::int64_t totalFrames, std::uint32_t sampleRate)
    : enabled_(::isatty(STDERR_FILENO) == 1),
      total_(totalFrames),
      sampleRate_(sampleRate > 0 ? static_cast<double>(sampleRate) : 1.0) {}

Progress::~Progress() { finish(); }

void Progress::update(std::int64_t framesDone) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first call draws at once because drawn_ is still false.
    if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    draw(framesDone);
}

void Progress::draw(std::int64_t framesDone) {
    char line[512];
    const double done = static_cast<double>(framesDone) / sampleRate_;
    if (total_ > 0) {
        winsize size{};
        int columns = 80;
        // Falls back to 80 columns when the query fails or reports 0.
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) columns = size.ws_col;
        const double fraction = std::clamp(static_cast<double>(framesDone) / static_cast<double>(total_), 0.0, 1.0);
        char tail[96];
        std::snprintf(tail, sizeof(tail), " %3d%%  %.1f / %.1f s", static_cast<int>(fraction * 100.0), done,
                      static_cast<double>(total_) / sampleRate_);
        // For example, 80 columns with a 20-character tail " 42%  12.3 / 30.0 s" gives 80 - 4 - 20
        // = 56, and 0.42 * 56 fills 23 cells.
        const int width = std::clamp(columns - 4 - static_cast<int>(std::strlen(tail)), 10, 60);
        const int filled = static_cast<int>(fraction * width);
        int n = 0;
        line[n++] = '[';
        for (int i = 0; i < width; ++i) line[n++] = i < filled ? '#' : '.';
        line[n++] = ']';
        line[n] = '\0';
        // \033[K clears whatever an earlier, longer line left to the right.
        std::fprintf(stderr, "\r%s%s\033[K", line, tail);
    } else {
        std::fprintf(stderr, "\r%.1f s", done);
    }
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::finish() {
    if (enabled_ && drawn_) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
    // Clearing drawn_ makes finish idempotent and lets the next update draw at once.
    drawn_ = false;
}

}  // namespace qthost
