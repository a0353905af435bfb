#pragma once

#include <cstdio>

namespace corvane::ctl {

// Progress of an installation on standard error: a bar redrawn in place on a terminal, a "NN %" line per
// step otherwise (logs, pipes, tests).
class Progress {
public:
    Progress(std::FILE* out, bool terminal);
    void update(int percent);
    // Ends the bar's line; a completed installation shows a full bar, since the daemon's steps need not
    // reach 100.
    void finish(bool completed = false);

private:
    std::FILE* mOut;
    bool mTerminal;
    bool mDrawn = false;
};

} // namespace corvane::ctl
