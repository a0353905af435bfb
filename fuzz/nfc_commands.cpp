// Requests of every command code with entries chosen by the input, sent to a running NFC server over
// loopback: its reader drives a scripted driver and its programs a runner that runs nothing. Every
// request must get exactly one answer, and the server must go on serving.
#include "CommandRunner.h"
#include "ddm/Parser.h"
#include "ddm/Transport.h"
#include "ddm/UsbDevice.h"
#include "nfc/Driver.h"
#include "nfc/Protocol.h"
#include "nfc/Server.h"

#include <syslog.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

namespace Ddm = DdmHoptSchuler::ParkingTicketDispenser;

// No dispenser: the parser is there because the server is made with one, never used.
class NoDevice : public Ddm::UsbDevice {
public:
    bool open(uint16_t, uint16_t, uint8_t, uint8_t) override { return false; }
    bool close() override { return true; }
    int writeBytes(const std::vector<uint8_t>&) override { return -1; }
    bool readBytes(std::vector<uint8_t>&, int) override { return false; }
    void interruptReads(bool) override {}
};

class NoRunner : public CommandRunner {
public:
    using CommandRunner::run;
    int run(const std::string&, const std::vector<std::string>&, std::chrono::milliseconds,
            std::string* output) override {
        if (output)
            *output = "-rw-r--r-- 0/0 3 2026-01-01 00:00 \"./file\"\n";
        return 0;
    }
};

// A reader whose answers follow the bits of a script byte the harness sets per request.
class ScriptedDriver : public NFC::Driver {
public:
    // Set by the harness, read on the server's thread.
    std::atomic<uint8_t> script{0xFF};
    bool ok(int bit) const { return (script.load() >> (bit % 8)) & 1; }
    Bytes data() const {
        const uint8_t value = script.load();
        return Bytes(value % 40, value);
    }

    bool open(const std::string&, int, std::string*) override { return true; }
    bool close() override { return true; }
    bool isOpen() const override { return ok(0); }
    Info info() const override { return {Type::Local, "model", "maker", "1.0", 0}; }
    bool status() override { return ok(1); }
    bool reset() override { return ok(2); }
    bool setLEDs(uint8_t) override { return ok(3); }
    bool beep(uint8_t, uint16_t, uint16_t, uint16_t) override { return ok(4); }
    bool setTagTypes(uint32_t, uint32_t) override { return ok(5); }
    bool enableRF() override { return ok(6); }
    bool disableRF() override { return ok(7); }
    bool searchTag(int& type, Bytes& uid, Bytes& ats, int) override {
        type = script.load() & 0x1F;
        uid = data();
        ats = data();
        return ok(0);
    }
    bool ISO14443_checkPresence() override { return ok(1); }
    bool ISO14443_TDX3(const Bytes& in, Bytes& out) override {
        out = in;
        return ok(2);
    }
    bool ISO14443_TDX4(const Bytes& in, Bytes& out) override {
        out = in;
        return ok(3);
    }
    bool ISO14443_getATS(Bytes& ats) override {
        ats = data();
        return ok(4);
    }
    bool ISO14443_getATQA(uint16_t& atqa) override {
        atqa = script;
        return ok(5);
    }
    bool ISO14443_getSAK(uint8_t& sak) override {
        sak = script;
        return ok(6);
    }
    bool ISO14443_getATQB(Bytes& atqb) override {
        atqb = data();
        return ok(7);
    }
    int ISO7816_slots() const override { return 2; }
    int ISO7816_slotState(int) override { return ok(0) ? 1 : 0; }
    bool ISO7816_powerOn(int, Bytes* atr) override {
        if (atr)
            *atr = data();
        return ok(1);
    }
    bool ISO7816_powerOff(int) override { return ok(2); }
    bool ISO7816_setCommSettings(int, const CommSettings&) override { return ok(3); }
    bool ISO7816_transceive(int, Bytes& in, Bytes& out) override {
        out = in;
        return ok(4);
    }
    bool ISO7816_exchangeTPDU(int, const TPDUHeader&, const Bytes* in, Bytes* out, int& sw) override {
        if (in && out)
            *out = *in;
        sw = 0x9000;
        return ok(5);
    }
    bool ISO7816_exchangeAPDU(int, const APDUHeader&, const Bytes* in, Bytes* out, int& sw) override {
        if (in && out)
            *out = *in;
        sw = 0x6A82;
        return ok(6);
    }
    bool updateFirmware(const std::string&, bool&, const std::function<void(int, int, int)>&) override {
        return false;
    }
};

const int commands[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  16, 17, 18,
                        19, 32, 33, 34, 48, 49, 50, 51, 52, 53, 54, 99};

struct Harness {
    Ddm::Transport transport{std::make_unique<NoDevice>()};
    Ddm::Parser parser{transport};
    NoRunner runner;
    std::shared_ptr<ScriptedDriver> driver = std::make_shared<ScriptedDriver>();
    std::unique_ptr<NfcServer::Engine> server;

    Harness() {
        NfcServer::Engine::Options options;
        options.samAccess = true;
        options.zmodemProgram = "false"; // an upload ends at once, with nothing received
        options.sendLimit = std::chrono::milliseconds(2000);
        options.readerDriver = [this] { return driver; };
        server = std::make_unique<NfcServer::Engine>(parser, Ddm::Antena::Internal, 0, "", runner, options);
        server->config().setInterface("127.0.0.1");
        if (!server->start())
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    return 0;
}

// Input: per request a command selector, a script byte for the reader, an entry count, then per entry a
// tag byte, a length byte and that many value bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    TCPClient client;
    if (!client.connect("127.0.0.1", harness.server->port())) {
        std::fprintf(stderr, "server gone (running=%d, port=%u)\n", harness.server->running(),
                     harness.server->port());
        std::abort();
    }
    Protocol link(client, Ddm::Antena::Internal);
    std::size_t p = 0;
    const auto next = [&]() -> uint8_t { return p < size ? data[p++] : 0; };
    for (int requests = 0; p < size && requests < 16; ++requests) {
        const int command = commands[next() % (sizeof commands / sizeof commands[0])];
        harness.driver->script = next();
        Message request;
        request.pushInt(1, 1, command);
        for (int entries = next() % 8; entries > 0; --entries) {
            const int tag = next() % 40;
            std::vector<unsigned char> value;
            for (int length = next() % 24; length > 0; --length)
                value.push_back(next());
            // Waits of the client's choice (reboot delay, search and upload time-outs) stay short here.
            if (tag == 16)
                value.assign(1, static_cast<unsigned char>(value.empty() ? 0 : value[0] % 50));
            request.pushVec(tag, value);
        }
        if (command == 8 && !request.contains(16))
            request.pushInt(16, 1, 0); // not the default second of delay
        Message answer;
        if (!link.transceive(request, answer, 5000) || !answer.contains(2)) {
            std::fprintf(stderr, "no answer to command %d\n", command); // every request gets one
            std::abort();
        }
    }
    link.client().close();
    return 0;
}
