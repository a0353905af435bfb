// Answer data of the USB dispenser's requests, through every decoder of the command layer.
#include "ddm/Decode.h"

#include <cstddef>
#include <cstdint>

using namespace DdmHoptSchuler::ParkingTicketDispenser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Decode::Bytes answer(data, data + size);
    if (const auto sensors = Decode::sensors(answer))
        (void)sensors->toJson();
    if (const auto status = Decode::deviceStatus(answer))
        (void)(toStr(status->activity) + toStr(status->path) + toStr(status->feeder));
    (void)Decode::configValue(answer);
    if (const auto tag = Decode::tagInfo(answer))
        (void)(toStr(static_cast<NfcProtocol>(tag->protocol)) + toStr(static_cast<NfcSubApp>(tag->subApplication)));
    if (const auto sam = Decode::samSlotInfo(answer)) {
        (void)(toStr(sam->state) + toStr(sam->voltage));
        for (const uint8_t byte : sam->atr)
            (void)byte;
    }
    (void)Decode::firmwareText(answer);
    (void)Decode::detectedTag(answer);
    return 0;
}
