#pragma once

#include "Logger.h"
#include "Signal.h"
#include "ddm/Codes.h"
#include "ddm/DeviceStatus.h"
#include "ddm/Info.h"
#include "ddm/Sensors.h"
#include "ddm/Tag.h"
#include "ddm/Transport.h"
#include "expected.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace DdmHoptSchuler::ParkingTicketDispenser {

// The dispenser's requests as typed operations over the transport, and its events as signals. Shared
// by the dispenser driver and both NFC drivers: requests from their threads take turns in the
// transport; the signals are emitted on the transport's polling thread.
class Parser {
public:
    using Bytes = std::vector<uint8_t>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    Signal<unsigned char> nfcRemoved;
    Signal<const Tag&> nfcDetected;
    Signal<const Bytes&> intakeAck;
    Signal<const Bytes&> intakeNack;
    Signal<float> firmwareProgress;
    Signal<std::error_code> firmwareResult;
    Signal<unsigned long> samInserted;
    Signal<unsigned long> samRemoved;
    // The device started its firmware (user or boot mode): what it said about itself may be outdated.
    Signal<> firmwareRestarted;

    // sleep serves the pause between erasing and writing the firmware.
    explicit Parser(Transport& transport, Sleep sleep = nullptr);
    ~Parser();
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    std::error_code ping();
    std::error_code reset();
    std::error_code print();
    std::error_code moveCaptureToFront();
    std::error_code moveCaptureToRear();
    std::error_code moveCaptureToInner();
    std::error_code printBufferClear();
    std::error_code printBufferPushBlock(const Bytes& block);
    tl::expected<uint32_t, std::error_code> configGet(ConfigOption option);
    std::error_code configSet(ConfigOption option, uint32_t value);
    tl::expected<DeviceStatus, std::error_code> getDeviceStatus();
    tl::expected<Sensors, std::error_code> getDeviceSensors();
    // Read once and kept until forgetInfo() or a firmware restart event.
    tl::expected<Info, std::error_code> getInfo();
    // The next getInfo() asks the device again. Safe on the polling thread: it takes no lock.
    void forgetInfo();
    std::error_code firmwareClear();
    std::error_code firmwareWriteBlock(uint32_t address, const Bytes& block);
    std::error_code firmwareUpload(const Bytes& image);
    std::error_code nfcAntenaPower(uint8_t power);
    std::error_code nfcAntenaActivateProtocol(uint8_t internal, uint8_t external);
    std::error_code nfcAntenaActivateProtocol(Antena antenna, uint8_t protocol);
    tl::expected<NfcTagInfo, std::error_code> nfcIoctl(uint8_t antenna);
    tl::expected<Bytes, std::error_code> nfcBlockExchange(uint8_t handle, const Bytes& bytes);
    std::error_code samSelect(std::size_t slot);
    std::error_code samEnable(std::size_t slot);
    std::error_code samDisable(std::size_t slot);
    tl::expected<SamSlotInfo, std::error_code> samIoctl(std::size_t slot);
    tl::expected<Bytes, std::error_code> samTransfer(const Bytes& apdu);

    bool getIsActive() const { return transport.isActive(); }
    bool getIsRunning() const { return transport.isRunning(); }
    bool getIsPrinting() const { return printing; }
    bool getHasCard() const { return hasCard; }

    // A print-buffer text record; it does not touch the device.
    static Bytes makePrintBufferText(const std::string& text, uint8_t font, uint16_t first, uint16_t second,
                                     uint8_t a, uint8_t b, Rotation firstRotation, Rotation secondRotation,
                                     uint8_t c);

    // Event handlers, on the polling thread.
    void onEvent(const Message& message);
    void onEventNfcDetected(const Message& message);
    void onEventNfcRemoved(const Message& message);
    void onEventSamCardInserted(const Message& message);
    void onEventSamCardRemoved(const Message& message);

    static constexpr std::size_t firmwareBlockSize = 1024;
    // Addresses of a firmware write have 24 bits.
    static constexpr std::size_t firmwareMaxSize = std::size_t{1} << 24;

private:
    // Sends the payload; a failure is logged as "<name>: <message>" and returned.
    Transport::Result request(const char* name, const Bytes& payload);
    std::error_code command(const char* name, const Bytes& payload);
    std::error_code move(const char* name, uint8_t where);
    std::error_code malformed(const char* name, bool exact, int expected, int actual);
    template <typename T, typename Decoder>
    tl::expected<T, std::error_code> decode(const char* name, const Transport::Result& answer,
                                            Decoder decoder);
    static Bytes slotBytes(uint8_t command, uint8_t sub, uint8_t op, std::size_t slot);
    bool dropWithoutData(const char* name, const Message& message);

    Transport& transport;
    Sleep sleep;
    int eventConnection = 0;

    std::mutex infoMutex;
    std::unique_ptr<Info> info;
    uint64_t infoReadAt = 0; // infoGeneration when the kept info was asked for
    std::atomic<uint64_t> infoGeneration{0};

    std::mutex protocolMutex;
    uint8_t protocolInternal = 0;
    uint8_t protocolExternal = 0;

    std::atomic<bool> printing{false};
    std::atomic<bool> hasCard{false};

    Logger logger{"DDM::Parser"};
};

} // namespace DdmHoptSchuler::ParkingTicketDispenser
