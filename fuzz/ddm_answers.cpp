// Answer data of the USB dispenser's requests, through every decoder of the command layer; the
// firmware text goes on through the driver's strict version parse, and the first byte is taken as the
// status code of a Move answer whose data follows.
#include "ddm/Decode.h"
#include "dispensers/ddm/SemanticVersion.h"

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
        (void)(toStr(static_cast<NfcProtocol>(tag->protocol)) +
               toStr(static_cast<NfcSubApp>(tag->subApplication)));
    if (const auto sam = Decode::samSlotInfo(answer)) {
        (void)(toStr(sam->state) + toStr(sam->voltage));
        for (const uint8_t byte : sam->atr)
            (void)byte;
    }
    if (const auto firmware = Decode::firmwareText(answer))
        if (const auto version =
                zelmo::Corvane::Dispensers::DdmHoptSchuler::ParkingTicketDispenser::SemanticVersion::parse(
                    *firmware))
            (void)(*version < *version);
    if (!answer.empty()) {
        const auto status = Decode::printStatus(answer[0], Decode::Bytes(answer.begin() + 1, answer.end()));
        if (status)
            (void)make_error_code(*status).message();
    }
    (void)Decode::detectedTag(answer);
    return 0;
}
