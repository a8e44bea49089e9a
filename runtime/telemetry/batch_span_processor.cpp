#include "runtime/telemetry/batch_span_processor.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "core/base/fork_generation.hpp"
#include "core/base/thread_name.hpp"
#include "core/log/log.hpp"
#include "runtime/telemetry/wait_time.hpp"

namespace tamzel::runtime::trace_context {

using Clock = std::chrono::steady_clock;

// Shared by the processor, its thread and the completion callbacks of the
// exports in flight, so that none of them outlives what it touches.
//
// The queue is a ring of slots, each owning a span record that lives as long
// as the processor. The thread that ends a span swaps it into a free slot's
// record and frees what that record held before, outside the lock. The
// processor's thread takes a batch by exchanging the queued records for
// spare ones, reads them while the batch is written out, and keeps them as
// the spares for the next batch. So the traced thread never waits for a lock
// held while spans are moved or freed, and memory never goes back to the
// allocator from another thread, where it would contend for the traced
// thread's arena.
struct BatchSpanProcessor::State {
  State(std::shared_ptr<SpanExporter> e, BatchSettings s, DropReporting r)
      : exporter(std::move(e)), settings(s), reporting(std::move(r)) {}

  const std::shared_ptr<SpanExporter> exporter;
  const BatchSettings settings;
  const DropReporting reporting;

  std::mutex mu;
  std::condition_variable wake;  // the thread: spans queued, an export done, shutdown
  std::condition_variable done;  // shutdown(): the thread has stopped
  // Queued spans are *ring[head], *ring[head + 1], ... (`count` of them,
  // indices modulo the ring's size). The ring grows as needed up to the
  // queue size; a slot's record is made at its first use.
  std::vector<std::unique_ptr<FinishedSpan>> ring;
  std::size_t head = 0;
  std::size_t count = 0;
  std::size_t in_flight = 0;
  std::uint64_t dropped = 0;
  std::uint64_t dropped_full = 0;
  std::uint64_t reported = 0;
  Clock::time_point last_report = Clock::now();
  bool shutting_down = false;
  bool stopped = false;

  // Under `mu`: whether one more span fits, growing a full ring while it is
  // smaller than the queue size (which may be set far larger than ever
  // used).
  bool make_room() {
    if (count < ring.size()) return true;
    if (ring.size() >= settings.max_queue_size) return false;
    constexpr std::size_t kFirstRingSize = 64;
    std::vector<std::unique_ptr<FinishedSpan>> grown(
        std::min(settings.max_queue_size, std::max(kFirstRingSize, ring.size() * 2)));
    for (std::size_t i = 0; i < count; ++i) grown[i] = std::move(ring[(head + i) % ring.size()]);
    ring = std::move(grown);
    head = 0;
    return true;
  }

  // Under `mu`: the full-queue drops not reported yet, now counted as
  // reported; zero when there are none.
  std::uint64_t take_unreported() {
    const std::uint64_t n = dropped_full - reported;
    reported = dropped_full;
    last_report = Clock::now();
    return n;
  }

  // Outside `mu`.
  void report(std::uint64_t n, std::uint64_t total) const {
    if (n == 0) return;
    if (reporting.report) {
      reporting.report(n, total);
      return;
    }
    TZ_EVENT(log::Level::Warn, "tamzel_runtime::telemetry", "spans dropped: the span export queue was full",
             {"dropped", n}, {"dropped_total", total}, {"max_queue_size", settings.max_queue_size});
  }
};

Result<std::unique_ptr<BatchSpanProcessor>, std::string> BatchSpanProcessor::start(
    std::shared_ptr<SpanExporter> exporter, BatchSettings settings, DropReporting reporting) {
  auto state = std::make_shared<State>(std::move(exporter), settings, std::move(reporting));
  std::thread thread;
  try {
    thread = std::thread([state] { run(state); });
  } catch (const std::system_error& e) {
    return Err(std::string("failed to start the span processor thread: ") + e.what());
  }
  return std::unique_ptr<BatchSpanProcessor>(new BatchSpanProcessor(std::move(state), std::move(thread)));
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<State> state, std::thread thread)
    : state_(std::move(state)), thread_(std::move(thread)), fork_generation_(fork_generation()) {}

BatchSpanProcessor::~BatchSpanProcessor() { shutdown(Duration::from_secs(5)); }

bool BatchSpanProcessor::forked() const { return fork_generation() != fork_generation_; }

void BatchSpanProcessor::on_end(FinishedSpan span) {
  // In a forked child the queue's lock may have been held by a thread that
  // no longer exists, and no thread would ever send what is queued.
  if (forked()) return;
  State& s = *state_;
  bool batch_ready;
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down || !s.make_room()) {
      ++s.dropped;
      if (!s.shutting_down) ++s.dropped_full;
      return;
    }
    std::unique_ptr<FinishedSpan>& slot = s.ring[(s.head + s.count) % s.ring.size()];
    if (!slot) slot = std::make_unique<FinishedSpan>();
    std::swap(*slot, span);
    ++s.count;
    batch_ready = s.count == s.settings.max_export_batch_size;
  }
  // Waking the thread is the one thing here that can cost the traced thread
  // its processor (a woken thread may preempt its waker), so it happens once
  // per full batch; smaller batches wait for the thread's next scheduled
  // export. `span` now holds what the slot held before: freed here, unlocked.
  if (batch_ready) s.wake.notify_one();
}

std::uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(state_->mu);
  return state_->dropped;
}

void BatchSpanProcessor::shutdown(Duration max_wait) noexcept {
  if (!thread_.joinable()) return;
  if (forked()) {
    // The thread is the parent's: it can be neither joined nor detached
    // here. Its handle is let go of without a word.
    (void)new std::thread(std::move(thread_));
    return;
  }
  State& s = *state_;
  bool stopped;
  std::uint64_t unreported;
  std::uint64_t total;
  {
    std::unique_lock lock(s.mu);
    s.shutting_down = true;
    s.wake.notify_all();
    stopped = s.done.wait_for(lock, wait_time(max_wait), [&] { return s.stopped; });
    unreported = s.take_unreported();
    total = s.dropped_full;
  }
  // Past the wait the thread still holds the shared state and finishes its
  // exports on its own.
  if (stopped) {
    thread_.join();
  } else {
    thread_.detach();
  }
  try {
    s.report(unreported, total);
  } catch (...) {
  }
}

void BatchSpanProcessor::run(const std::shared_ptr<State>& state) {
  set_current_thread_name("OpenTelemetry.Traces.BatchProcessor");
  State& s = *state;
  const std::size_t batch_size = s.settings.max_export_batch_size;
  const auto report_interval = wait_time(s.reporting.interval);
  // The records of the batch being written out, kept as spares afterwards.
  std::vector<std::unique_ptr<FinishedSpan>> records;
  std::vector<const FinishedSpan*> batch;
  std::unique_lock lock(s.mu);
  // Exports are scheduled every schedule delay; a full batch goes out at
  // once.
  Clock::time_point next_export = Clock::now() + wait_time(s.settings.schedule_delay);
  for (;;) {
    if (s.dropped_full != s.reported && !s.shutting_down && Clock::now() - s.last_report >= report_interval) {
      const std::uint64_t n = s.take_unreported();
      const std::uint64_t total = s.dropped_full;
      lock.unlock();
      s.report(n, total);
      lock.lock();
    }
    if (!s.shutting_down && s.count < batch_size) {
      s.wake.wait_until(lock, next_export, [&] { return s.shutting_down || s.count >= batch_size; });
    }
    if (s.count == 0) {
      if (s.shutting_down) break;
      // Nothing queued at the scheduled time: wait for the next one.
      if (Clock::now() >= next_export) next_export = Clock::now() + wait_time(s.settings.schedule_delay);
      continue;
    }

    s.wake.wait(lock, [&] { return s.in_flight < s.settings.max_concurrent_exports; });
    const std::size_t n = std::min(batch_size, s.count);
    records.resize(std::max(records.size(), n));
    batch.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (!records[i]) records[i] = std::make_unique<FinishedSpan>();
      std::swap(records[i], s.ring[(s.head + i) % s.ring.size()]);
      batch.push_back(records[i].get());
    }
    s.head = (s.head + n) % s.ring.size();
    s.count -= n;
    ++s.in_flight;
    next_export = Clock::now() + wait_time(s.settings.schedule_delay);
    lock.unlock();
    try {
      s.exporter->export_batch(batch, s.settings.export_timeout, [state] {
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
