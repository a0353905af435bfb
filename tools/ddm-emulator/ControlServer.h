#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ddmemu {

// The control socket: a Unix stream socket, one command a line, each answered by zero or more lines
// and then "ok", or by one line "error <text>". Served by one thread; any number of clients.
class ControlServer {
public:
    using Handler = std::function<std::vector<std::string>(const std::string&)>;

    ControlServer(std::string path, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Throws std::runtime_error when the socket cannot be made.
    void start();
    const std::string& path() const { return mPath; }

    // What one command line gets back, as sent on the socket.
    static std::string answer(const Handler& handler, const std::string& line);

private:
    void run();

    std::string mPath;
    Handler mHandler;
    int mListener = -1;
    int mWake[2] = {-1, -1};
    std::thread mThread;
};

// Client side: sends one line and prints the answer; the exit status is 0 on "ok".
int sendCommand(const std::string& path, const std::string& line);

} // namespace ddmemu
