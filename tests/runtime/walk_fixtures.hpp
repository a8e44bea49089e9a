#pragma once
// Hand-made definition trees, a scripted task executor and a recording
// sleeper for the walk suites.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/model/workflow.hpp"
#include "runtime/error.hpp"
#include "runtime/execution/executors.hpp"

namespace tamzel::runtime::testing {

using W = WorkflowContinuation;
using executors::TaskOutcome;

inline SharedBytes bytes(std::string_view text) { return share(to_bytes(text)); }
inline std::string text_of(const SharedBytes& b) { return b ? std::string(as_text(*b)) : "<null>"; }

inline TaskOutcome ok(std::string_view text) { return bytes(text); }
inline TaskOutcome fail(std::string text) { return Err(text_failure(std::move(text))); }

// Node makers. Fields are set one by one: the node structs have more
// members than any one test cares about.
inline OwnedNode task(std::string id, OwnedNode next = nullptr, std::optional<RetryPolicy> policy = std::nullopt) {
  W::Task t;
  t.id = std::move(id);
  t.retry_policy = std::move(policy);
  t.next = std::move(next);
  return make_owned(std::move(t));
}

// A chain of task nodes with the given ids, ending in `tail`.
inline OwnedNode tasks(std::initializer_list<const char*> ids, OwnedNode tail = nullptr) {
  std::vector<const char*> order(ids);
  OwnedNode next = std::move(tail);
  for (auto it = order.rbegin(); it != order.rend(); ++it) next = task(*it, std::move(next));
  return next;
}

inline OwnedNode retried_task(std::string id, RetryPolicy policy, OwnedNode next = nullptr) {
  return task(std::move(id), std::move(next), policy);
}

inline OwnedNode fork(std::vector<OwnedNode> branches, OwnedNode join = nullptr) {
  W::Fork f;
  f.id = "fork";
  for (auto& b : branches) f.branches.emplace_back(std::move(b));
  f.join_task = std::move(join);
  return make_owned(std::move(f));
}

inline OwnedNode delay(std::string id, Duration d, OwnedNode next = nullptr) {
  W::Delay n;
  n.id = std::move(id);
  n.duration = d;
  n.next = std::move(next);
  return make_owned(std::move(n));
}

inline OwnedNode signal_wait(std::string id, std::string name, OwnedNode next = nullptr,
                             std::optional<Duration> timeout = std::nullopt) {
  W::AwaitSignal n;
  n.signal_id = std::move(id);
  n.signal_name = std::move(name);
  n.timeout = timeout;
  n.next = std::move(next);
  return make_owned(std::move(n));
}

inline OwnedNode branch(std::string id, std::vector<std::pair<std::string, OwnedNode>> chains,
                        OwnedNode default_chain = nullptr, OwnedNode next = nullptr) {
  W::Branch b;
  b.id = std::move(id);
  for (auto& [key, chain] : chains) b.branches.emplace(key, std::move(chain));
  b.default_chain = std::move(default_chain);
  b.next = std::move(next);
  return make_owned(std::move(b));
}

inline OwnedNode loop(std::string id, OwnedNode body, std::uint32_t max, OnMaxPolicy on_max,
                      OwnedNode next = nullptr) {
  W::Loop n;
  n.id = std::move(id);
  n.body = std::move(body);
  n.max_iterations = max;
  n.on_max = on_max;
  n.next = std::move(next);
  return make_owned(std::move(n));
}

inline OwnedNode child(std::string id, OwnedNode tree, OwnedNode next = nullptr) {
  W::ChildWorkflow n;
  n.id = std::move(id);
  n.child = SharedNode(std::move(tree));
  n.next = std::move(next);
  return make_owned(std::move(n));
}

// Scripted task bodies and the calls they received; a task without a script
// answers its input followed by ">" and its id, so a chain's output spells
// the path it took. The synchronous and asynchronous executors share it.
class ScriptedBodies {
 public:
  struct Call {
    std::string task_id;
    std::string input;
    const Bytes* buffer;  // identity of the input handed over
  };
  using Body = std::function<TaskOutcome(std::string_view input)>;

  std::map<std::string, Body, std::less<>> bodies;
  std::vector<Call> calls;

  // Answers each call with the next of `outcomes`, the last one repeatedly.
  void script(std::string task_id, std::vector<std::function<TaskOutcome()>> outcomes) {
    auto count = std::make_shared<std::size_t>(0);
    bodies[std::move(task_id)] = [outcomes = std::move(outcomes), count](std::string_view) {
      const std::size_t i = std::min(*count, outcomes.size() - 1);
      ++*count;
      return outcomes[i]();
    };
  }

  std::vector<std::string> task_ids() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.task_id);
    return out;
  }
  std::vector<std::string> inputs_of(std::string_view task_id) const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      if (c.task_id == task_id) out.push_back(c.input);
    }
    return out;
  }

 protected:
  // Records the call; the answer comes from `answer`.
  std::string record(std::string_view task_id, const SharedBytes& input) {
    std::string in = text_of(input);
    calls.push_back({std::string(task_id), in, input.get()});
    return in;
  }
  TaskOutcome answer(std::string_view task_id, const std::string& in) const {
    if (auto it = bodies.find(task_id); it != bodies.end()) return it->second(in);
    return bytes(in + ">" + std::string(task_id));
  }
};

// Runs the scripted bodies synchronously.
class FakeExecutor : public ScriptedBodies {
 public:
  executors::SyncTaskExecutor executor() {
    return [this](std::string_view task_id, SharedBytes input) -> TaskOutcome {
      const std::string in = record(task_id, input);
      return answer(task_id, in);
    };
  }
};

struct RecordingSleeper {
  std::vector<Duration> slept;
  executors::Sleeper sleeper() {
    return [this](Duration d) { slept.push_back(d); };
  }
};

}  // namespace tamzel::runtime::testing
