// The USB dispenser's answers and events through an antenna's NFC driver: the SAM slot queries,
// power-on and APDU exchanges, the device info, and the tag detected and removed events it consumes on
// the polling thread, with the tag identification that follows. Input: see ScriptedUsb.h; the
// operation bytes choose what the NFC server asks, in turn.
#include "ScriptedUsb.h"

#include "ddm/Parser.h"
#include "ddm/Transport.h"
#include "nfc/DdmNfcDriver.h"

#include <syslog.h>

#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace std::chrono_literals;
    namespace Device = fuzzddm::Device;
    fuzzddm::Input input(data, size);
    Device::Transport::Timing timing;
    timing.pingTimeout = timing.answerTimeout = timing.moveTimeout = 2000ms;
    timing.reconnectDelay = timing.readErrorDelay = 1ms;
    Device::Transport transport(fuzzddm::scriptedDevice(std::move(input.script)), timing);
    Device::Parser parser(transport, [](std::chrono::milliseconds) {});
    if (transport.start())
        return 0;
    {
        // Time moves only when the driver sleeps, so its waits cost nothing.
        auto now = std::make_shared<std::chrono::steady_clock::time_point>();
        NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser::DriverClock clock;
        clock.now = [now] { return *now; };
        clock.sleep = [now](std::chrono::milliseconds d) { *now += d; };
        NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser::Driver nfc(parser, Device::Antena::Internal,
                                                                         true, 0ms, clock);
        nfc.open("", 0, nullptr);
        for (const uint8_t operation : input.operations) {
            const int slot = (operation >> 4) % 2;
            NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser::Driver::Bytes in{0x00, 0xA4, 0x04, 0x00},
                out;
            switch (operation % 6) {
            case 0:
                (void)nfc.ISO7816_slotState(slot);
                break;
            case 1: {
                NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser::Driver::Bytes atr;
                (void)nfc.ISO7816_powerOn(slot, &atr);
                break;
            }
            case 2:
                (void)nfc.ISO7816_transceive(slot, in, out);
                break;
            case 3:
                (void)nfc.info();
                break;
            case 4: {
                int type = 0;
                NFC::Devices::DdmHoptSchuler::ParkingTicketDispenser::Driver::Bytes uid, ats;
                (void)nfc.searchTag(type, uid, ats, 0);
                break;
            }
            default:
                (void)nfc.enableRF();
                (void)nfc.ISO14443_checkPresence();
                break;
            }
        }
        nfc.close();
        // The driver leaves before the polling thread: no event may reach it afterwards (its destructor
        // disconnects it).
    }
    transport.stop();
    return 0;
}
