#pragma once
// The per-call-site cache behind the emitting macros and the fast enabled
// check that runs before any field is built. The whole check for a disabled
// event is one atomic byte load and a compare in the common case (its level is
// above every directive), or a second byte load (its call site was found
// never enabled).
#include <atomic>
#include <cstdint>

#include "core/log/level.hpp"
#include "core/log/metadata.hpp"

namespace tamzel::log {

namespace detail {
// The most verbose level any directive of the installed filter can enable;
// off until a subscriber is installed, so nothing is recorded before that.
extern std::atomic<std::uint8_t> g_max_level;

inline bool level_may_pass(Level level) {
  // Acquire pairs with the installation's release store: whoever sees the
  // level also sees the installed subscriber.
  return LevelFilter::from_raw(g_max_level.load(std::memory_order_acquire)).allows(level);
}
}  // namespace detail

class Callsite {
 public:
  constexpr explicit Callsite(const Metadata& metadata) : meta_(&metadata) {}
  Callsite(const Callsite&) = delete;
  Callsite& operator=(const Callsite&) = delete;

  const Metadata& metadata() const { return *meta_; }

  // Whether an event written here is enabled right now, on this thread.
  bool event_enabled() const {
    if (!detail::level_may_pass(meta_->level)) return false;
    const std::uint8_t cached = interest_.load(std::memory_order_relaxed);
    if (cached == kAlways) return true;
    if (cached == kNever) return false;
    return event_enabled_slow();
  }

  // The installed filter's interest in this call site, cached on first use.
  // Only meaningful once a subscriber is installed (it is never replaced, so
  // the cache never goes stale).
  Interest interest() const;

 private:
  static constexpr std::uint8_t kUnknown = 0;
  static constexpr std::uint8_t kNever = 1;
  static constexpr std::uint8_t kSometimes = 2;
  static constexpr std::uint8_t kAlways = 3;

  bool event_enabled_slow() const;

  const Metadata* meta_;
  mutable std::atomic<std::uint8_t> interest_{kUnknown};
};

}  // namespace tamzel::log
