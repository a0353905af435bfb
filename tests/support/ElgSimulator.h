#pragma once

#include "ControlConnection.h"

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// Runs build/tools/elg-simulator for a test: a pseudo-terminal printer published under a link in a
// fresh temporary directory, controlled over its Unix socket.
class ElgSimulator {
public:
    struct Frame {
        char letter = 0;
        std::string data;
        bool lrcOk = false;
    };

    // Starts the simulator and waits (up to 10 s) until its control socket answers.
    // Throws std::runtime_error when it does not come up.
    explicit ElgSimulator(const std::vector<std::string>& options = {});
    ~ElgSimulator();
    ElgSimulator(const ElgSimulator&) = delete;
    ElgSimulator& operator=(const ElgSimulator&) = delete;

    const std::string& link() const { return mLink; }
    const std::string& directory() const { return mDirectory; }

    // Sends one control line; returns the answer lines without the final "ok".
    // Throws std::runtime_error on an "error" answer or a broken connection.
    std::vector<std::string> command(const std::string& line);

    // Every record line of "dump".
    std::vector<std::string> records();
    // The command frames received, in order.
    std::vector<Frame> frames();
    // Every byte received since the last clear().
    std::vector<uint8_t> raw();
    void clear();

    // Waits (up to timeoutMs) until at least count command frames were received.
    bool waitForFrames(std::size_t count, int timeoutMs = 10000);
    // Waits (up to timeoutMs) until "mode" answers "mode <mode>" (bytes written to the line reach
    // the simulator a little later than a control line sent after them may).
    bool waitForMode(const std::string& mode, int timeoutMs = 10000);

    // The printer's line opened raw, for tests that speak the wire protocol themselves.
    class Line {
    public:
        // Throws std::runtime_error when the line does not open.
        explicit Line(const std::string& path);
        ~Line();
        Line(const Line&) = delete;
        Line& operator=(const Line&) = delete;

        void write(const std::vector<uint8_t>& bytes);
        // Up to count bytes; fewer when the printer stays quiet for timeoutMs.
        std::vector<uint8_t> read(std::size_t count, int timeoutMs = 5000);

    private:
        int mFd = -1;
    };
    Line openLine() const { return Line(mLink); }

private:
    std::string mDirectory;
    std::string mLink;
    std::string mControl;
    pid_t mPid = -1;
    std::unique_ptr<corvane::test::ControlConnection> mControlConnection;
};
