#pragma once

// Monotonic milliseconds (CLOCK_MONOTONIC): timer periods and the log's elapsed time do not move when
// the wall clock is set or stepped.
namespace Clock {
double millis();
double elapsedMillis(double start);
} // namespace Clock
