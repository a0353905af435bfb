#pragma once

#include "NfcFixture.h"
#include "WorkDir.h"

#include "CommandRunner.h"
#include "nfc/Protocol.h"
#include "nfc/Server.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Records the programs a server would run instead of running them.
class RecordingRunner : public CommandRunner {
public:
    int run(const std::string& program, const std::vector<std::string>& args) override {
        std::lock_guard lock(mutex);
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        calls.push_back(argv);
        return status;
    }
    std::vector<std::vector<std::string>> recorded() {
        std::lock_guard lock(mutex);
        return calls;
    }

    std::atomic<int> status{0};

private:
    std::mutex mutex;
    std::vector<std::vector<std::string>> calls;
};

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
