/*
 * Shows installation progress either as a bar redrawn in place with a carriage return or as one
 * line per update. mDrawn records that a bar line is open, so finish adds the closing newline only
 * when a bar was drawn.
 */
#include "Progress.h"

#include <string>

namespace corvane::ctl {

namespace {
constexpr int kBarWidth = 40;
}

Progress::Progress(std::FILE* out, bool terminal) : mOut(out), mTerminal(terminal) {}

void Progress::update(int percent) {
    if (!mTerminal) {
        std::fprintf(mOut, "%d %%\n", percent);
        std::fflush(mOut);
        return;
    }
    // For percent 55, filled is 55*40/100 = 22 hashes, followed by 18 dots.
    const int filled = percent * kBarWidth / 100;
    const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '.');
    std::fprintf(mOut, "\r[%s] %3d %%", bar.c_str(), percent);
    std::fflush(mOut);
    mDrawn = true;
}

void Progress::finish(bool completed) {
    if (mDrawn && completed)
        update(100);
    if (mDrawn)
        std::fputc('\n', mOut);
    mDrawn = false;
}

} // namespace corvane::ctl
