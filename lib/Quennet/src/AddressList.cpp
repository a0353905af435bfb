/*
 * Reads IPv4 entries written by an operator into masked base/mask pairs, and answers a membership
 * question by masking the parsed address with each pair's mask in turn. Entries that do not parse
 * are handed back to the caller and never added, so one bad entry does not drop the rest of the
 * list.
 */
#include "AddressList.h"

#include <arpa/inet.h>
#include <charconv>

namespace {

// Takes only what inet_pton accepts for AF_INET, a dotted quad, and converts the result to host
// order so the masks and shifts below work on the numeric value.
bool parseAddress(const std::string& text, uint32_t& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

} // namespace

AddressList AddressList::loopback() {
    AddressList list;
    list.add("127.0.0.0/8");
    return list;
}

std::vector<std::string> AddressList::add(const std::string& text) {
    std::vector<std::string> invalid;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Separators may lead, trail or repeat; a run of commas and blanks produces no empty
        // entry.
        const std::size_t start = text.find_first_not_of(", \t\r\n", pos);
        if (start == std::string::npos)
            break;
        std::size_t end = text.find_first_of(", \t\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        pos = end;
        const std::string entry = text.substr(start, end - start);
        const std::size_t slash = entry.find('/');
        uint32_t address = 0;
        // No slash means a single host: 32 bits, mask 255.255.255.255.
        unsigned bits = 32;
        bool ok = parseAddress(entry.substr(0, slash), address);
        if (ok && slash != std::string::npos) {
            const char* first = entry.data() + slash + 1;
            const char* last = entry.data() + entry.size();
            const auto [next, error] = std::from_chars(first, last, bits);
            ok = first != last && error == std::errc() && next == last && bits <= 32;
        }
        if (!ok) {
            invalid.push_back(entry);
            continue;
        }
        // A shift by 32 is undefined for a 32-bit value, so /0 gets mask 0, which matches every
        // address; for example, /16 gives ~0 << 16 = 0xFFFF0000.
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
        mNetworks.push_back({address & mask, mask});
    }
    return invalid;
}

bool AddressList::contains(const std::string& address) const {
    uint32_t value = 0;
    if (!parseAddress(address, value))
        return false;
    for (const auto& network : mNetworks)
        if ((value & network.mask) == network.base)
            return true;
    return false;
}
