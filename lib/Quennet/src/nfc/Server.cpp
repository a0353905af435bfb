#include "nfc/ServerImpl.h"

#include <cstdarg>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace NfcServer {

using DdmHoptSchuler::ParkingTicketDispenser::Antena;

Engine::Engine(DdmHoptSchuler::ParkingTicketDispenser::Parser& parser, Antena antenna, unsigned short port,
               const std::string& configPath, CommandRunner& runner, Options options)
    : impl(std::make_unique<Impl>(parser, antenna, port, configPath, runner, std::move(options))) {}

Engine::Engine(DdmHoptSchuler::ParkingTicketDispenser::Parser& parser, Antena antenna, unsigned short port,
               const std::string& configPath, CommandRunner& runner)
    : Engine(parser, antenna, port, configPath, runner, Options{}) {}

Engine::~Engine() {
    impl->stop();
}

bool Engine::start() {
    return impl->start();
}
void Engine::stop() {
    impl->stop();
}
bool Engine::running() const {
    return impl->isRunning;
}
unsigned short Engine::port() const {
    return impl->boundPort;
}
Config& Engine::config() {
    return impl->config;
}

Engine::Impl::Impl(DdmHoptSchuler::ParkingTicketDispenser::Parser& parser, Antena antenna,
                   unsigned short port, const std::string& configPath, CommandRunner& runner, Options options)
    : config(configPath), parser(parser), antenna(antenna), runner(runner), options(std::move(options)),
      name(antenna == Antena::Internal ? "internal" : "external"),
      wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (this->options.acceptCall)
        server.setAcceptCall(this->options.acceptCall);
    config.setPort(port);
    config.load();
}

Engine::Impl::~Impl() {
    stop();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void Engine::Impl::log(Log::Level level, const char* fmt, ...) const {
    if (level > Log::level())
        return; // no prefixed format built for a line nobody sees (one per request)
    const std::string format = "[NFCServer::" + name + "] " + fmt;
    va_list args;
    va_start(args, fmt);
    Log::vprint(level, format.c_str(), args);
    va_end(args);
}

bool Engine::Impl::listen(const std::string& address, unsigned short port) {
    try {
        server.listen(port, address);
    } catch (const std::exception& e) {
        log(Log::Error, "Cannot listen on %s:%u: %s", address.c_str(), port, e.what());
        boundPort = 0;
        return false;
    }
    listenAddress = address;
    listenPort = port;
    logListening();
    return true;
}

void Engine::Impl::logListening() {
    boundPort = server.port();
    log(Log::Info, "Listening on : %s:%zu", server.address().c_str(),
        static_cast<std::size_t>(boundPort.load()));
    log(Log::Info, "Waiting for client...");
}

// Only the bind happens on the caller's thread (it may hold the engine's lock): the reader, which
// talks to the device, is opened on the server's own thread.
bool Engine::Impl::start() {
    std::lock_guard lock(startStop);
    if (thread.joinable()) {
        if (isRunning)
            return true;
        thread.join(); // the loop ended by itself (its address could not be bound again)
    }
    uint64_t drained = 0;
    while (::read(wakeFd, &drained, sizeof drained) > 0) {
    }
    if (!listen(config.interface(), config.port()))
        return false;
    isRunning = true;
    thread = std::thread([this] { run(); });
    return true;
}

// Every wait of the server's thread also watches the wake-up descriptor and is cut into slices, so
// this returns within a fraction of a second whatever the thread is doing.
void Engine::Impl::stop() {
    std::lock_guard lock(startStop);
    isRunning = false;
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
    if (thread.joinable())
        thread.join();
}

void Engine::Impl::initRFID() {
    log(Log::Info, "Opening RFID reader device : local");
    reader.setCancel([this] { return interrupted(); });
    readerOpen = options.readerDriver
                     ? reader.open(options.readerDriver())
                     : reader.open(parser, antenna, options.samAccess, options.detectionDelay);
    if (!readerOpen)
        Log::error("ERROR: %d %s", reader.error().code(), reader.error().what().c_str());
}

// LED greeting: on one after another, then off from the highest down.
void Engine::Impl::greet() {
    const int leds = reader.numberOfLEDs();
    uint8_t mask = 0;
    for (int i = 0; i < leds && i < 8 && pause(std::chrono::milliseconds(60)); ++i)
        reader.setLEDs(mask |= static_cast<uint8_t>(1u << i));
    if (leds > 0 && pause(std::chrono::milliseconds(200)))
        for (int i = std::min(leds, 8) - 1; i >= 0 && pause(std::chrono::milliseconds(60)); --i)
            reader.setLEDs(mask &= static_cast<uint8_t>(~(1u << i)));
}

bool Engine::Impl::interrupted() const {
    if (!isRunning)
        return true;
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {server.getNative(), POLLIN, 0}};
    return ::poll(fds, 2, 0) > 0;
}

bool Engine::Impl::pause(std::chrono::milliseconds d) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {server.getNative(), POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return isRunning;
        if (::poll(fds, 2, static_cast<int>(left.count())) > 0)
            return false;
    }
}

void Engine::Impl::handleIncomingClient() {
    try {
        server.setTimeout(protocol.hasClient() ? 0 : 100);
        TCPClient client = server.accept(wakeFd);
        if (!client.connected()) {
            if (server.lastError() == 0) {
                acceptFailing = false;
                return;
            }
            // Out of descriptors or memory, or a connection that died in the backlog: the socket
            // stays; a pause keeps a pending connection from making this spin.
            if (!acceptFailing)
                log(Log::Warning, "Cannot accept a client: %s; trying again",
                    std::strerror(server.lastError()));
            acceptFailing = true;
            pause(std::chrono::milliseconds(100));
            return;
        }
        acceptFailing = false;
        // The previous client is no longer served: tell it by closing its connection.
        if (protocol.hasClient())
            protocol.client().close();
        peer = client.address();
        log(Log::Info, "Client connected");
        protocol = Protocol(client, antenna, wakeFd);
        protocol.setSendLimit(static_cast<int>(options.sendLimit.count()));
    } catch (const std::exception& e) {
        log(Log::Error, "Listening socket failed: %s", e.what());
    }
}

void Engine::Impl::run() {
    initRFID();
    if (readerOpen)
        greet();
    // Between requests of a connected client the listening socket is not polled on its own: the
    // frame wait watches it and gives up when a newcomer waits.
    bool lookForNewcomer = true;
    while (isRunning) {
        if (lookForNewcomer || !protocol.hasClient())
            handleIncomingClient();
        if (!server.listening()) {
            log(Log::Error, "Listening socket lost; this server ends");
            break;
        }
        lookForNewcomer = true;
        if (!protocol.hasClient())
            continue;
        // Not while accepting fails: the waiting connection would cut every wait short. SetConfig may
        // have replaced the socket, hence every turn.
        protocol.setTakeOverFd(acceptFailing ? -1 : server.getNative());
        Message request;
        if (!protocol.receive(request, 500)) {
            if (protocol.takeOversized()) {
                respond(Protocol::Result::InvalidParameter);
                dropClient("sent a frame longer than allowed");
            }
            continue;
        }
        dispatch(request);
        lookForNewcomer = false;
    }
    isRunning = false;
    if (protocol.hasClient())
        protocol.client().close();
    server.close();
    boundPort = 0;
}

void Engine::Impl::dropClient(const char* why) {
    log(Log::Warning, "Client %s %s; connection closed", peer.c_str(), why);
    protocol.client().close();
}

void Engine::Impl::dispatch(Message& request) {
    const int command = request.popInt(1);
    const auto it = m_commandHandlers.find(static_cast<Protocol::Command>(command));
    if (it == m_commandHandlers.end()) {
        Log::error("ERROR: unknown command : %d", command);
        respond(Protocol::Result::UnknownCommand);
        return;
    }
    (this->*(it->second))(request);
}

void Engine::Impl::respond(Protocol::Result result, Message data) {
    Message response;
    response.pushInt(2, 1, static_cast<int>(result));
    for (const auto& tlv : data.tlvs())
        response.pushVec(tlv.tag, tlv.value);
    if (!protocol.hasClient())
        return;
    // A failed send has closed the connection already (a client that stopped reading included).
    if (!protocol.transmit(response) && isRunning)
        log(Log::Warning, "Client %s did not take its answer; connection closed", peer.c_str());
}

} // namespace NfcServer
