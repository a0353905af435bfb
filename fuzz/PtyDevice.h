#pragma once

// A pseudo-terminal whose master side a thread plays: what the code under test writes to the slave
// path is handed to `hear`, and what `hear` (or `idle`, after a quiet spell) puts into its answer is
// written back. Either may hang up, which closes the master: from then on every read and write of the
// slave fails at once, so the code under test ends its exchanges instead of waiting them out.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class PtyDevice {
public:
    using Bytes = std::vector<uint8_t>;
    // Return true to hang up (after the answer is written).
    using Hear = std::function<bool(const Bytes& heard, Bytes& answer)>;
    // quietMs: how long nothing has come from the slave side.
    using Idle = std::function<bool(int quietMs, Bytes& answer)>;

    PtyDevice(Hear hear, Idle idle) : mHear(std::move(hear)), mIdle(std::move(idle)) {
        if (openpty(&mMaster, &mSlave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        termios raw{};
        tcgetattr(mSlave, &raw);
        cfmakeraw(&raw);
        tcsetattr(mSlave, TCSANOW, &raw);
        mSlavePath = ttyname(mSlave);
        fcntl(mMaster, F_SETFL, fcntl(mMaster, F_GETFL) | O_NONBLOCK);
        mThread = std::thread([this] { run(); });
    }
    ~PtyDevice() {
        mStop = true;
        mThread.join();
        if (mMaster >= 0)
            close(mMaster);
        close(mSlave);
    }
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    const std::string& path() const { return mSlavePath; }

private:
    static constexpr int SliceMs = 1;

    void run() {
        int quietMs = 0;
        while (!mStop && mMaster >= 0) {
            pollfd pfd{mMaster, POLLIN, 0};
            const int ready = poll(&pfd, 1, SliceMs);
            Bytes answer;
            bool hangUp = false;
            if (ready > 0 && (pfd.revents & POLLIN) != 0) {
                uint8_t buffer[4096];
                const ssize_t n = read(mMaster, buffer, sizeof buffer);
                if (n <= 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(SliceMs));
                    continue;
                }
                quietMs = 0;
                hangUp = mHear(Bytes(buffer, buffer + n), answer);
            } else {
                if (ready != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(SliceMs));
                quietMs += SliceMs;
                hangUp = mIdle(quietMs, answer);
                if (!answer.empty())
                    quietMs = 0;
            }
            write(answer);
            if (hangUp) {
                close(mMaster);
                mMaster = -1;
            }
        }
    }

    void write(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size() && !mStop) {
            const ssize_t n = ::write(mMaster, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            // The slave side reads slowly (or not at all): give it a moment, but never block the stop.
            pollfd pfd{mMaster, POLLOUT, 0};
            poll(&pfd, 1, SliceMs);
        }
    }

    Hear mHear;
    Idle mIdle;
    int mMaster = -1;
    int mSlave = -1;
    std::string mSlavePath;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};
