#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A set of IPv4 addresses and networks ("192.168.4.20", "10.1.0.0/16"), as an operator lists them.
class AddressList {
public:
    // 127.0.0.0/8: every client on the machine itself.
    static AddressList loopback();

    // Adds the entries of text, separated by commas or blanks; returns the entries it could not read.
    std::vector<std::string> add(const std::string& text);
    // A dotted quad; false for anything else.
    bool contains(const std::string& address) const;
    bool empty() const { return mNetworks.empty(); }

private:
    struct Network {
        uint32_t base;
        uint32_t mask;
    };
    std::vector<Network> mNetworks;
};
