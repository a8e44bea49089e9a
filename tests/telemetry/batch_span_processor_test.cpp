// The batch processor against an exporter whose exports the test completes
// by hand, so what is in flight at any moment is under the test's control.
#include <pthread.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>

#include "runtime/telemetry/batch_span_processor.hpp"

namespace tamzel::runtime::trace_context {
namespace {

// Long enough that no scheduled export happens during a test: batches go
// out because they are full, or at shutdown.
constexpr Duration kNever = Duration::from_secs(3600);
// Generous bound on waiting for the processor's thread; never reached when
// things work.
constexpr auto kPatience = std::chrono::seconds(30);

class ManualExporter : public SpanExporter {
 public:
  void export_batch(SpanBatch batch, Duration, std::function<void()> done) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(mu_);
    thread_name_ = name;
    std::vector<std::string> names;
    for (const FinishedSpan* s : batch) names.push_back(s->name);
    batches_.push_back(names);
    if (auto_complete_) {
      lock.unlock();
      done();
      return;
    }
    pending_.push_back(std::move(done));
    max_in_flight_ = std::max(max_in_flight_, pending_.size());
    changed_.notify_all();
  }

  // Waits until `n` batches have arrived; their span names.
  std::vector<std::vector<std::string>> wait_for_batches(std::size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return batches_.size() >= n; }))
        << "only " << batches_.size() << " batches";
    return batches_;
  }

  std::vector<std::vector<std::string>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

  // Completes the oldest export in flight.
  void complete_one() {
    std::function<void()> done;
    {
      std::lock_guard lock(mu_);
      ASSERT_FALSE(pending_.empty());
      done = std::move(pending_.front());
      pending_.erase(pending_.begin());
    }
    done();
  }

  // From now on exports complete at once, and those in flight complete now.
  void complete_all_from_now_on() {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lock(mu_);
      auto_complete_ = true;
      pending.swap(pending_);
    }
    for (auto& done : pending) done();
  }

  std::size_t max_in_flight() {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }
  std::string thread_name() {
    std::lock_guard lock(mu_);
    return thread_name_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> batches_;
  std::vector<std::function<void()>> pending_;
  std::size_t max_in_flight_ = 0;
  bool auto_complete_ = false;
  std::string thread_name_;
};

FinishedSpan span_named(std::string name) {
  FinishedSpan s;
  s.name = std::move(name);
  return s;
}

void end_spans(BatchSpanProcessor& processor, std::string_view prefix, int from, int to) {
  for (int i = from; i < to; ++i) processor.on_end(span_named(std::string(prefix) + std::to_string(i)));
}

using Batches = std::vector<std::vector<std::string>>;

std::unique_ptr<BatchSpanProcessor> start(std::shared_ptr<ManualExporter> exporter, BatchSettings settings,
                                          DropReporting reporting = {}) {
  auto processor = BatchSpanProcessor::start(std::move(exporter), settings, std::move(reporting));
  EXPECT_TRUE(processor) << processor.error();
  return std::move(processor).value();
}

TEST(BatchSpanProcessor, FullBatchesLeaveInOrderOnTheNamedThreadAndShutdownSendsTheRest) {
  auto exporter = std::make_shared<ManualExporter>();
  auto processor = start(exporter, {.max_queue_size = 100, .schedule_delay = kNever, .max_export_batch_size = 3});
  end_spans(*processor, "s", 0, 7);
  EXPECT_EQ(exporter->wait_for_batches(1)[0], (std::vector<std::string>{"s0", "s1", "s2"}));
  // Linux keeps the first 15 bytes of "OpenTelemetry.Traces.BatchProcessor".
  EXPECT_EQ(exporter->thread_name(), "OpenTelemetry.T");
  exporter->complete_one();
  EXPECT_EQ(exporter->wait_for_batches(2)[1], (std::vector<std::string>{"s3", "s4", "s5"}));

  exporter->complete_all_from_now_on();
  processor->shutdown(Duration::from_secs(30));
  EXPECT_EQ(exporter->batches(), (Batches{{"s0", "s1", "s2"}, {"s3", "s4", "s5"}, {"s6"}}));

  // After shutdown nothing is taken any more.
  end_spans(*processor, "late", 0, 2);
  EXPECT_EQ(processor->dropped(), 2u);
  EXPECT_EQ(exporter->batches().size(), 3u);
}

TEST(BatchSpanProcessor, AFullQueueDropsNewSpansWithoutBlocking) {
  auto exporter = std::make_shared<ManualExporter>();
  auto processor = start(exporter, {.max_queue_size = 4, .schedule_delay = kNever, .max_export_batch_size = 4});
  end_spans(*processor, "a", 0, 4);
  exporter->wait_for_batches(1);
  // The one export allowed is in flight, so these wait in the queue: four
  // fit, two are dropped.
  end_spans(*processor, "b", 0, 6);
  EXPECT_EQ(processor->dropped(), 2u);

  exporter->complete_all_from_now_on();
  processor->shutdown(Duration::from_secs(30));
  EXPECT_EQ(exporter->batches(), (Batches{{"a0", "a1", "a2", "a3"}, {"b0", "b1", "b2", "b3"}}));
}

using Reports = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// What a processor reported about spans dropped for a full queue: (dropped
// since the last report, total) pairs.
class DropReports {
 public:
  DropReporting every(Duration interval) {
    return {interval, [this](std::uint64_t dropped, std::uint64_t total) {
              std::lock_guard lock(mu_);
              reports_.emplace_back(dropped, total);
              changed_.notify_all();
            }};
  }
  // Waits until the reports add up to `total`.
  Reports wait_for_total(std::uint64_t total) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(changed_.wait_for(lock, kPatience, [&] { return !reports_.empty() && reports_.back().second >= total; }));
    return reports_;
  }
  Reports reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  Reports reports_;
};

// With a queue and batches of two and one export at a time: a pair goes
// out, and of five spans ended while it is in flight two wait and three are
// dropped.
void overfill(ManualExporter& exporter, BatchSpanProcessor& processor, std::string_view prefix,
              std::size_t batches_before) {
  end_spans(processor, prefix, 0, 2);
  exporter.wait_for_batches(batches_before + 1);
  end_spans(processor, prefix, 2, 7);
}

TEST(BatchSpanProcessor, DropsForAFullQueueAreReportedAtMostOncePerIntervalAndOnceMoreAtShutdown) {
  const BatchSettings settings{.max_queue_size = 2, .schedule_delay = kNever, .max_export_batch_size = 2};
  {
    // Two waves within one interval: nothing until shutdown, which reports
    // them together. Spans refused after shutdown are not reported.
    auto exporter = std::make_shared<ManualExporter>();
    DropReports reports;
    auto processor = start(exporter, settings, reports.every(Duration::from_secs(3600)));
    overfill(*exporter, *processor, "a", 0);
    exporter->complete_one();
    exporter->wait_for_batches(2);  // the two that waited
    end_spans(*processor, "b", 0, 5);
    EXPECT_EQ(reports.reports(), Reports{});
    exporter->complete_all_from_now_on();
    processor->shutdown(Duration::from_secs(30));
    end_spans(*processor, "late", 0, 3);
    EXPECT_EQ(reports.reports(), (Reports{{6, 6}}));
    EXPECT_EQ(processor->dropped(), 9u);
  }
  {
    // With every interval passed, the processor's thread reports drops as
    // soon as it next wakes, and shutdown finds nothing left to report.
    auto exporter = std::make_shared<ManualExporter>();
    DropReports reports;
    auto processor = start(exporter, settings, reports.every(Duration()));
    overfill(*exporter, *processor, "a", 0);
    exporter->complete_one();
    reports.wait_for_total(3);
    exporter->wait_for_batches(2);
    end_spans(*processor, "b", 0, 5);
    exporter->complete_one();
    const Reports before_shutdown = reports.wait_for_total(6);
    exporter->complete_all_from_now_on();
    processor->shutdown(Duration::from_secs(30));
    EXPECT_EQ(reports.reports(), before_shutdown);
    std::uint64_t sum = 0;
    for (const auto& [n, total] : before_shutdown) EXPECT_EQ(total, sum += n);
  }
}

TEST(BatchSpanProcessor, AQueueSizeFarBeyondWhatIsUsedCostsOnlyWhatIsQueued) {
  auto exporter = std::make_shared<ManualExporter>();
  constexpr std::size_t kHuge = std::size_t{1} << 50;
  auto processor = start(exporter, {.max_queue_size = kHuge, .schedule_delay = kNever, .max_export_batch_size = kHuge});
  end_spans(*processor, "h", 0, 200);
  exporter->complete_all_from_now_on();
  processor->shutdown(Duration::from_secs(30));
  ASSERT_EQ(exporter->batches().size(), 1u);
  EXPECT_EQ(exporter->batches()[0].size(), 200u);
  EXPECT_EQ(exporter->batches()[0][199], "h199");
}

TEST(BatchSpanProcessor, ConcurrentExportsAreCapped) {
  auto exporter = std::make_shared<ManualExporter>();
  auto processor = start(exporter, {.max_queue_size = 10,
                                    .schedule_delay = kNever,
                                    .max_export_batch_size = 1,
                                    .max_concurrent_exports = 2});
  end_spans(*processor, "c", 0, 3);
  exporter->wait_for_batches(2);
  EXPECT_EQ(exporter->batches().size(), 2u);
  exporter->complete_one();
  EXPECT_EQ(exporter->wait_for_batches(3)[2], std::vector<std::string>{"c2"});
  EXPECT_EQ(exporter->max_in_flight(), 2u);
  exporter->complete_all_from_now_on();
}

TEST(BatchSpanProcessor, ShutdownStopsWaitingForAnExportThatNeverEnds) {
  auto exporter = std::make_shared<ManualExporter>();
  auto processor = start(exporter, {.max_queue_size = 10, .schedule_delay = kNever, .max_export_batch_size = 1});
  end_spans(*processor, "stuck", 0, 1);
  exporter->wait_for_batches(1);
  // Shut down from a thread of its own, so that a shutdown that waited for
  // the export fails the test rather than hanging it.
  auto shut = std::async(std::launch::async, [&] { processor->shutdown(Duration::from_millis(1)); });
  const bool returned = shut.wait_for(kPatience) == std::future_status::ready;
  if (!returned) exporter->complete_all_from_now_on();  // lets a waiting shutdown end
  ASSERT_TRUE(returned) << "shutdown waited for the export";
  end_spans(*processor, "late", 0, 1);
  EXPECT_EQ(processor->dropped(), 1u);
  processor.reset();
  // The processor's state outlives it while the export is in flight (the
  // exporter is held by that state and by the test), and the export that
  // ends later still finds it; its end lets the processor's thread finish
  // and the state go.
  EXPECT_EQ(exporter.use_count(), 2);
  exporter->complete_one();
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (exporter.use_count() > 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_EQ(exporter.use_count(), 1) << "the processor's thread never finished";
  EXPECT_EQ(exporter->batches(), (Batches{{"stuck0"}}));
}

}  // namespace
}  // namespace tamzel::runtime::trace_context
