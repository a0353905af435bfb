#pragma once

#include <string>

// One end of a connected or bound IPv4 socket.
struct SocketEndpoint {
    std::string address; // dotted quad; empty when unknown
    unsigned short port = 0;
};

// The socket's own end (getsockname) or its peer's (getpeername); empty for -1 or on failure.
SocketEndpoint localEndpoint(int socket);
SocketEndpoint peerEndpoint(int socket);
