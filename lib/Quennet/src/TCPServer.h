#pragma once

#include "TCPClient.h"

#include <functional>
#include <string>

// A listening IPv4 stream socket that accepts one connection at a time.
class TCPServer {
public:
    static const std::string ANY_ADDRESS;

    TCPServer() = default;
    ~TCPServer() { close(); }
    TCPServer(const TCPServer&) = delete;
    TCPServer& operator=(const TCPServer&) = delete;

    // A numeric IPv4 address; SO_REUSEADDR, backlog 1. Throws std::runtime_error with the system's text on
    // any failure, also for an address that does not resolve.
    void listen(unsigned short port, const std::string& address = ANY_ADDRESS);
    // < 0 waits without limit.
    void setTimeout(int ms) { mTimeout = ms; }
    // An unconnected client on time-out (or when wakeFd, if not -1, became readable), and on a
    // transient accept failure (out of descriptors or memory, a connection aborted in the backlog):
    // lastError() then tells it and the socket stays open. Throws std::runtime_error after closing
    // the socket on any other wait or accept failure.
    TCPClient accept(int wakeFd = -1);
    // errno of the last accept's transient failure, 0 when it had none.
    int lastError() const { return mLastError; }
    // Replaces accept4 (tests): a listening socket in, a connection or -1 with errno out.
    void setAcceptCall(std::function<int(int)> call) { mAcceptCall = std::move(call); }

    // Takes other's listening socket, closing its own; other is left closed.
    void adopt(TCPServer& other);

    bool listening() const { return mSocket >= 0; }
    int getNative() const { return mSocket; }
    void close();
    std::string address() const;
    unsigned short port() const;

private:
    int mSocket = -1;
    int mTimeout = -1;
    int mLastError = 0;
    std::function<int(int)> mAcceptCall;
};
