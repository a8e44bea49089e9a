#pragma once
// Queues ended spans and exports them in batches from a thread of its own,
// named "OpenTelemetry.Traces.BatchProcessor" (cut to the 15 bytes Linux
// keeps). A batch goes out when a full batch is queued or the schedule delay
// has passed since the last export; at most max_concurrent_exports batches
// are in flight. A span that finds the queue full, or arrives after
// shutdown, is dropped: span export never slows or blocks the code being
// traced. Spans dropped for a full queue are counted and reported, at most
// once per report interval while it goes on and once more at shutdown for
// what was not reported yet.
//
// The thread, the queue and the exports in flight belong to the process
// that started the processor: in a child made by fork() the processor takes
// nothing and its shutdown returns at once, leaving the parent's exports to
// the parent.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/base/result.hpp"
#include "runtime/telemetry/batch_settings.hpp"
#include "runtime/telemetry/span_exporter.hpp"

namespace tamzel::runtime::trace_context {

struct DropReporting {
  Duration interval = Duration::from_secs(60);
  // Called with the spans dropped for a full queue since the last report and
  // the total since the start, on the processor's thread or the thread that
  // shuts it down. Empty: one WARN event of target
  // "tamzel_runtime::telemetry" per report.
  std::function<void(std::uint64_t dropped, std::uint64_t total)> report;
};

class BatchSpanProcessor {
 public:
  // Fails with a text when the thread cannot be started.
  static Result<std::unique_ptr<BatchSpanProcessor>, std::string> start(std::shared_ptr<SpanExporter> exporter,
                                                                       BatchSettings settings,
                                                                       DropReporting reporting = {});
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;
  // Shuts down as shutdown() does, waiting at most 5 s.
  ~BatchSpanProcessor();

  void on_end(FinishedSpan span);

  // Stops taking spans, exports everything still queued, waits for the
  // exports in flight and stops the thread, waiting at most `max_wait` for
  // all that; past it the thread finishes on its own. Then reports the
  // drops not reported yet. Later calls return at once.
  void shutdown(Duration max_wait) noexcept;

  // Spans refused because the queue was full or the processor shut down.
  std::uint64_t dropped() const;

 private:
  struct State;
  BatchSpanProcessor(std::shared_ptr<State> state, std::thread thread);
  static void run(const std::shared_ptr<State>& state);
  // True in a child made by fork() after start().
  bool forked() const;

  std::shared_ptr<State> state_;
  std::thread thread_;
  const std::uint64_t fork_generation_;
};

}  // namespace tamzel::runtime::trace_context
