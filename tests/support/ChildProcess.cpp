/*
 * Starts a program with posix_spawn in a given working directory, with its standard input, output
 * and error on pipes, writes the given input and closes standard input, then leaves a reader
 * thread collecting both outputs into strings under a mutex. wait polls waitpid until a deadline,
 * records the exit code and joins the reader, so out() and err() hold the full output afterwards.
 * signal only reaches a child whose exit has not been recorded, and the destructor kills and reaps
 * a child that is still running before joining the reader.
 */
#include "ChildProcess.h"

#include "SpawnAttributes.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace corvane::test {

namespace {
// Both ends are close-on-exec, so the child keeps only the copies duplicated onto its standard
// streams; closing the ends is left to the code that creates the pipes.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        read = fds[0];
        write = fds[1];
    }
};
} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::string& workDir,
                           const std::string& input) {
    Pipe in;
    Pipe out;
    Pipe err;
    // A copy, because argv needs non-const char pointers and args is const.
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (auto& arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A glibc extension: the child starts in workDir.
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    SpawnAttributes attributes;
    // The program is run by path from argv[0], without a PATH search.
    const int rc = posix_spawn(&mPid, argv[0], &actions, &attributes.attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in.read);
    ::close(out.write);
    ::close(err.write);
    // On failure the parent's ends are closed too before throwing, so no descriptor is left
    // behind.
    if (rc != 0) {
        ::close(in.write);
        ::close(out.read);
        ::close(err.read);
        throw std::runtime_error("cannot start " + args.front());
    }
    // Inputs are small: they fit the pipe, so the write never waits for the child.
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = ::write(in.write, input.data() + written, input.size() - written);
        // An interrupted write is retried; any other failure or a zero write ends the loop and the
        // rest of the input is dropped.
        if (n <= 0 && errno != EINTR)
            break;
        if (n > 0)
            written += static_cast<std::size_t>(n);
    }
    ::close(in.write);
    // The reader thread takes over the read ends of both output pipes and closes them itself.
    mReader = std::thread([this, outFd = out.read, errFd = err.read] { pump(outFd, errFd); });
}

ChildProcess::~ChildProcess() {
    // No recorded exit means the child may still run: it is killed and reaped, and wait also joins
    // the reader.
    if (!mExit) {
        ::kill(mPid, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (mReader.joinable())
        mReader.join();
}

// Reads both outputs until the child (and whatever inherited them) closed them.
void ChildProcess::pump(int outFd, int errFd) {
    // poll waits without a limit; a side that has ended gets fd -1, which poll ignores, and open
    // counts the sides still being read.
    std::array<pollfd, 2> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}};
    std::array<std::string*, 2> into{&mOut, &mErr};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            // End of file or a read error other than an interruption closes that side only; the
            // other side is still read.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mMutex);
                into[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Only reached with descriptors still open when poll failed with an error other than an
    // interruption.
    for (const auto& fd : fds)
        if (fd.fd >= 0)
            ::close(fd.fd);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (mExit)
        return mExit;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        // WNOHANG makes this a non-blocking check, repeated every 10 ms until the deadline.
        if (::waitpid(mPid, &status, WNOHANG) == mPid) {
            // A killed child is reported as 128 plus the signal, so SIGKILL (9) gives 137.
            mExit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (mReader.joinable())
                mReader.join();
            return mExit;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ChildProcess::signal(int sig) const {
    // Once an exit is recorded the pid is reaped and no longer this child, so it is not signalled.
    if (!mExit)
        ::kill(mPid, sig);
}

std::string ChildProcess::out() const {
    // The reader thread appends under the same mutex, so a copy is returned rather than a
    // reference.
    std::lock_guard<std::mutex> lock(mMutex);
    return mOut;
}

std::string ChildProcess::err() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mErr;
}

} // namespace corvane::test
