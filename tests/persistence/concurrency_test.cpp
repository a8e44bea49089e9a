// Several threads on one store at once: nothing written is lost, a lease is
// granted once, and workers searching and claiming together run every task
// exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "tests/persistence/store_fixture.hpp"

namespace tamzel::testing {
namespace {

constexpr int kThreads = 8;

template <class Body>
void run_threads(Body body) {
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      body(t);
    });
  }
  for (auto& th : threads) th.join();
}

TEST(InMemoryConcurrency, ConcurrentSavesAndRecordedOutputsAreAllKept) {
  constexpr int kPerThread = 200;
  InMemoryBackend store;
  ok(store.save_snapshot_now(at_task("shared", "t")));
  run_threads([&](int t) {
    InMemoryBackend mine = store;  // copies are the same store
    for (int i = 0; i < kPerThread; ++i) {
      const std::string key = std::to_string(t) + "-" + std::to_string(i);
      ok(mine.save_snapshot_now(at_task("own-" + key, "t")));
      ok(mine.save_task_result_now("shared", tid(key), b(key)));
      ok(mine.send_event_now("shared", "sig", b(key)));
      (void)mine.load_snapshot_now("shared");
    }
  });

  const auto shared = ok(store.load_snapshot_now("shared"));
  EXPECT_EQ(shared.state.completed_tasks()->size(), std::size_t{kThreads * kPerThread});
  int events = 0;
  while (ok(store.consume_event_now("shared", "sig"))) ++events;
  EXPECT_EQ(events, kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const std::string key = std::to_string(t) + "-" + std::to_string(i);
      EXPECT_TRUE(store.load_snapshot_now("own-" + key)) << key;
      EXPECT_EQ(text(ok(store.load_task_result_now("shared", tid(key)))), key);
    }
  }
}

// Callers racing to create one instance id: one of them creates it, and
// every other one learns that the id is taken.
TEST(InMemoryConcurrency, OfCallersCreatingOneIdOneSucceeds) {
  constexpr int kIds = 300;
  InMemoryBackend store;
  std::vector<std::atomic<int>> created(kIds);
  std::vector<std::atomic<int>> winner(kIds);
  run_threads([&](int t) {
    for (int k = 0; k < kIds; ++k) {
      auto s = at_task("race-" + std::to_string(k), "t");
      s.initial_input = b(std::to_string(t));
      if (ok(store.insert_snapshot_if_absent_now(s))) {
        created[k].fetch_add(1);
        winner[k].store(t);
      }
    }
  });
  for (int k = 0; k < kIds; ++k) {
    EXPECT_EQ(created[k].load(), 1) << k;
    // The stored instance is the winner's, not overwritten by a loser.
    EXPECT_EQ(text(*ok(store.load_snapshot_now("race-" + std::to_string(k))).initial_input),
              std::to_string(winner[k].load()));
  }
}

// Deleting instances while others send them events, lease their tasks and
// create them again: the store stays consistent under every interleaving
// (what ThreadSanitizer checks), and an instance created after the last
// delete meets nothing the deleted one left.
TEST(InMemoryConcurrency, DeletesRacingSendsAndLeasesLeaveNothingBehind) {
  constexpr int kRounds = 200;
  InMemoryBackend store;
  run_threads([&](int t) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string id = "i" + std::to_string(r % 4);
      switch (t % 4) {
        case 0: (void)store.delete_snapshot_now(id); break;
        case 1: ok(store.send_event_now(id, "go", b("x"))); break;
        case 2: (void)store.claim_task_now(id, tid("t"), "w" + std::to_string(t), std::nullopt); break;
        default: (void)store.insert_snapshot_if_absent_now(at_task(id, "t")); break;
      }
    }
  });
  for (int i = 0; i < 4; ++i) {
    const std::string id = "i" + std::to_string(i);
    (void)store.delete_snapshot_now(id);
    ok(store.save_snapshot_now(at_task(id, "t")));
    EXPECT_FALSE(ok(store.consume_event_now(id, "go"))) << id;
    EXPECT_TRUE(ok(store.claim_task_now(id, tid("t"), "fresh", std::nullopt))) << id;
  }
}

TEST(InMemoryConcurrency, EachLeaseIsGrantedToOneWorker) {
  constexpr int kKeys = 300;
  InMemoryBackend store;
  std::vector<std::atomic<int>> granted(kKeys);
  run_threads([&](int t) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string worker = "w" + std::to_string(t);
      if (ok(store.claim_task_now("i" + std::to_string(k), tid("t"), worker, Duration::from_secs(60)))) {
        granted[k].fetch_add(1);
      }
    }
  });
  for (int k = 0; k < kKeys; ++k) EXPECT_EQ(granted[k].load(), 1) << k;
}

// Workers poll, claim what they were offered, check the instance still waits
// at that task, "run" it, save the outcome and release, as the real worker
// does. Several may be offered the same task; the lease decides.
TEST(InMemoryConcurrency, SearchingAndClaimingWorkersRunEveryTaskOnce) {
  constexpr int kInstances = 400;
  InMemoryBackend store;
  for (int i = 0; i < kInstances; ++i) ok(store.save_snapshot_now(at_task(std::to_string(i), "t")));
  std::vector<std::atomic<int>> runs(kInstances);
  std::atomic<int> finished{0};

  run_threads([&](int t) {
    const std::string worker = "w" + std::to_string(t);
    const std::vector<std::string> no_tags;
    // Bounded, so a fault shows as a failure rather than a hang.
    for (int poll = 0; poll < 20000 && finished.load() < kInstances; ++poll) {
      auto found = ok(store.find_available_tasks_now(worker, 1, Duration::from_secs(300), no_tags));
      if (found.empty()) continue;
      const auto& task = found.front();
      if (!ok(store.claim_task_now(*task.instance_id, task.task_id, worker, Duration::from_secs(60)))) continue;
      auto current = ok(store.load_snapshot_now(*task.instance_id));
      const auto* state = current.state.get_if<WorkflowSnapshotState::InProgress>();
      if (state && state->position == ExecutionPosition(ExecutionPosition::AtTask{task.task_id})) {
        runs[std::stoi(*task.instance_id)].fetch_add(1);
        current.mark_task_completed(task.task_id, b("done"));
        ok(store.save_snapshot_now(current));
        current.mark_completed(b("done"));
        ok(store.save_snapshot_now(current));
        finished.fetch_add(1);
      }
      ok(store.release_task_claim_now(*task.instance_id, task.task_id, worker));
    }
  });

  for (int i = 0; i < kInstances; ++i) {
    EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(text(ok(store.load_task_result_now(std::to_string(i), tid("t")))), "done");
  }
}

}  // namespace
}  // namespace tamzel::testing
