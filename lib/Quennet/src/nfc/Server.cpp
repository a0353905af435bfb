#include "nfc/ServerImpl.h"

#include <cstdarg>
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
    config.setPort(port);
    config.load();
}

Engine::Impl::~Impl() {
    stop();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

void Engine::Impl::log(Log::Level level, const char* fmt, ...) const {
    const std::string format = "[NFCServer::" + name + "] " + fmt;
    va_list args;
    va_start(args, fmt);
    Log::vprint(level, format.c_str(), args);
    va_end(args);
}

bool Engine::Impl::listen() {
    try {
        server.listen(config.port(), config.interface());
    } catch (const std::exception& e) {
        log(Log::Error, "Cannot listen on %s:%u: %s", config.interface().c_str(), config.port(), e.what());
        boundPort = 0;
        return false;
    }
    boundPort = server.port();
    log(Log::Info, "Listening on : %s:%zu", server.address().c_str(),
        static_cast<std::size_t>(boundPort.load()));
    log(Log::Info, "Waiting for client...");
    return true;
}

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
    if (!listen())
        return false;
    initRFID();
    isRunning = true;
    thread = std::thread([this] { run(); });
    return true;
}

void Engine::Impl::stop() {
    std::lock_guard lock(startStop);
    isRunning = false;
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
    reader.interrupt();
    if (thread.joinable())
        thread.join();
}

void Engine::Impl::initRFID() {
    log(Log::Info, "Opening RFID reader device : local");
    readerOpen = reader.open(parser, antenna, options.samAccess, options.detectionDelay);
    if (!readerOpen)
        Log::error("ERROR: %d %s", reader.error().code(), reader.error().what().c_str());
}

bool Engine::Impl::pause(std::chrono::milliseconds d) {
    pollfd fd{wakeFd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return isRunning;
        if (::poll(&fd, 1, static_cast<int>(left.count())) > 0)
            return false;
    }
}

void Engine::Impl::handleIncomingClient() {
    try {
        server.setTimeout(protocol.hasClient() ? 0 : 100);
        TCPClient client = server.accept(wakeFd);
        if (!client.connected())
            return;
        log(Log::Info, "Client connected");
        // The previous client is no longer served: tell it by closing its connection.
        if (protocol.hasClient())
            protocol.client().close();
        protocol = Protocol(client, antenna, wakeFd);
    } catch (const std::exception&) {
        // accept failed and closed the listening socket; run() ends this server
    }
}

void Engine::Impl::run() {
    if (readerOpen) {
        // LED greeting: on one after another, then off from the highest down.
        const int leds = reader.numberOfLEDs();
        uint8_t mask = 0;
        for (int i = 0; i < leds && i < 8 && pause(std::chrono::milliseconds(60)); ++i)
            reader.setLEDs(mask |= static_cast<uint8_t>(1u << i));
        if (leds > 0 && pause(std::chrono::milliseconds(200)))
            for (int i = std::min(leds, 8) - 1; i >= 0 && pause(std::chrono::milliseconds(60)); --i)
                reader.setLEDs(mask &= static_cast<uint8_t>(~(1u << i)));
    }
    while (isRunning) {
        handleIncomingClient();
        if (!server.listening()) {
            log(Log::Error, "Listening socket lost; this server ends");
            break;
        }
        if (!protocol.hasClient())
            continue;
        Message request;
        if (!protocol.receive(request, 500))
            continue;
        dispatch(request);
    }
    isRunning = false;
    if (protocol.hasClient())
        protocol.client().close();
    server.close();
    boundPort = 0;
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
    protocol.transmit(response);
}

} // namespace NfcServer
