#include "core/log/span.hpp"

#include <algorithm>

#include "core/log/subscriber.hpp"

namespace tamzel::log {

namespace {

std::atomic<SpanId> g_next_span_id{1};

// The spans entered on this thread, innermost last; each entry holds a
// reference to its span.
thread_local std::vector<const SpanData*> t_entered;

}  // namespace

struct SpanAccess {
  static Span adopt(const SpanData* data) { return Span(data); }
  static const SpanData* create(const Metadata& meta, const SpanData* parent, LevelFilter scope,
                                std::vector<Field> fields, const Subscriber& subscriber) {
    return new SpanData(g_next_span_id.fetch_add(1, std::memory_order_relaxed),
                        const_cast<SpanData*>(parent), meta, UtcInstant::now(), scope, std::move(fields),
                        subscriber);
  }
};

SpanData::SpanData(SpanId id, SpanData* parent, const Metadata& meta, UtcInstant start, LevelFilter scope,
                   std::vector<Field> fields, const Subscriber& subscriber)
    : id_(id),
      parent_(parent),
      meta_(&meta),
      start_(start),
      scope_(scope),
      subscriber_(subscriber),
      fields_(std::move(fields)) {
  if (parent_) parent_->add_ref();
}

SpanData::~SpanData() = default;

void SpanData::release(const SpanData* span) {
  // A loop rather than recursion: closing a span may close its parent, and
  // its parent's parent, however deep the chain is.
  while (span && span->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const SpanData* parent = span->parent_;
    span->subscriber_.close(*span, UtcInstant::now());
    delete span;
    span = parent;
  }
}

std::vector<Field> SpanData::fields() const {
  std::lock_guard lock(mu_);
  return fields_;
}

Entered Span::enter() const { return Entered(data_); }

void Span::record(std::string_view name, Value value) const {
  if (!data_) return;
  try {
    Field field{std::string(name), std::move(value)};
    {
      std::lock_guard lock(data_->mu_);
      auto& fields = const_cast<SpanData*>(data_)->fields_;
      auto same = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == name; });
      if (same != fields.end()) {
        same->value = field.value;
      } else {
        fields.push_back(field);
      }
    }
    data_->subscriber_.record(*data_, field);
  } catch (...) {
    // Out of memory while logging: the field is lost, the caller goes on.
  }
}

Span Span::current() {
  const SpanData* top = detail::current_span_data();
  if (top) top->add_ref();
  return Span(top);
}

Entered::Entered(const SpanData* span) : span_(span) {
  if (!span_) return;
  try {
    t_entered.push_back(span_);
  } catch (...) {
    span_ = nullptr;  // could not enter; the guard does nothing
    return;
  }
  // The stack entry owns a reference: even a guard that ends on another
  // thread (a misuse) leaves this thread's stack pointing at a live span.
  span_->add_ref();
  span_->subscriber_.enter(*span_);
}

Entered::~Entered() {
  if (!span_) return;
  auto it = std::find(t_entered.rbegin(), t_entered.rend(), span_);
  if (it == t_entered.rend()) return;
  t_entered.erase(std::next(it).base());
  span_->subscriber_.exit(*span_);
  SpanData::release(span_);
}

namespace detail {

const SpanData* current_span_data() { return t_entered.empty() ? nullptr : t_entered.back(); }

namespace {

Span make_span(const Callsite& callsite, const SpanData* parent, std::initializer_list<Field> fields) {
  const Subscriber* s = installed_subscriber();
  if (!s || callsite.interest() == Interest::Never) return {};
  const Filter::SpanDecision decision =
      s->filter().span_decision(callsite.metadata(), std::span<const Field>(fields.begin(), fields.size()),
                                parent ? parent->scope() : LevelFilter::off());
  if (!decision.enabled) return {};
  const SpanData* data = SpanAccess::create(callsite.metadata(), parent, decision.scope,
                                            std::vector<Field>(fields), *s);
  s->new_span(*data);
  return SpanAccess::adopt(data);
}

}  // namespace

Span new_span(const Callsite& callsite, std::initializer_list<Field> fields) {
  return make_span(callsite, current_span_data(), fields);
}

Span new_span_in(const Callsite& callsite, const Span& parent, std::initializer_list<Field> fields) {
  return make_span(callsite, parent.data(), fields);
}

}  // namespace detail

}  // namespace tamzel::log
