#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace Quennet {

// Fixed-size ring of slots; one slot stays free, so a ring of n slots keeps the newest n - 1 entries.
// Pushing onto a full ring drops the oldest entry. Not synchronised: the owner guards it.
template <typename T> class RingBuffer {
public:
    explicit RingBuffer(std::size_t slots) : mSlots(slots < 2 ? 2 : slots) {}

    void push(T value) {
        mSlots[mHead] = std::move(value);
        mHead = next(mHead);
        if (mHead == mTail)
            mTail = next(mTail);
    }

    std::size_t size() const { return (mHead + mSlots.size() - mTail) % mSlots.size(); }
    std::size_t capacity() const { return mSlots.size() - 1; }
    bool empty() const { return mHead == mTail; }

    void clear() {
        mSlots.assign(mSlots.size(), T{});
        mHead = mTail = 0;
    }

    // The entries, oldest first.
    std::vector<T> items() const {
        std::vector<T> out;
        out.reserve(size());
        for (std::size_t i = mTail; i != mHead; i = next(i))
            out.push_back(mSlots[i]);
        return out;
    }

private:
    std::size_t next(std::size_t i) const { return (i + 1) % mSlots.size(); }

    std::vector<T> mSlots;
    std::size_t mHead = 0;
    std::size_t mTail = 0;
};

} // namespace Quennet
