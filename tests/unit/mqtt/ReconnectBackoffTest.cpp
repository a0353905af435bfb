/*
 * Tests ReconnectBackoff, which hands out reconnect pauses from a ceiling that starts at first and
 * doubles on each next() up to cap. Each pause lies between half the ceiling and the ceiling,
 * placed there by a random draw clamped to [0, 1]. Tests supply their own draws to check exact
 * pauses, or use the built-in source to check the bounds and the spread between instances. reset
 * brings the ceiling back to its start.
 */
#include "api/mqtt/ReconnectBackoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using std::chrono::milliseconds;
using zelmo::Corvane::API::MQTT::ReconnectBackoff;

// Hands out the given draws in turn, the last one for ever.
ReconnectBackoff::Random draws(std::vector<double> values) {
    // The index lives in a shared_ptr so that every copy of the returned function advances the
    // same position.
    auto index = std::make_shared<std::size_t>(0);
    return [values, index] {
        // Past the end the last value repeats, so draws({0.5}) yields 0.5 on every call.
        const double value = values[std::min(*index, values.size() - 1)];
        ++*index;
        return value;
    };
}

std::vector<milliseconds> pauses(ReconnectBackoff& backoff, int count) {
    std::vector<milliseconds> result;
    for (int i = 0; i < count; ++i)
        result.push_back(backoff.next());
    return result;
}

TEST(ReconnectBackoff, DefaultsFirstWithinASecondThenDoublingUpToThirtySeconds) {
    struct Case {
        double draw;
        std::vector<long> expected; // ms
    };
    // A pause is the ceiling times (1 + draw) / 2. With draw 0.5, the first ceiling of 1000 ms
    // gives 750. The sixth ceiling, 32000 capped to 30000, gives 22500.
    for (const Case& c : {
             // The lowest draw gives half of each ceiling: 1, 2, 4, 8, 16, 30, 30 s.
             Case{0.0, {500, 1000, 2000, 4000, 8000, 15000, 15000, 15000}},
             Case{0.5, {750, 1500, 3000, 6000, 12000, 22500, 22500, 22500}},
             Case{0.9, {950, 1900, 3800, 7600, 15200, 28500, 28500, 28500}},
         }) {
        ReconnectBackoff backoff(ReconnectBackoff::DefaultFirst, ReconnectBackoff::DefaultCap,
                                 draws({c.draw}));
        const auto got = pauses(backoff, 8);
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i].count(), c.expected[i]) << "draw " << c.draw << " pause " << i;
    }
}

TEST(ReconnectBackoff, EveryPauseLiesBetweenHalfItsCeilingAndTheCeiling) {
    ReconnectBackoff backoff; // the real random source
    long ceiling = 1000;
    for (int i = 0; i < 200; ++i) {
        const long pause = backoff.next().count();
        EXPECT_GE(pause, ceiling / 2) << i;
        EXPECT_LE(pause, ceiling) << i;
        // This follows the doubling and the 30 s cap so each real draw is checked against its own
        // bounds.
        ceiling = std::min(ceiling * 2, 30000L);
    }
}

TEST(ReconnectBackoff, JitterSpreadsAFleet) {
    // Machines that lost the same broker at the same moment draw different pauses.
    std::vector<long> firsts;
    for (int machine = 0; machine < 50; ++machine)
        firsts.push_back(ReconnectBackoff().next().count());
    std::sort(firsts.begin(), firsts.end());
    // Fifty separate instances draw first pauses in [500, 1000]. These must span more than 100 ms;
    // identical values would mean there is no jitter.
    EXPECT_GT(firsts.back() - firsts.front(), 100) << "all first pauses alike";
}

TEST(ReconnectBackoff, ResetStartsOverAndStrayDrawsStayInBounds) {
    ReconnectBackoff backoff(milliseconds(200), milliseconds(1000), draws({1.0, -3.0, 7.0, 0.0}));
    EXPECT_EQ(backoff.next(), milliseconds(200)); // draw 1.0: the ceiling
    EXPECT_EQ(backoff.next(), milliseconds(200)); // draw -3 counts as 0: half of 400
    EXPECT_EQ(backoff.next(), milliseconds(800)); // draw 7 counts as 1
    EXPECT_EQ(backoff.next(), milliseconds(500)); // capped at 1000
    backoff.reset();
    // After reset the ceiling is 200 again, and the repeating last draw, 0, gives half of it.
    // first and cap keep their constructor values.
    EXPECT_EQ(backoff.next(), milliseconds(100));
    EXPECT_EQ(backoff.first(), milliseconds(200));
    EXPECT_EQ(backoff.cap(), milliseconds(1000));
}

} // namespace
