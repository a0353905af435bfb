/*
 * Starts a program with posix_spawnp and, when output is wanted, captures its standard output
 * through a close-on-exec pipe. It then polls the pipe and the child together until the child
 * exits, the output passes the cap, or the deadline passes. The Pipe guard closes whichever ends
 * remain on every return path. killAndReap waits for a child it has killed, so no zombie is left
 * behind.
 */
#include "CommandRunner.h"

#include "SpawnAttributes.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

// Reduces a wait status to one number: the exit code, 128 plus the signal number for a child ended
// by a signal (SIGKILL gives 137), or -1 otherwise.
int exitCode(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Both ends of a pipe, closed with their owner.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int i) {
        if (fds[i] >= 0)
            ::close(fds[i]);
        fds[i] = -1;
    }
};

void killAndReap(pid_t pid) {
    int status = 0;
    kill(pid, SIGKILL);
    // Retries only on EINTR; any other waitpid failure ends the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

CommandRunner::CommandRunner(std::chrono::milliseconds limit) : mLimit(limit) {}

int CommandRunner::run(const std::string& program, const std::vector<std::string>& args) {
    return run(program, args, mLimit, nullptr);
}

int CommandRunner::run(const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit, std::string* output) {
    // argv[0] is the program string itself. storage owns the strings whose data() pointers argv
    // holds, so it must outlive the spawn call.
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());

    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (auto& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    Pipe out;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        output->clear();
        if (pipe2(out.fds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        // In the child the write end becomes fd 1. The original descriptors are close-on-exec, so
        // only the duplicate survives into the program.
        posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
    }
    const SpawnAttributes attributes;
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attributes.attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawnp returns its error instead of setting errno, so the value is copied for the
        // caller.
        errno = rc;
        return -1;
    }
    // The parent's copy of the write end must be closed, or reads would never see end of file once
    // the child exits.
    out.closeEnd(1);

    // Callers may hold locks others wait for: a program that hangs is killed at the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (true) {
        if (out.fds[0] >= 0) {
            // Read until the program closes its output, so a large output cannot block it.
            pollfd fd{out.fds[0], POLLIN, 0};
            // The 5 ms poll timeout keeps the loop checking for exit and deadline while no output
            // arrives.
            if (::poll(&fd, 1, 5) > 0) {
                char chunk[4096];
                const ssize_t n = ::read(out.fds[0], chunk, sizeof chunk);
                if (n > 0) {
                    output->append(chunk, static_cast<std::size_t>(n));
                    if (output->size() > maxOutput) {
                        killAndReap(pid);
                        errno = EMSGSIZE;
                        return -1;
                    }
                } else if (n == 0 || errno != EINTR) {
                    // End of file, or a read error other than an interrupt, ends capture; after
                    // that the loop only waits for the exit.
                    out.closeEnd(0);
                }
            }
        }
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid && out.fds[0] < 0)
            return exitCode(status);
        if (done == pid) {
            // Gone, but a grandchild may still hold the pipe: take what is there and stop.
            char chunk[4096];
            ssize_t n = 0;
            // Non-blocking, so a pipe still held open by a descendant returns at once instead of
            // hanging. Appending stops once output has grown past maxOutput.
            fcntl(out.fds[0], F_SETFL, O_NONBLOCK);
            while ((n = ::read(out.fds[0], chunk, sizeof chunk)) > 0 && output->size() <= maxOutput)
                output->append(chunk, static_cast<std::size_t>(n));
            return exitCode(status);
        }
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            killAndReap(pid);
            errno = ETIMEDOUT;
            return -1;
        }
        // With no pipe left to poll, this sleep keeps the loop from spinning.
        if (out.fds[0] < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
