#pragma once
// Spans: named units of work with fields, entered per thread.
//
// A Span is a shared, reference-counted handle; copies name the same span,
// and the span closes when the last handle (or enter guard, or child span)
// lets go. A disabled span is an empty handle: entering it, recording on it
// and copying it do nothing beyond a null check.
//
// Entering pushes the span onto the calling thread's stack and the guard pops
// it, so the same span can be entered and left many times, on any threads.
// Code that runs as coroutines on one thread enters its span around each
// resumption and keeps a copy of the handle across suspensions.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/log/callsite.hpp"
#include "core/log/level.hpp"
#include "core/log/metadata.hpp"
#include "core/log/value.hpp"
#include "core/time/instant.hpp"

namespace tamzel::log {

// Process-unique, never zero, never reused.
using SpanId = std::uint64_t;

class Subscriber;

// State that a layer keeps with one span for as long as the span lives (an
// export bridge keeps the span's exported identity and what it records
// here), so that the layer needs no process-wide map, and no lock around it,
// to find it again.
class SpanExtension {
 public:
  virtual ~SpanExtension() = default;
};

// What the facility knows about one enabled span: what layers read when they
// are told about it (an export bridge reads ids, parent, name, fields and
// times).
class SpanData {
 public:
  SpanData(const SpanData&) = delete;
  SpanData& operator=(const SpanData&) = delete;

  SpanId id() const { return id_; }
  // The span this one was created under: the current span at creation, or
  // the one given explicitly. Parents outlive their children.
  const SpanData* parent() const { return parent_; }
  std::optional<SpanId> parent_id() const {
    return parent_ ? std::optional<SpanId>(parent_->id_) : std::nullopt;
  }
  const Metadata& metadata() const { return *meta_; }
  std::string_view name() const { return meta_->name; }
  std::string_view target() const { return meta_->target; }
  Level level() const { return meta_->level; }
  UtcInstant start_time() const { return start_; }

  // The fields as they are now: those given at creation, then recorded ones
  // (a later record of the same name replaces the value in place).
  std::vector<Field> fields() const;
  // Calls f(const Field&) for each field while holding the span's lock, so
  // that formatting needs no copies; f must not record on the same span.
  template <class F>
  void for_each_field(F&& f) const {
    std::lock_guard lock(mu_);
    for (const Field& field : fields_) f(field);
  }

  // The level threshold that span-scoped directives grant inside this span
  // (inherited from the parent); off when none applies.
  LevelFilter scope() const { return scope_; }

  // The layer state attached to this span, if it is a T. One slot per span:
  // at most one layer of a subscriber attaches state. The state is the
  // layer's to guard when several threads use the span at once.
  template <class T>
  T* extension() const {
    return dynamic_cast<T*>(extension_.get());
  }
  // Only from Layer::on_new_span, while no other thread can see the span
  // yet. The state is destroyed with the span, after every layer's on_close.
  void set_extension(std::unique_ptr<SpanExtension> extension) const { extension_ = std::move(extension); }

 private:
  friend class Span;
  friend class Entered;
  friend struct SpanAccess;

  SpanData(SpanId id, SpanData* parent, const Metadata& meta, UtcInstant start, LevelFilter scope,
           std::vector<Field> fields, const Subscriber& subscriber);
  ~SpanData();

  void add_ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  static void release(const SpanData* span);

  mutable std::atomic<std::uint32_t> refs_{1};
  const SpanId id_;
  SpanData* const parent_;  // holds one reference
  const Metadata* const meta_;
  const UtcInstant start_;
  const LevelFilter scope_;
  const Subscriber& subscriber_;
  mutable std::mutex mu_;
  std::vector<Field> fields_;
  mutable std::unique_ptr<SpanExtension> extension_;
};

class Entered;

class Span {
 public:
  Span() = default;  // disabled
  Span(const Span& other) : data_(other.data_) {
    if (data_) data_->add_ref();
  }
  Span(Span&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  Span& operator=(Span other) noexcept {
    std::swap(data_, other.data_);
    return *this;
  }
  ~Span() {
    if (data_) SpanData::release(data_);
  }

  bool is_enabled() const { return data_ != nullptr; }
  explicit operator bool() const { return is_enabled(); }
  std::optional<SpanId> id() const { return data_ ? std::optional<SpanId>(data_->id()) : std::nullopt; }
  // Null for a disabled span.
  const SpanData* data() const { return data_; }

  // Makes this span the calling thread's current span until the guard ends.
  [[nodiscard]] Entered enter() const;

  // Adds a field, or replaces the value of a field of the same name.
  void record(std::string_view name, Value value) const;

  // The calling thread's current span: the innermost entered enabled span.
  static Span current();

 private:
  friend struct SpanAccess;
  explicit Span(const SpanData* adopted) : data_(adopted) {}
  const SpanData* data_ = nullptr;
};

// Keeps a span entered on the thread that entered it; leaving happens when
// the guard is destroyed, which must be on the same thread. Guards may end in
// any order: leaving removes the innermost entry of that span from the
// thread's stack.
class [[nodiscard]] Entered {
 public:
  Entered(Entered&& other) noexcept : span_(other.span_) { other.span_ = nullptr; }
  Entered(const Entered&) = delete;
  Entered& operator=(const Entered&) = delete;
  Entered& operator=(Entered&&) = delete;
  ~Entered();

 private:
  friend class Span;
  explicit Entered(const SpanData* span);
  const SpanData* span_;
};

namespace detail {
// The current span's data on this thread, or null; valid while the span is
// entered.
const SpanData* current_span_data();

// Creation behind TZ_SPAN / TZ_SPAN_IN; null handles when disabled.
Span new_span(const Callsite& callsite, std::initializer_list<Field> fields);
Span new_span_in(const Callsite& callsite, const Span& parent, std::initializer_list<Field> fields);
}  // namespace detail

}  // namespace tamzel::log
