#pragma once

#include <cstdio>

namespace corvane::ctl {

// Progress of an installation on standard error: a bar redrawn in place on a terminal, a "NN %" line per
// step otherwise (logs, pipes, tests).
class Progress {
public:
    Progress(std::FILE* out, bool terminal);
    void update(int percent);
    // Ends the bar's line.
    void finish();

private:
    std::FILE* mOut;
    bool mTerminal;
    bool mDrawn = false;
};

} // namespace corvane::ctl
