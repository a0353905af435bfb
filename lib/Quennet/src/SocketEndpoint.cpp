/*
 * Reads the local or peer IPv4 address of a socket and returns it as dotted text plus a port in
 * host byte order.
 */
#include "SocketEndpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// A negative descriptor, a failed query or a non-IPv4 family all give an empty endpoint with port
// 0.
SocketEndpoint endpoint(int socket, int (*query)(int, sockaddr*, socklen_t*)) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (socket < 0 || query(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
        return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return {text, ntohs(addr.sin_port)};
}

} // namespace

SocketEndpoint localEndpoint(int socket) {
    return endpoint(socket, ::getsockname);
}

SocketEndpoint peerEndpoint(int socket) {
    return endpoint(socket, ::getpeername);
}
