#pragma once
// The process-wide subscriber: one filter in front of a stack of layers.
// It is installed at most once and then lives (and stays installed) until
// the process ends; before that, every span is disabled and every event is
// dropped at the first, cheapest check.
#include <memory>
#include <string>
#include <vector>

#include "core/base/result.hpp"
#include "core/log/filter.hpp"
#include "core/log/layer.hpp"

namespace tamzel::log {

class Subscriber {
 public:
  Subscriber(Filter filter, std::vector<std::unique_ptr<Layer>> layers);
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  const Filter& filter() const { return filter_; }

  // The first layer of type T (or derived from it), or null.
  template <class T>
  T* layer() const {
    for (const auto& l : layers_) {
      if (auto* found = dynamic_cast<T*>(l.get())) return found;
    }
    return nullptr;
  }

  // Fan-out to every layer, in order; exceptions from layers are swallowed.
  void new_span(const SpanData& span) const noexcept;
  void record(const SpanData& span, const Field& field) const noexcept;
  void enter(const SpanData& span) const noexcept;
  void exit(const SpanData& span) const noexcept;
  void close(const SpanData& span, UtcInstant end) const noexcept;
  void event(const Event& event) const noexcept;
  // Layers' before_fork() from the last to the first, after_fork() from the
  // first to the last.
  void before_fork() const noexcept;
  void after_fork() const noexcept;

 private:
  Filter filter_;
  std::vector<std::unique_ptr<Layer>> layers_;
};

// Makes `subscriber` the process-wide subscriber, and has its layers told of
// every fork() from then on. Only the first call succeeds; later ones fail
// with a text beginning "failed to set global default subscriber".
Result<void, std::string> install_global(std::unique_ptr<Subscriber> subscriber);

// The installed subscriber, or null.
const Subscriber* installed_subscriber();

// The installed subscriber's first layer of type T, or null (also when
// nothing is installed).
template <class T>
T* installed_layer() {
  const Subscriber* s = installed_subscriber();
  return s ? s->layer<T>() : nullptr;
}

}  // namespace tamzel::log
