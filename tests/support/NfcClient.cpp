/*
 * Acts as a client of an NFC antenna server over loopback TCP, sending requests and reading
 * responses through Protocol, and can hand its socket to sz for ZModem uploads.
 */
#include "NfcClient.h"

#include "TCPClient.h"

#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char** environ;

namespace corvane::test {

namespace {

Protocol connectTo(unsigned short port) {
    TCPClient client;
    client.connect("127.0.0.1", port);
    return Protocol(client, ::DdmHoptSchuler::ParkingTicketDispenser::Antena::Internal);
}

} // namespace

NfcClient::NfcClient(unsigned short port) : protocol(connectTo(port)) {}

Message NfcClient::call(const Message& request, int timeoutMs) {
    Message response;
    if (!protocol.transceive(request, response, timeoutMs))
        return Message();
    return response;
}

int NfcClient::sendWithZModem(const std::filesystem::path& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // sz's standard input and output both become the connection socket, so ZModem traffic goes
    // directly over the TCP link.
    posix_spawn_file_actions_adddup2(&actions, protocol.client().getNative(), 0);
    posix_spawn_file_actions_adddup2(&actions, protocol.client().getNative(), 1);
    std::string program = "sz", quiet = "-q", name = file.string();
    char* argv[] = {program.data(), quiet.data(), name.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH for sz. A spawn failure returns -1, the same as an abnormal exit.
    const int spawned = posix_spawnp(&pid, "sz", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Message NfcClient::responseAfterUpload() {
    // At most 200 receives of 5 s each. Messages without tag 2 are skipped, and the loop stops
    // early once the connection is gone.
    for (int i = 0; i < 200; ++i) {
        Message m;
        if (protocol.receive(m, 5000) && m.contains(2))
            return m;
        if (!protocol.hasClient())
            break;
    }
    return Message();
}

Message NfcClient::command(int code) {
    Message m;
    m.pushInt(1, 1, code);
    return m;
}

} // namespace corvane::test
