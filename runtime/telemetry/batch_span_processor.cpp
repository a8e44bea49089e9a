#include "runtime/telemetry/batch_span_processor.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "core/base/thread_name.hpp"
#include "runtime/telemetry/wait_time.hpp"

namespace tamzel::runtime::trace_context {

using Clock = std::chrono::steady_clock;

// Shared by the processor, its thread and the completion callbacks of the
// exports in flight, so that none of them outlives what it touches.
struct BatchSpanProcessor::State {
  State(std::shared_ptr<SpanExporter> e, BatchSettings s) : exporter(std::move(e)), settings(s) {}

  const std::shared_ptr<SpanExporter> exporter;
  const BatchSettings settings;

  std::mutex mu;
  std::condition_variable wake;  // the thread: spans queued, an export done, shutdown
  std::condition_variable done;  // shutdown(): the thread has stopped
  std::deque<FinishedSpan> queue;
  std::size_t in_flight = 0;
  std::uint64_t dropped = 0;
  bool shutting_down = false;
  bool stopped = false;
};

Result<std::unique_ptr<BatchSpanProcessor>, std::string> BatchSpanProcessor::start(
    std::shared_ptr<SpanExporter> exporter, BatchSettings settings) {
  auto state = std::make_shared<State>(std::move(exporter), settings);
  std::thread thread;
  try {
    thread = std::thread([state] { run(state); });
  } catch (const std::system_error& e) {
    return Err(std::string("failed to start the span processor thread: ") + e.what());
  }
  return std::unique_ptr<BatchSpanProcessor>(new BatchSpanProcessor(std::move(state), std::move(thread)));
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<State> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)) {}

BatchSpanProcessor::~BatchSpanProcessor() { shutdown(Duration::from_secs(5)); }

void BatchSpanProcessor::on_end(FinishedSpan span) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.shutting_down || s.queue.size() >= s.settings.max_queue_size) {
    ++s.dropped;
    return;
  }
  s.queue.push_back(std::move(span));
  // The thread only cares about the first span (starts the delay) and a
  // full batch.
  if (s.queue.size() == 1 || s.queue.size() == s.settings.max_export_batch_size) s.wake.notify_one();
}

std::uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

void BatchSpanProcessor::shutdown(Duration max_wait) noexcept {
  if (!thread_.joinable()) return;
  State& s = *state_;
  bool stopped;
  {
    std::unique_lock lock(s.mu);
    s.shutting_down = true;
    s.wake.notify_all();
    stopped = s.done.wait_for(lock, wait_time(max_wait), [&] { return s.stopped; });
  }
  // Past the wait the thread still holds the shared state and finishes its
  // exports on its own.
  if (stopped) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

void BatchSpanProcessor::run(const std::shared_ptr<State>& state) {
  set_current_thread_name("OpenTelemetry.Traces.BatchProcessor");
  State& s = *state;
  const std::size_t batch_size = s.settings.max_export_batch_size;
  std::unique_lock lock(s.mu);
  Clock::time_point next_export = Clock::now();
  for (;;) {
    if (s.queue.empty() && !s.shutting_down) {
      // Idle: nothing to time until a span arrives.
      s.wake.wait(lock, [&] { return s.shutting_down || !s.queue.empty(); });
      next_export = Clock::now() + wait_time(s.settings.schedule_delay);
    }
    if (!s.shutting_down && s.queue.size() < batch_size) {
      s.wake.wait_until(lock, next_export, [&] { return s.shutting_down || s.queue.size() >= batch_size; });
    }
    if (s.queue.empty()) {
      if (s.shutting_down) break;
      continue;
    }

    s.wake.wait(lock, [&] { return s.in_flight < s.settings.max_concurrent_exports; });
    std::vector<FinishedSpan> batch;
    const std::size_t n = std::min(batch_size, s.queue.size());
    batch.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(s.queue.front()));
      s.queue.pop_front();
    }
    ++s.in_flight;
    next_export = Clock::now() + wait_time(s.settings.schedule_delay);
    lock.unlock();
    try {
      s.exporter->export_batch(std::move(batch), s.settings.export_timeout, [state] {
        std::lock_guard done_lock(state->mu);
        --state->in_flight;
        state->wake.notify_all();
      });
    } catch (...) {
      // The exporter could not even start (out of memory): the batch is lost.
      std::lock_guard done_lock(s.mu);
      --s.in_flight;
    }
    lock.lock();
  }
  s.wake.wait(lock, [&] { return s.in_flight == 0; });
  s.stopped = true;
  s.done.notify_all();
}

}  // namespace tamzel::runtime::trace_context
