#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

// Body of every request and response of the NFC server protocol: an ordered list of tag-length-value
// entries. Tags may repeat; lookups take the first entry with the tag.
class Message {
public:
    struct Tlv {
        int tag = 0;    // only the low 8 bits travel
        int length = 0; // value length as written
        std::vector<unsigned char> value;
    };
    using Entries = std::list<Tlv>;

    Message() = default;
    explicit Message(const std::vector<unsigned char>& bytes);
    static std::shared_ptr<Message> make();
    static std::shared_ptr<Message> make(const std::vector<unsigned char>& bytes);

    // size is clamped to 1..4 bytes, 0 gives an empty entry; the low bytes of value, big-endian.
    void pushInt(int tag, int size, int value);
    void pushVec(int tag, const std::vector<unsigned char>& bytes);
    void pushStr(int tag, const std::string& text);

    // Each pop removes the first entry with the tag; absent gives 0 / empty and removes nothing.
    // An integer wider than 4 bytes reads as its last 4 bytes.
    int popInt(int tag);
    std::vector<unsigned char> popVec(int tag);
    std::string popStr(int tag);

    bool contains(int tag) const;
    bool contains(const std::list<int>& tags) const;
    std::list<int> tags() const;
    Entries::const_iterator findTVL(int tag) const;
    Entries::const_iterator end() const { return entries.end(); }
    const Entries& tlvs() const { return entries; }

    bool valid() const { return isValid; }
    void clear();

    std::vector<unsigned char> serialize() const;
    // Entries read before a malformed one stay; valid() tells whether the bytes ended exactly.
    void deserialize(const std::vector<unsigned char>& bytes);
    void deserialize(const unsigned char* data, std::size_t size);

private:
    Entries::iterator find(int tag);

    Entries entries;
    bool isValid = false;
};
