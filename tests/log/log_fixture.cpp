/*
 * Builds the single subscriber the log tests share: two console layers, one writing without colour
 * and one with, whose writers append each line to a static capture, and a RecordingLayer that
 * keeps copies of every span callback and event. Both console layers read the time from the same
 * capture, so tests can fix or change the clock. TestLog reads and resets the capture and the
 * recorder; test_log installs everything on first call and aborts the process if the filter text
 * fails to parse or the install fails.
 */
#include "tests/log/log_fixture.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace tamzel::log::testing {

namespace {

// Renders a field the way the recorder stores it, as "name=value" with the value's text form.
std::string field_text(const Field& f) { return f.name + "=" + f.value.text(); }

struct Captured {
  // Guards the vectors and the clock for readers and for set_clock; the writer lambdas append
  // without it.
  mutable std::mutex mu;
  std::vector<std::string> plain;  // one entry per writer call
  std::vector<std::string> ansi;
  // Default instant of the test clock; clear must reset to this same value.
  UtcInstant now = UtcInstant::from_unix(1797083074, 123456789);
};

Captured& captured() {
  // Heap-allocated and never deleted, so the capture stays usable during static destruction.
  static Captured* c = new Captured();
  return *c;
}

}  // namespace

void RecordingLayer::on_new_span(const SpanData& span) {
  // Starts a record with no fields, no enters or exits, open and with close order 0.
  RecordedSpan r{span.id(), span.parent_id(), std::string(span.name()), {}, 0, 0, false, 0};
  for (const Field& f : span.fields()) r.fields.push_back(field_text(f));
  std::lock_guard lock(mu_);
  spans_[span.id()] = std::move(r);
}

void RecordingLayer::on_record(const SpanData& span, const Field& field) {
  std::lock_guard lock(mu_);
  // operator[] creates a default entry for an id not seen since the last clear, so a callback for
  // an unknown span still counts.
  spans_[span.id()].fields.push_back(field_text(field));
}

void RecordingLayer::on_enter(const SpanData& span) {
  std::lock_guard lock(mu_);
  ++spans_[span.id()].enters;
}

void RecordingLayer::on_exit(const SpanData& span) {
  std::lock_guard lock(mu_);
  ++spans_[span.id()].exits;
}

void RecordingLayer::on_close(const SpanData& span, UtcInstant) {
  std::lock_guard lock(mu_);
  RecordedSpan& r = spans_[span.id()];
  r.closed = true;
  // Close order counts from 1 since the last clear, so the innermost of nested spans gets the
  // smaller number.
  r.close_order = ++closes_;
}

void RecordingLayer::on_event(const Event& event) {
  RecordedEvent r{event.metadata.level, std::string(event.metadata.target), std::string(event.message), {}, {}, {}};
  for (const Field& f : event.fields) r.fields.push_back(field_text(f));
  // Walks from the event's span to the root and inserts each at the front, so both lists end up
  // outermost first.
  for (const SpanData* s = event.span; s; s = s->parent()) {
    r.spans.insert(r.spans.begin(), s->id());
    r.span_names.insert(r.span_names.begin(), std::string(s->name()));
  }
  // The record is built before locking, so the lock covers only the append.
  std::lock_guard lock(mu_);
  events_.push_back(std::move(r));
}

void RecordingLayer::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  spans_.clear();
  closes_ = 0;
}

// Returns a copy, so tests can inspect while other threads keep logging.
std::vector<RecordedEvent> RecordingLayer::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordedEvent> RecordingLayer::events(std::string_view message) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedEvent> out;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
               [&](const RecordedEvent& e) { return e.message == message; });
  return out;
}

std::optional<RecordedSpan> RecordingLayer::span(SpanId id) const {
  std::lock_guard lock(mu_);
  auto it = spans_.find(id);
  if (it == spans_.end()) return std::nullopt;
  return it->second;
}

std::vector<RecordedSpan> RecordingLayer::spans() const {
  std::lock_guard lock(mu_);
  std::vector<RecordedSpan> out;
  // In SpanId order, as the map keeps them.
  for (const auto& [id, span] : spans_) out.push_back(span);
  return out;
}

std::vector<std::string> TestLog::plain_lines() const {
  std::lock_guard lock(captured().mu);
  return captured().plain;
}

std::vector<std::string> TestLog::ansi_lines() const {
  std::lock_guard lock(captured().mu);
  return captured().ansi;
}

std::string TestLog::plain_text() const {
  std::string out;
  for (const std::string& l : plain_lines()) out += l;
  return out;
}

void TestLog::set_clock(UtcInstant now) {
  std::lock_guard lock(captured().mu);
  captured().now = now;
}

void TestLog::clear() {
  recorder->clear();
  std::lock_guard lock(captured().mu);
  captured().plain.clear();
  captured().ansi.clear();
  captured().now = UtcInstant::from_unix(1797083074, 123456789);
}

TestLog& test_log() {
  // The language runs this initializer once even if several threads call test_log first.
  static TestLog* log = [] {
    auto filter = Filter::parse(kTestFilter);
    if (!filter) {
      std::cerr << "test filter does not parse: " << filter.error() << "\n";
      std::abort();
    }
    // Reads the clock under the capture's lock, since set_clock may change it from a test.
    auto clock = [] {
      std::lock_guard lock(captured().mu);
      return captured().now;
    };
    // The writers deliberately take no lock of their own: the console layer
    // serialises its writes, and the concurrency test relies on that.
    auto recorder = std::make_unique<RecordingLayer>();
    // Keeps a raw pointer to the recorder before its ownership moves into the subscriber, which
    // then owns it for the rest of the process.
    auto* t = new TestLog{recorder.get()};
    std::vector<std::unique_ptr<Layer>> layers;
    // The first argument selects colour: the plain capture is fed by the layer given false, the
    // coloured one by the layer given true.
    layers.push_back(std::make_unique<ConsoleLayer>(
        false, [](std::string_view line) { captured().plain.emplace_back(line); }, clock));
    layers.push_back(std::make_unique<ConsoleLayer>(
        true, [](std::string_view line) { captured().ansi.emplace_back(line); }, clock));
    layers.push_back(std::move(recorder));
    // Installing fails when a global subscriber is already set; since this runs once per process,
    // any failure here aborts.
    auto installed = install_global(std::make_unique<Subscriber>(std::move(filter).value(), std::move(layers)));
    if (!installed) {
      std::cerr << installed.error() << "\n";
      std::abort();
    }
    return t;
  }();
  return *log;
}

}  // namespace tamzel::log::testing
