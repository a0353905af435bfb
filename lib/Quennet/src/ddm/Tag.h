#pragma once

#include <cstdint>
#include <vector>

namespace DdmHoptSchuler::ParkingTicketDispenser {

// Answer of the contactless tag query (7 bytes).
struct NfcTagInfo {
    uint16_t protocol = 0;      // NfcProtocol mask
    uint8_t application = 0;    // NfcApp
    uint8_t subApplication = 0; // NfcSubApp
    uint16_t atqa = 0;
    uint8_t sak = 0;
};

// A contactless tag, as the tag-detected event announces it.
struct Tag {
    uint8_t handle = 0;  // passed back with every block exchange with this tag
    uint8_t antenna = 0; // Antena
    uint16_t extra = 0;  // carried, not interpreted
    std::vector<uint8_t> uid;
    NfcTagInfo info;    // filled by the NFC driver
    uint32_t types = 0; // filled by the NFC driver
};

} // namespace DdmHoptSchuler::ParkingTicketDispenser
