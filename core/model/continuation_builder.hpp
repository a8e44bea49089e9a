#pragma once
// FlowBuilder collects a workflow's steps in the order a caller adds them and
// turns them, on request, into an immutable definition tree. Steps hold
// durations as the float seconds the caller gave; they become durations only
// when the tree is built.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/model/error.hpp"
#include "core/model/task.hpp"
#include "core/model/task_settings.hpp"
#include "core/model/workflow.hpp"
#include "core/time/duration.hpp"

namespace tamzel {

// How deep child workflows may nest: a child of the root is at level 1. The
// walks that follow a child into its own tree by calling themselves (building
// the tree with its hash and indexes, the in-process run, tearing the tree
// down) take up to about 0.7 KiB of stack per level in an optimised build,
// and an instrumented build takes more; 32 levels stay far inside the
// 256 KiB a thread may be started with (everything at the limit fits the
// 32 KiB minimum a Python thread gets), and far beyond what a composition of
// workflows needs.
inline constexpr std::size_t kMaxChildNesting = 32;

// A run of sequential tasks: (task id, metadata) pairs.
using ChainStep = std::pair<std::string, TaskMetadata>;
using Chain = std::vector<ChainStep>;
using KeyedChain = std::pair<std::string, Chain>;

// One step; alternatives in node-kind order. Copies are deep.
struct BuilderTask {
  struct Task {
    std::string task_id;
    TaskMetadata metadata;
  };
  struct Fork {
    std::vector<Chain> branches;
    std::string join_id;
    TaskMetadata join_metadata;
  };
  struct Delay {
    std::string delay_id;
    double seconds = 0;
  };
  struct AwaitSignal {
    std::string signal_id;
    std::string signal_name;
    std::optional<double> timeout_secs;
  };
  struct Branch {
    std::string branch_id;
    std::vector<KeyedChain> branches;  // in the order given
    std::optional<Chain> default_chain;
  };
  struct Loop {
    std::string loop_id;
    std::string body_task_id;
    TaskMetadata body_metadata;
    std::uint32_t max_iterations = 1;
    OnMaxPolicy on_max = OnMaxPolicy::Fail;
  };
  struct ChildWorkflow {
    std::string child_id;
    std::vector<BuilderTask> tasks;  // the child's own steps, copied when added
    // Set, with no tasks, where the child nested deeper than kMaxChildNesting
    // allows for this step: its steps are not kept (copying them would
    // recurse once per level), and building refuses the steps.
    bool too_deep = false;
  };

  using Step = std::variant<Task, Fork, Delay, AwaitSignal, Branch, Loop, ChildWorkflow>;
  Step step;
};

class FlowBuilder {
 public:
  std::vector<BuilderTask> steps;
  // Sources of the generated ids "lambda_{n}", "loop_{n}" and "branch_{n}";
  // each starts at 0 and is only ever incremented.
  std::uint64_t lambda_counter = 0;
  std::uint64_t loop_counter = 0;
  std::uint64_t branch_counter = 0;

  // Every refusal below leaves the steps and the counters as they were.

  // Appends a sequential task; nothing is checked.
  void add_task(std::string task_id, TaskMetadata metadata);
  // Refuses seconds that cannot become a duration ("delay duration").
  Result<void, BuildError> add_delay(std::string delay_id, double seconds);
  // Refuses a timeout that cannot become a duration ("timeout").
  Result<void, BuildError> add_signal_wait(std::string signal_id, std::string signal_name,
                                           std::optional<double> timeout_secs);
  // No branches: EmptyFork; an empty branch: EmptyBranch.
  Result<void, BuildError> add_fork(std::vector<Chain> branches, std::string join_id, TaskMetadata join_metadata);
  // No keyed chain or an empty one: EmptyBranch (the default is checked only
  // at build). Returns the generated "branch_{n}"; the caller registers the
  // key function under "{branch_id}::key_fn".
  Result<std::string, BuildError> add_branch(std::vector<KeyedChain> branches, std::optional<Chain> default_chain);
  // max_iterations 0: InvalidLoop naming the id the loop would have had.
  // Returns the generated "loop_{n}".
  Result<std::string, BuildError> add_loop(std::string body_task_id, TaskMetadata body_metadata,
                                           std::uint32_t max_iterations, OnMaxPolicy on_max);
  // Nothing is checked until build.
  void add_child_workflow(std::string child_id, std::vector<BuilderTask> tasks);
  // The same with a copy of `child`'s steps, whose loops are renumbered
  // after this builder's own ("loop_{n}" becomes "loop_{n + this builder's
  // loop count}"); the lambda and branch ids this builder hands out
  // afterwards continue past those `child` handed out. A child whose steps
  // would sit deeper than kMaxChildNesting is added as a step marked too
  // deep, without its steps, so that build refuses the tree.
  void add_child_workflow(std::string child_id, const FlowBuilder& child);
  // "lambda_{n}", advancing the counter; appends nothing.
  std::string next_lambda_id();
};

// How deep child workflows nest in `steps`: 0 without any, else one more
// than the deepest child's own steps; a child marked too deep counts as one
// level beyond kMaxChildNesting. Walks the steps with a stack of its own.
std::size_t child_nesting(std::span<const BuilderTask> steps);

// Builds the tree from the steps (read only; building twice gives equal
// trees). Steps nesting child workflows deeper than kMaxChildNesting are
// refused first, with TooDeep, before any walk that recurses per level.
// Then steps are built from the last to the first, each node continuing
// into the node of the steps after it, so an error in a later step is
// reported before one in an earlier step. A node id, signal name or task
// tag with a NUL character is refused with ContainsNul, and a tree in which
// two nodes (child workflows' included) share an id with DuplicateId
// (check_unique_result_keys).
Result<SharedNode, BuildError> build_continuation(std::span<const BuilderTask> steps);

// A chain as linked task nodes; an empty chain is EmptyBranch.
Result<OwnedNode, BuildError> build_chain(const Chain& chain);

}  // namespace tamzel
