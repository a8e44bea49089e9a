#pragma once
// Where in its poll interval a worker's first poll falls. Workers started
// together spread their polls over the interval instead of all hitting the
// store at once, while one worker id always gets the same offset.
#include <cstdint>
#include <string_view>

#include "core/time/duration.hpp"

namespace tamzel::runtime::worker {

// SipHash-1-3 with the all-zero key over the id's UTF-8 bytes followed by
// the byte 0xFF, modulo the interval in whole nanoseconds (at least 1, at
// most the largest 64-bit count): always shorter than the interval.
Duration poll_jitter(std::string_view worker_id, Duration poll_interval);

}  // namespace tamzel::runtime::worker
