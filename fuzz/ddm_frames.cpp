// Frames as the USB dispenser sends them: the input is split into frames by a one-byte length prefix;
// each goes through the transport's frame parser and, for events, the command layer's event handlers.
#include "ddm/Parser.h"
#include "ddm/Transport.h"

#include <syslog.h>

#include <cstddef>
#include <cstdint>

using namespace DdmHoptSchuler::ParkingTicketDispenser;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setlogmask(LOG_MASK(LOG_EMERG));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Never started: events are handed to the command layer directly, as the polling thread does.
    static Transport transport;
    static Parser parser(transport);
    static const int connected = [] {
        parser.nfcDetected.connect([](const Tag& tag) { (void)tag.uid.size(); });
        parser.nfcRemoved.connect([](unsigned char) {});
        parser.samInserted.connect([](unsigned long) {});
        parser.samRemoved.connect([](unsigned long) {});
        return 0;
    }();
    (void)connected;

    std::size_t at = 0;
    while (at < size) {
        const std::size_t length = data[at++];
        const std::size_t take = length < size - at ? length : size - at;
        const Transport::Bytes frame(data + at, data + at + take);
        at += take;
        const auto message = Transport::parse(frame);
        if (!message)
            continue;
        (void)toStr(static_cast<Status>(message->code));
        if (isEventCode(message->code))
            parser.onEvent(*message);
    }
    return 0;
}
