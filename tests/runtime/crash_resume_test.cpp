// A run stopped at any store call, resumed from the stored state alone by a
// fresh engine, ends as the uninterrupted run does. Every store call of the
// uninterrupted run is a boundary (the guards before a body, the saves after
// it, a branch's record after its last task, a loop's progress, a consumed
// event's save, finalization); the store refuses the k-th call for every k
// in turn, the run stops there, and a new engine (its own executor and
// clock, the same stored state) resumes the instance until it ends.
//
// What must hold: the same final output; no body whose result was stored
// before the stop runs again; every other body runs exactly as often as in
// the uninterrupted run. The only body allowed one extra run is the one
// whose result the refused call was to store.
#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/runtime/durable_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

using Counts = std::map<std::string, int>;

Counts count_calls(const ScriptedBodies& script) {
  Counts counts;
  for (const auto& call : script.calls) ++counts[call.task_id];
  return counts;
}

// Bodies that depend on their input only. A loop body counts up from its
// input and is done at 3; a key function picks "k".
void script_bodies(AsyncScript& script) {
  script.bodies["count"] = [](std::string_view input) {
    int n = 0;
    std::from_chars(input.data(), input.data() + input.size(), n);
    return n < 3 ? again(std::to_string(n + 1)) : done("counted " + std::string(input));
  };
  script.bodies["br::key_fn"] = [](std::string_view) { return ok("\"k\""); };
}

struct Scenario {
  const char* name;
  std::function<OwnedNode()> tree;
  // Sent before the run starts: what the signal waits take.
  std::vector<std::pair<std::string, std::string>> events;
};

std::vector<Scenario> scenarios() {
  std::vector<Scenario> out;
  out.push_back({"fork with multi-task branches and a join", [] {
                   std::vector<OwnedNode> branches;
                   branches.push_back(tasks({"b1", "b2", "b3"}));
                   branches.push_back(tasks({"c1", "c2"}));
                   branches.push_back(task("d1"));
                   return task("a", fork(std::move(branches), task("J", task("end"))));
                 },
                 {}});
  // A branch's results wait to be stored with a later write: the child's
  // last task with the child's record, a chain's with the branch node's, and
  // each branch's last with the branch's own record; a delay parks the fork
  // (due at once) with the value before it.
  out.push_back({"fork whose branches nest a child workflow, a keyed branch node, a fork and a delay", [] {
                   std::vector<std::pair<std::string, OwnedNode>> chains;
                   chains.emplace_back("k", tasks({"x1", "x2"}));
                   std::vector<OwnedNode> nested;
                   nested.push_back(task("n1"));
                   nested.push_back(tasks({"n2", "n3"}));
                   std::vector<OwnedNode> branches;
                   branches.push_back(child("C", tasks({"c1", "c2"}), task("c3")));
                   branches.push_back(branch("br", std::move(chains), nullptr, task("after")));
                   branches.push_back(fork(std::move(nested), task("nj")));
                   branches.push_back(task("d0", delay("d", Duration::from_secs(0), task("d1"))));
                   return task("a", fork(std::move(branches), task("J")));
                 },
                 {}});
  out.push_back({"keyed branch whose chain has several tasks", [] {
                   std::vector<std::pair<std::string, OwnedNode>> chains;
                   chains.emplace_back("k", tasks({"x1", "x2", "x3"}));
                   chains.emplace_back("other", task("never"));
                   return task("a", branch("br", std::move(chains), nullptr, task("end")));
                 },
                 {}});
  out.push_back({"loop whose body uses its input",
                 [] { return task("a", loop("L", task("count"), 5, OnMaxPolicy::Fail, task("end"))); },
                 {}});
  out.push_back({"loop inside a fork branch", [] {
                   std::vector<OwnedNode> branches;
                   branches.push_back(task("p", loop("L", task("count"), 5, OnMaxPolicy::Fail, task("q"))));
                   branches.push_back(task("r"));
                   return fork(std::move(branches), task("J"));
                 },
                 {}});
  out.push_back({"child workflow", [] { return task("a", child("C", tasks({"c1", "c2"}), task("end"))); }, {}});
  out.push_back({"signal waits taking buffered events in order",
                 [] { return task("a", signal_wait("w1", "go", task("b", signal_wait("w2", "go", task("c"))))); },
                 {{"go", "\"first\""}, {"go", "\"second\""}}});
  return out;
}

struct Outcome {
  std::string output;
  Counts calls;
  std::size_t store_calls = 0;
};

// The uninterrupted run.
Outcome reference(const Scenario& s) {
  Durable d;
  script_bodies(d.script);
  for (const auto& [name, payload] : s.events) d.store.send(d.id, name, payload);
  auto root = s.tree();
  StatusReport report = d.run(*root, "0");
  // A parked fork is due at once.
  for (int attempt = 0; attempt < 3 && !report.status.is<WorkflowStatus::Completed>(); ++attempt) {
    report = d.resume(*root);
  }
  EXPECT_EQ(report.status, WorkflowStatus(WorkflowStatus::Completed{})) << s.name;
  return {output_text(report), count_calls(d.script), d.store.calls.size()};
}

// The task ids whose results the store holds for the instance.
std::set<std::string> stored_results(const RecordingStore& store, std::string_view id, const Counts& tasks) {
  std::set<std::string> out;
  for (const auto& [task, n] : tasks) {
    auto r = store.inner.load_task_result_now(id, tid(task));
    if (r && r->has_value()) out.insert(task);
  }
  return out;
}

TEST(CrashResume, EveryStoreCallIsABoundaryARunResumesFrom) {
  for (const Scenario& s : scenarios()) {
    const Outcome want = reference(s);
    for (std::size_t k = 1; k <= want.store_calls; ++k) {
      const std::string at = std::string(s.name) + ", store call " + std::to_string(k);
      auto root = s.tree();

      Durable first;
      script_bodies(first.script);
      for (const auto& [name, payload] : s.events) first.store.send(first.id, name, payload);
      first.store.fail_call(k);
      std::string refused;
      first.store.before = [&](std::string_view op) {
        if (first.store.calls.size() == k) refused = op;
      };
      // The first engine runs until the refused call stops it.
      const StatusReport stopped = [&] {
        auto prepared = block_on(lifecycle::prepare_run(first.store, first.id, kDefinition, root->first_task_hint(),
                                                        ConflictPolicy::Fail, bytes("0"), first.clock, &first.fence));
        if (!prepared) return StatusReport{WorkflowStatus::InProgress{}, std::nullopt};
        WorkflowSnapshot snapshot = std::move(prepared).value();
        auto walked = first.walk(*root, snapshot, bytes("0"));
        auto finalized = block_on(
            lifecycle::finalize_execution(first.store, snapshot, std::move(walked), first.clock, &first.fence));
        if (!finalized) return StatusReport{WorkflowStatus::InProgress{}, std::nullopt};
        return std::move(finalized).value();
      }();
      ASSERT_FALSE(stopped.status.is<WorkflowStatus::Failed>())
          << at << " (" << refused << "): a refused store call failed the instance: " << stopped.status.debug_text();
      const Counts before = count_calls(first.script);
      const std::set<std::string> kept = stored_results(first.store, first.id, want.calls);

      // A fresh engine over the same stored state.
      Durable second;
      script_bodies(second.script);
      second.store.inner = first.store.inner;
      StatusReport report = stopped;
      if (!first.store.find(first.id)) report = second.run(*root, "0");  // nothing was created: start over
      for (int attempt = 0; attempt < 3 && !report.status.is<WorkflowStatus::Completed>(); ++attempt) {
        report = second.resume(*root);
      }
      ASSERT_EQ(report.status, WorkflowStatus(WorkflowStatus::Completed{})) << at << " (" << refused << ")";
      EXPECT_EQ(output_text(report), want.output) << at << " (" << refused << ")";

      const Counts after = count_calls(second.script);
      int extra = 0;
      for (const auto& [task, n] : want.calls) {
        const int total = (before.count(task) ? before.at(task) : 0) + (after.count(task) ? after.at(task) : 0);
        EXPECT_GE(total, n) << at << ": " << task << " ran too few times";
        // A key function's answer is not stored (its node records the
        // envelope once the chosen chain is done): a stop inside the chain
        // asks it again, with the same input and so for the same key.
        if (task.ends_with("::key_fn")) {
          EXPECT_LE(total - n, 1) << at << ": " << task;
          continue;
        }
        extra += total - n;
        // A loop body's results are forgotten after every iteration: only
        // tasks that run once are held to never running again.
        if (n == 1 && kept.count(task)) {
          EXPECT_EQ(after.count(task), 0u) << at << ": " << task << " ran again";
        }
      }
      EXPECT_LE(extra, 1) << at << " (" << refused << "): more than the interrupted body ran again";
    }
  }
}

// Runs the instance (starts it when `fresh`, else resumes it) until it ends
// or the store refuses its `stop_at`-th call (0: never); none when stopped.
std::optional<WorkflowStatus> run_until_stop(Durable& d, const WorkflowContinuation& root, bool fresh,
                                             std::size_t stop_at) {
  d.store.fail_call(stop_at ? d.store.calls.size() + stop_at : 0);
  std::optional<WorkflowSnapshot> snapshot;
  SharedBytes input = bytes("0");
  if (fresh) {
    auto prepared = block_on(lifecycle::prepare_run(d.store, d.id, kDefinition, root.first_task_hint(),
                                                    ConflictPolicy::Fail, input, d.clock, &d.fence));
    if (!prepared) return std::nullopt;
    snapshot.emplace(std::move(prepared).value());
  } else {
    auto outcome = d.prepare_resume();
    if (!outcome) return std::nullopt;
    auto* ready = std::get_if<lifecycle::ResumeOutcome::Ready>(&outcome->value);
    if (!ready) return WorkflowStatus(WorkflowStatus::InProgress{});
    snapshot.emplace(std::move(ready->snapshot));
    input = std::move(ready->input);
  }
  auto walked = d.walk(root, *snapshot, input);
  auto finalized = block_on(lifecycle::finalize_execution(d.store, *snapshot, std::move(walked), d.clock, &d.fence));
  if (!finalized) return std::nullopt;
  return finalized->status;
}

// A failing task's retries stay counted whatever stops the run, in a fork
// branch or a keyed branch's chain as on the main path: its body runs at
// most max_retries + 1 times in all, plus once for each stop (the attempt
// whose failure the stop kept from being saved). The run is stopped at
// every store call in turn, then its resume at every store call of its own.
TEST(CrashResume, AFailingTasksRetriesStayCountedAcrossStopsWhereverItSits) {
  constexpr std::uint32_t kMaxRetries = 3;
  auto failing = [] { return task("t", task("after"), retries(kMaxRetries, Duration::from_millis(10))); };
  struct Place {
    const char* name;
    std::function<OwnedNode()> tree;
  };
  const Place places[] = {
      {"main path", [&] { return task("a", failing()); }},
      {"fork branch", [&] {
         std::vector<OwnedNode> branches;
         branches.push_back(task("p"));
         branches.push_back(task("q", failing()));
         return task("a", fork(std::move(branches), task("J")));
       }},
      {"keyed branch chain", [&] {
         std::vector<std::pair<std::string, OwnedNode>> chains;
         chains.emplace_back("k", task("x", failing()));
         return task("a", branch("br", std::move(chains), nullptr, task("end")));
       }},
      {"fork nested in a fork branch", [&] {
         std::vector<OwnedNode> inner;
         inner.push_back(failing());
         std::vector<OwnedNode> branches;
         branches.push_back(fork(std::move(inner), task("nj")));
         return task("a", fork(std::move(branches), task("J")));
       }},
  };
  const WorkflowStatus failed = WorkflowStatus::Failed{"boom"};
  for (const Place& place : places) {
    auto root = place.tree();
    auto script = [](Durable& d) {
      script_bodies(d.script);
      d.script.bodies["t"] = [](std::string_view) { return fail("boom"); };
    };
    Durable whole;
    script(whole);
    ASSERT_EQ(run_until_stop(whole, *root, true, 0), failed) << place.name;
    ASSERT_EQ(whole.script.inputs_of("t").size(), kMaxRetries + 1) << place.name;
    const std::size_t calls = whole.store.calls.size();

    for (std::size_t first = 1; first <= calls; ++first) {
      for (std::size_t second = 0; second <= calls; ++second) {
        const std::string at = std::string(place.name) + ", stopped at store call " + std::to_string(first) +
                               " then " + std::to_string(second);
        // The stored state outlives each process; bodies and clock are the
        // process's own.
        persistence::InMemoryBackend kept;
        UtcInstant now = kT0;
        std::size_t runs = 0;
        std::size_t stops = 0;
        std::optional<WorkflowStatus> status;
        for (const std::size_t stop_at : {first, second, std::size_t{0}}) {
          Durable process;
          script(process);
          process.store.inner = kept;
          process.clock.current = now;
          // A creation the stop undid leaves nothing to resume.
          status = run_until_stop(process, *root, !process.store.find(process.id), stop_at);
          runs += process.script.inputs_of("t").size();
          now = process.clock.current;
          if (!status) ++stops;
          if (status == failed) break;
        }
        ASSERT_EQ(status, failed) << at;
        EXPECT_LE(runs, kMaxRetries + 1 + stops) << at;
      }
    }
  }
}

}  // namespace
}  // namespace tamzel::runtime::testing
