/*
 * Holds the process-wide subscriber in an atomic pointer and the maximum enabled level in an
 * atomic byte, both set once by install_global. Each fan-out method hands one span or event call
 * to every layer in order through each_layer. each_layer swallows any exception a layer throws, so
 * the later layers still run. Fork handlers registered with pthread_atfork run before_fork in the
 * parent ahead of a fork, and after_fork in both parent and child afterwards.
 */
#include "core/log/subscriber.hpp"

#include <pthread.h>

#include <atomic>

#include "core/log/callsite.hpp"

namespace tamzel::log {

namespace detail {
// Starts at the off value, so every level check fails until install_global stores the installed
// filter's maximum.
std::atomic<std::uint8_t> g_max_level{LevelFilter::kOffRaw};
}  // namespace detail

namespace {
// Set at most once, from null, and never reset, so a non-null value stays valid until the process
// ends.
std::atomic<const Subscriber*> g_subscriber{nullptr};
}  // namespace

Subscriber::Subscriber(Filter filter, std::vector<std::unique_ptr<Layer>> layers)
    : filter_(std::move(filter)), layers_(std::move(layers)) {}

namespace {
template <class F>
void each_layer(const std::vector<std::unique_ptr<Layer>>& layers, F&& f) noexcept {
  for (const auto& l : layers) {
    try {
      f(*l);
    } catch (...) {
      // A failing layer (say, one out of memory) must not take the others
      // or the logging code down with it.
    }
  }
}
}  // namespace

void Subscriber::new_span(const SpanData& span) const noexcept {
  each_layer(layers_, [&](Layer& l) { l.on_new_span(span); });
}
void Subscriber::record(const SpanData& span, const Field& field) const noexcept {
  each_layer(layers_, [&](Layer& l) { l.on_record(span, field); });
}
void Subscriber::enter(const SpanData& span) const noexcept {
  each_layer(layers_, [&](Layer& l) { l.on_enter(span); });
}
void Subscriber::exit(const SpanData& span) const noexcept {
  each_layer(layers_, [&](Layer& l) { l.on_exit(span); });
}
void Subscriber::close(const SpanData& span, UtcInstant end) const noexcept {
  each_layer(layers_, [&](Layer& l) { l.on_close(span, end); });
}
void Subscriber::event(const Event& event) const noexcept {
  each_layer(layers_, [&](Layer& l) { l.on_event(event); });
}
void Subscriber::before_fork() const noexcept {
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    try {
      (*it)->before_fork();
    } catch (...) {
    }
  }
}
void Subscriber::after_fork() const noexcept {
  each_layer(layers_, [&](Layer& l) { l.after_fork(); });
}

namespace {
// These handlers are registered only after the pointer has been set, and it is never cleared, so
// this load is never null when a fork runs.
void subscriber_before_fork() { g_subscriber.load(std::memory_order_acquire)->before_fork(); }
void subscriber_after_fork() { g_subscriber.load(std::memory_order_acquire)->after_fork(); }
}  // namespace

Result<void, std::string> install_global(std::unique_ptr<Subscriber> subscriber) {
  const Subscriber* expected = nullptr;
  // Only the first caller swaps null for its pointer. A later caller's subscriber stays owned by
  // `subscriber` and is destroyed on return.
  if (!g_subscriber.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel)) {
    return Err(std::string(
        "failed to set global default subscriber: a global default subscriber has already been set"));
  }
  // Spans and events from any thread may refer to it until the process ends:
  // it is never destroyed.
  const Subscriber* s = subscriber.release();
  // The level is stored after the pointer, so any check that passes can already find the
  // subscriber through installed_subscriber.
  detail::g_max_level.store(s->filter().max_level().raw(), std::memory_order_release);
  pthread_atfork(subscriber_before_fork, subscriber_after_fork, subscriber_after_fork);
  return {};
}

const Subscriber* installed_subscriber() { return g_subscriber.load(std::memory_order_acquire); }

}  // namespace tamzel::log
