/*
 * Describes a card found by a reader search: its type flags, UID and ATS bytes, and the ISO14443
 * link it was reached through, shared with whoever else holds that link. make() builds a plain
 * Tag, while Classic, Ultralight and DESFire fix the type to their family's flag.
 */
#pragma once

#include "nfc/ISO14443.h"

#include <memory>
#include <vector>

namespace NFC {

// A card found by a search. Card classes derive from it.
class Tag {
public:
    // Each value is a distinct bit, so an int type can hold several flags: Iso14443A |
    // MifareClassic is 9.
    enum Type : int {
        Iso14443A = 1,
        Iso14443B = 2,
        MifareClassicIdentified = 4,
        MifareClassic = 8,
        MifarePlus = 16,
        MifareUltralight = 0x40,
        MifareMini = 0x80,
        MifareDesfire = 0x100,
        Unknown = 0x8000,
    };
    using Bytes = std::vector<uint8_t>;

    Tag(std::shared_ptr<ISO14443> iso14443, int type, Bytes uid, Bytes ats)
        : mIso14443(std::move(iso14443)), mType(type), mUid(std::move(uid)), mAts(std::move(ats)) {}
    virtual ~Tag() = default;

    // Always returns a base Tag, never a subclass, whatever type is passed.
    static std::shared_ptr<Tag> make(std::shared_ptr<ISO14443> iso14443, int type, Bytes uid, Bytes ats) {
        return std::make_shared<Tag>(std::move(iso14443), type, std::move(uid), std::move(ats));
    }

    int type() const { return mType; }
    const Bytes& uid() const { return mUid; }
    const Bytes& ats() const { return mAts; }
    const std::shared_ptr<ISO14443>& iso14443() const { return mIso14443; }

private:
    // Shared, so the ISO14443 link stays alive at least as long as the card does.
    std::shared_ptr<ISO14443> mIso14443;
    int mType;
    Bytes mUid;
    Bytes mAts;
};

// Card families the reader builds objects of; they add no operations of their own here.
class Classic : public Tag {
public:
    Classic(std::shared_ptr<ISO14443> iso14443, Bytes uid, Bytes ats)
        : Tag(std::move(iso14443), MifareClassic, std::move(uid), std::move(ats)) {}
};

class Ultralight : public Tag {
public:
    Ultralight(std::shared_ptr<ISO14443> iso14443, Bytes uid, Bytes ats)
        : Tag(std::move(iso14443), MifareUltralight, std::move(uid), std::move(ats)) {}
};

class DESFire : public Tag {
public:
    DESFire(std::shared_ptr<ISO14443> iso14443, Bytes uid, Bytes ats)
        : Tag(std::move(iso14443), MifareDesfire, std::move(uid), std::move(ats)) {}
};

} // namespace NFC
