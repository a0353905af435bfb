#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One connected IPv4 stream socket. A plain value: copies share the descriptor and destruction does
// not close it; the owner calls close(). Failed reads and writes other than time-outs close it.
class TCPClient {
public:
    TCPClient() = default;
    explicit TCPClient(int fd) : mSocket(fd) {}

    bool connected() const { return mSocket != -1; }
    void close();
    int getNative() const { return mSocket; }

    void setReadTimeout(int ms);
    void setWriteTimeout(int ms);
    int readTimeout() const { return mReadTimeout; }
    void setKeepAlive(bool on);
    void setKeepAliveTime(int seconds);
    void setKeepAliveInterval(int seconds);
    void setKeepAliveProbes(int count);

    // One byte (0..255), or -1: not connected, time-out (socket stays open), closed or error.
    int read();
    // Until len bytes arrived; the count so far on time-out; -1 on close or error.
    int read(unsigned char* buf, std::size_t len);
    int read(std::vector<unsigned char>& out, std::size_t len);
    // What one receive brings within ms (< 0: no limit): > 0 bytes, 0 on time-out or when wakeFd or
    // otherFd (each if not -1) became readable, -1 when the peer closed or on error (then the socket
    // is closed).
    int readSome(unsigned char* buf, std::size_t len, int ms, int wakeFd = -1, int otherFd = -1);

    // All of data within ms (< 0: no limit), or -1: then the socket is closed, also when the peer
    // did not take the bytes in time or wakeFd (if not -1) became readable meanwhile.
    int writeAll(const unsigned char* data, std::size_t len, int ms, int wakeFd = -1);

    int write(const std::vector<unsigned char>& bytes);
    int write(const unsigned char* data, std::size_t len);
    int write(unsigned char byte);

    // Throws std::runtime_error on a poll error (after closing the socket).
    bool available(int ms);
    std::string address() const;
    unsigned short port() const;

    bool connect(const std::string& host, unsigned short port);
    void setConnectTimeout(int ms) { mConnectTimeout = ms; }

private:
    void applyTimeout(int option, int ms);
    void applyKeepAlive();

    int mSocket = -1;
    int mConnectTimeout = 0;
    int mReadTimeout = 0;
    int mWriteTimeout = 0;
    bool mKeepAlive = false;
    int mKeepAliveTime = 7200;
    int mKeepAliveInterval = 75;
    int mKeepAliveProbes = 9;
};
