/*
 * Builds, reads and encodes the TLV list of a Message: push calls append entries, pop calls
 * consume the first entry with a tag, and serialize/deserialize convert to and from the wire form
 * of one tag byte, a two-byte big-endian length and the value.
 */
#include "nfc/Message.h"

#include <algorithm>

Message::Message(const std::vector<unsigned char>& bytes) {
    deserialize(bytes);
}

std::shared_ptr<Message> Message::make() {
    return std::make_shared<Message>();
}

std::shared_ptr<Message> Message::make(const std::vector<unsigned char>& bytes) {
    return std::make_shared<Message>(bytes);
}

void Message::pushInt(int tag, int size, int value) {
    // A size of 0 gives a zero-length entry and sizes above 4 write only 4 bytes; for example
    // pushInt(t, 2, 0x1234) stores 12 34 and pushInt(t, 2, -1) stores FF FF.
    const int width = std::clamp(size, 0, 4);
    Tlv tlv{tag, width, {}};
    const auto bits = static_cast<uint32_t>(value);
    for (int i = width - 1; i >= 0; --i)
        tlv.value.push_back(static_cast<unsigned char>((bits >> (8 * i)) & 0xFF));
    entries.push_back(std::move(tlv));
}

void Message::pushVec(int tag, const std::vector<unsigned char>& bytes) {
    entries.push_back(Tlv{tag, static_cast<int>(bytes.size()), bytes});
}

void Message::pushStr(int tag, const std::string& text) {
    pushVec(tag, std::vector<unsigned char>(text.begin(), text.end()));
}

Message::Entries::iterator Message::find(int tag) {
    return std::find_if(entries.begin(), entries.end(), [tag](const Tlv& t) { return t.tag == tag; });
}

Message::Entries::const_iterator Message::findTVL(int tag) const {
    return std::find_if(entries.begin(), entries.end(), [tag](const Tlv& t) { return t.tag == tag; });
}

int Message::popInt(int tag) {
    const auto it = find(tag);
    if (it == entries.end())
        return 0;
    // Bytes are read big-endian; an empty value gives 0.
    uint32_t value = 0;
    for (const unsigned char byte : it->value)
        value = (value << 8) | byte; // wider values keep their last four bytes
    entries.erase(it);
    return static_cast<int>(value);
}

std::vector<unsigned char> Message::popVec(int tag) {
    const auto it = find(tag);
    if (it == entries.end())
        return {};
    auto value = std::move(it->value);
    entries.erase(it);
    return value;
}

std::string Message::popStr(int tag) {
    const auto bytes = popVec(tag);
    return std::string(bytes.begin(), bytes.end());
}

bool Message::contains(int tag) const {
    return findTVL(tag) != entries.end();
}

bool Message::contains(const std::list<int>& tags) const {
    // An empty list counts as contained.
    return std::all_of(tags.begin(), tags.end(), [this](int tag) { return contains(tag); });
}

std::list<int> Message::tags() const {
    std::list<int> result;
    for (const auto& tlv : entries)
        result.push_back(tlv.tag);
    return result;
}

void Message::clear() {
    entries.clear();
}

std::vector<unsigned char> Message::serialize() const {
    std::vector<unsigned char> bytes;
    for (const auto& tlv : entries) {
        // The length field carries what is really written, so a frame never lies about its entries.
        const auto length = std::min<std::size_t>(tlv.value.size(), 0xFFFF);
        // Only the low 8 bits of the tag are written, and the Tlv's length field is not used; the
        // value's size decides what is written.
        bytes.push_back(static_cast<unsigned char>(tlv.tag & 0xFF));
        bytes.push_back(static_cast<unsigned char>(length >> 8));
        bytes.push_back(static_cast<unsigned char>(length & 0xFF));
        bytes.insert(bytes.end(), tlv.value.begin(), tlv.value.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return bytes;
}

void Message::deserialize(const std::vector<unsigned char>& bytes) {
    deserialize(bytes.data(), bytes.size());
}

void Message::deserialize(const unsigned char* data, std::size_t size) {
    // Earlier entries are dropped first, so a message read twice holds only the second frame's
    // entries.
    entries.clear();
    isValid = false;
    std::size_t p = 0;
    while (p < size) {
        if (size - p < 3)
            return;
        const int tag = data[p];
        const std::size_t length = (std::size_t{data[p + 1]} << 8) | data[p + 2];
        // A declared length longer than the remaining bytes stops here with valid() false; for
        // example 05 00 02 AA keeps no entry, since only one of the two value bytes is there.
        if (size - p - 3 < length)
            return;
        const auto* value = data + p + 3;
        entries.push_back(
            Tlv{tag, static_cast<int>(length), std::vector<unsigned char>(value, value + length)});
        p += 3 + length;
    }
    isValid = true;
}
