#pragma once

namespace corvane::ctl {

// Exit statuses of corvane-ctl; README and --help list them.
enum ExitCode : int {
    Success = 0,
    // The daemon answered with an error (or an installation finished with one).
    DeviceError = 1,
    // Bad arguments or input: unknown option, unreadable file, text that is not JSON.
    UsageError = 2,
    // No broker, a refused login, a lost connection, a daemon that is offline or silent past the time-out.
    NoAnswer = 3,
    // Ctrl-C or SIGTERM before the answer came (128 + SIGINT, as shells report it).
    Interrupted = 130,
};

} // namespace corvane::ctl
