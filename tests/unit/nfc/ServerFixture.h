#pragma once

#include "NfcFixture.h"
#include "RecordingRunner.h"
#include "WorkDir.h"

#include "nfc/Protocol.h"
#include "nfc/Server.h"

#include <memory>
#include <string>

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
};
