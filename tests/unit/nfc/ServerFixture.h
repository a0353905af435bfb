#pragma once

#include "NfcFixture.h"
#include "RecordingRunner.h"
#include "WorkDir.h"

#include "nfc/Protocol.h"
#include "nfc/Server.h"

#include <arpa/inet.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using corvane::test::RecordingRunner;

// An NFC server on an ephemeral loopback port over the in-memory dispenser, and clients for it.
class ServerFixture : public NfcFixture {
protected:
    using Engine = NfcServer::Engine;

    std::unique_ptr<Engine> makeServer(Antena antenna, bool samAccess, unsigned short port = 0) {
        Engine::Options options;
        options.samAccess = samAccess;
        options.storeDirectory = work.path();
        options.extractRoot = (work.path() / "root").string();
        options.maxUploadBytes = 200000;
        if (tune)
            tune(options);
        auto server = std::make_unique<Engine>(
            *parser, antenna, port,
            NfcServer::Config::pathBeside((work.path() / "corvane.json").string(), antenna), runner, options);
        server->config().setInterface("127.0.0.1");
        return server;
    }

    static Protocol connect(unsigned short port) {
        TCPClient client;
        EXPECT_TRUE(client.connect("127.0.0.1", port));
        return Protocol(client, Antena::Internal);
    }

    // A client whose end of the connection is bound to the given loopback address (127.0.0.2...), with
    // a receive buffer of the given size when it is not 0.
    static Protocol connectFrom(const std::string& source, unsigned short port, int receiveBuffer = 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
        EXPECT_TRUE(ok) << source;
        if (!ok) {
            ::close(fd);
            return Protocol();
        }
        return Protocol(TCPClient(fd), Antena::Internal);
    }

    // Sends the request and returns the response (an empty, invalid message when none came).
    static Message call(Protocol& client, const Message& request, int timeoutMs = 5000) {
        Message response;
        if (!client.transceive(request, response, timeoutMs))
            return Message();
        return response;
    }

    static Message command(int code) {
        Message m;
        m.pushInt(1, 1, code);
        return m;
    }

    corvane::test::WorkDir work;
    RecordingRunner runner;
    // Changes the options of the servers made after it is set.
    std::function<void(Engine::Options&)> tune;
};
