/*
 * Fills and reads the per-call-site interest cache. interest() maps the cached byte to an Interest
 * and, on a miss, asks the installed subscriber's filter and stores the answer. event_enabled_slow
 * settles the Sometimes case for each event.
 */
#include "core/log/callsite.hpp"

#include "core/log/span.hpp"
#include "core/log/subscriber.hpp"

namespace tamzel::log {

Interest Callsite::interest() const {
  switch (interest_.load(std::memory_order_relaxed)) {
    case kNever: return Interest::Never;
    case kSometimes: return Interest::Sometimes;
    case kAlways: return Interest::Always;
    default: break;
  }
  const Subscriber* s = installed_subscriber();
  if (!s) return Interest::Never;  // not cached: a subscriber may come later
  // Racing threads compute the same answer; whichever store lands is right.
  const Interest i = s->filter().interest(*meta_);
  interest_.store(i == Interest::Never ? kNever : i == Interest::Sometimes ? kSometimes : kAlways,
                  std::memory_order_relaxed);
  return i;
}

bool Callsite::event_enabled_slow() const {
  switch (interest()) {
    case Interest::Never: return false;
    case Interest::Always: return true;
    case Interest::Sometimes: break;
  }
  // Outside any span, the filter is given LevelFilter::off() as the scope.
  const SpanData* current = detail::current_span_data();
  return installed_subscriber()->filter().event_enabled(
      *meta_, current ? current->scope() : LevelFilter::off());
}

}  // namespace tamzel::log
