#pragma once

#include "TCPClient.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

// Receives files from a ZMODEM sender on a connected socket by running lrzsz's rz as a child: rz writes
// straight to the socket and reads what this object forwards from it (after the bytes the caller had
// already buffered), so the wait can end on a time-out or a wake-up. rz runs in restricted mode inside
// a private directory made for this object under the store directory and removed with it; only regular
// files with safe names that rz reports count as received.
class ZModemReceiver {
public:
    ZModemReceiver(TCPClient client, std::vector<unsigned char> buffered = {}, int wakeFd = -1);
    ~ZModemReceiver();
    ZModemReceiver(const ZModemReceiver&) = delete;
    ZModemReceiver& operator=(const ZModemReceiver&) = delete;

    // Where the private directory is made ("/tmp" by default).
    void setStoreDirectory(const std::filesystem::path& directory) { mStore = directory; }
    // Called once per block rz reports.
    void setProgress(std::function<void()> progress) { mProgress = std::move(progress); }
    void setProgram(std::string program) { mProgram = std::move(program); }
    // The transfer is aborted once the received files hold more than this.
    void setMaxBytes(std::uintmax_t bytes) { mMaxBytes = bytes; }
    // The transfer ends when neither the sender nor rz has had anything to say for this long.
    void setIdleLimit(std::chrono::milliseconds limit) { mIdleLimit = limit; }
    // A descriptor that, once readable (a listening socket with a newcomer), ends the transfer too.
    void setTakeOverFd(int fd) { mTakeOverFd = fd; }

    // True when rz finished successfully within the time-out; files gets the full path of each file.
    bool receive(std::vector<std::string>& files, int timeoutSeconds);
    const std::filesystem::path& directory() const { return mDirectory; }

    // A plain file name: not empty, no path separator, no "..", no leading dash, no control characters.
    static bool isSafeName(const std::string& name);

    static constexpr std::uintmax_t defaultMaxBytes = 64ull * 1024 * 1024;
    static constexpr std::size_t maxFiles = 16;

private:
    void onOutput(const char* data, std::size_t size);
    std::uintmax_t storedBytes() const;

    TCPClient mClient;
    std::vector<unsigned char> mBuffered;
    int mWakeFd;
    std::filesystem::path mStore = "/tmp";
    std::filesystem::path mDirectory;
    std::function<void()> mProgress;
    std::string mProgram = "rz";
    std::uintmax_t mMaxBytes = defaultMaxBytes;
    std::chrono::milliseconds mIdleLimit{10000};
    int mTakeOverFd = -1;
    std::string mLine;
    std::vector<std::string> mNames;
};
