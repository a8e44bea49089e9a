#include "core/model/continuation_builder.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "core/model/node_iter.hpp"
#include "core/model/result_keys.hpp"
#include "core/text/debug_quote.hpp"

namespace tamzel {

namespace {

using WC = WorkflowContinuation;

// A task node from a (task id, metadata) pair; display name and description
// stay behind. The multiplier is checked again here whoever made the
// metadata: one that is not finite could be hashed but never stored and read
// back, and a negative one has no meaning as a wait.
Result<OwnedNode, BuildError> task_node(const std::string& id, const TaskMetadata& meta, OwnedNode next) {
  if (meta.retries) {
    if (auto checked = checked_multiplier(meta.retries->backoff_multiplier); !checked) {
      return Err(std::move(checked).error());
    }
  }
  return make_owned(WC::Task{id, meta.timeout, meta.retries, meta.version, meta.tags, meta.priority, std::move(next)});
}

Result<SharedNode, BuildError> build_chain_shared(const Chain& chain) {
  auto head = build_chain(chain);
  if (!head) return Err(std::move(head).error());
  return SharedNode(std::move(head).value());
}

std::string fork_id(const std::vector<Chain>& branches) {
  std::string id;
  bool first = true;
  for (const auto& chain : branches) {
    if (chain.empty()) continue;
    if (!first) id += "||";
    id += chain.front().first;
    first = false;
  }
  return id;
}

Result<OwnedNode, BuildError> build_tree(std::span<const BuilderTask> steps);

// One step as a node whose successor is `rest`, the tree of the later steps.
Result<OwnedNode, BuildError> build_step(const BuilderTask& task, OwnedNode rest) {
  return std::visit(
      [&](const auto& s) -> Result<OwnedNode, BuildError> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BuilderTask::Task>) {
          return task_node(s.task_id, s.metadata, std::move(rest));
        } else if constexpr (std::is_same_v<T, BuilderTask::Fork>) {
          WC::Fork fork{fork_id(s.branches), {}, {}};
          fork.branches.reserve(s.branches.size());
          for (const auto& chain : s.branches) {
            auto head = build_chain_shared(chain);
            if (!head) return Err(std::move(head).error());
            fork.branches.push_back(std::move(head).value());
          }
          auto join = task_node(s.join_id, s.join_metadata, std::move(rest));
          if (!join) return Err(std::move(join).error());
          fork.join_task = std::move(join).value();
          return make_owned(std::move(fork));
        } else if constexpr (std::is_same_v<T, BuilderTask::Delay>) {
          auto duration = checked_seconds(s.seconds, "delay duration");
          if (!duration) return Err(std::move(duration).error());
          return make_owned(WC::Delay{s.delay_id, *duration, std::move(rest)});
        } else if constexpr (std::is_same_v<T, BuilderTask::AwaitSignal>) {
          std::optional<Duration> timeout;
          if (s.timeout_secs) {
            auto checked = checked_seconds(*s.timeout_secs, "timeout");
            if (!checked) return Err(std::move(checked).error());
            timeout = *checked;
          }
          return make_owned(WC::AwaitSignal{s.signal_id, s.signal_name, timeout, std::move(rest)});
        } else if constexpr (std::is_same_v<T, BuilderTask::Branch>) {
          WC::Branch branch{s.branch_id, {}, {}, std::move(rest)};
          for (const auto& [key, chain] : s.branches) {
            auto head = build_chain(chain);
            if (!head) return Err(std::move(head).error());
            branch.branches.insert_or_assign(key, std::move(head).value());  // a repeated key: the later chain wins
          }
          if (s.default_chain) {
            auto head = build_chain(*s.default_chain);
            if (!head) return Err(std::move(head).error());
            branch.default_chain = std::move(head).value();
          }
          return make_owned(std::move(branch));
        } else if constexpr (std::is_same_v<T, BuilderTask::Loop>) {
          if (s.max_iterations < 1) return Err(BuildError::invalid_loop(s.loop_id));
          auto body = task_node(s.body_task_id, s.body_metadata, nullptr);
          if (!body) return Err(std::move(body).error());
          return make_owned(WC::Loop{s.loop_id, std::move(body).value(), s.max_iterations, s.on_max, std::move(rest)});
        } else {
          static_assert(std::is_same_v<T, BuilderTask::ChildWorkflow>);
          auto child = build_tree(s.tasks);
          if (!child) return Err(std::move(child).error());
          return make_owned(WC::ChildWorkflow{s.child_id, SharedNode(std::move(child).value()), std::move(rest)});
        }
      },
      task.step);
}

Result<OwnedNode, BuildError> build_tree(std::span<const BuilderTask> steps) {
  if (steps.empty()) return Err(BuildError::empty_workflow());
  OwnedNode rest;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    auto node = build_step(*it, std::move(rest));
    if (!node) return Err(std::move(node).error());
    rest = std::move(node).value();
  }
  return rest;
}

}  // namespace

Result<OwnedNode, BuildError> build_chain(const Chain& chain) {
  if (chain.empty()) return Err(BuildError::empty_branch());
  OwnedNode rest;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto node = task_node(it->first, it->second, std::move(rest));
    if (!node) return Err(std::move(node).error());
    rest = std::move(node).value();
  }
  return rest;
}

std::size_t child_nesting(std::span<const BuilderTask> steps) {
  // Each pending entry is a list of steps and the level it sits at.
  std::vector<std::pair<std::span<const BuilderTask>, std::size_t>> pending{{steps, 0}};
  std::size_t deepest = 0;
  while (!pending.empty()) {
    const auto [list, level] = pending.back();
    pending.pop_back();
    for (const BuilderTask& task : list) {
      const auto* child = std::get_if<BuilderTask::ChildWorkflow>(&task.step);
      if (!child) continue;
      const std::size_t child_level = child->too_deep ? kMaxChildNesting + 1 : level + 1;
      deepest = std::max(deepest, child_level);
      if (!child->too_deep) pending.emplace_back(child->tasks, child_level);
    }
  }
  return deepest;
}

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Every text of the tree that a store keeps beside an instance or matches
// against stored texts (node ids, signal names, task tags), refused with
// ContainsNul where one has a NUL character, first in listing order. A
// fork's own id is made of its branches' first ids, which are checked as
// nodes of their own.
Result<void, BuildError> check_stored_texts(const WorkflowContinuation& root) {
  NodeIter it(root);
  while (auto entry = it.next()) {
    if (entry->kind != NodeKind::Fork && has_nul(entry->id)) {
      return Err(BuildError::contains_nul("node id " + text::debug_quote(entry->id)));
    }
    if (const auto* wait = std::get_if<WorkflowContinuation::AwaitSignal>(&entry->node->node())) {
      if (has_nul(wait->signal_name)) {
        return Err(BuildError::contains_nul("signal name " + text::debug_quote(wait->signal_name)));
      }
    }
    for (const std::string& tag : entry->tags) {
      if (has_nul(tag)) return Err(BuildError::contains_nul("tag " + text::debug_quote(tag)));
    }
  }
  return {};
}

}  // namespace

Result<SharedNode, BuildError> build_continuation(std::span<const BuilderTask> steps) {
  if (child_nesting(steps) > kMaxChildNesting) return Err(BuildError::too_deep(kMaxChildNesting));
  auto root = build_tree(steps);
  if (!root) return Err(std::move(root).error());
  if (auto texts = check_stored_texts(**root); !texts) return Err(std::move(texts).error());
  if (auto unique = check_unique_result_keys(**root); !unique) return Err(std::move(unique).error());
  return SharedNode(std::move(root).value());
}

void FlowBuilder::add_task(std::string task_id, TaskMetadata metadata) {
  steps.push_back({BuilderTask::Task{std::move(task_id), std::move(metadata)}});
}

Result<void, BuildError> FlowBuilder::add_delay(std::string delay_id, double seconds) {
  if (auto checked = checked_seconds(seconds, "delay duration"); !checked) return Err(std::move(checked).error());
  steps.push_back({BuilderTask::Delay{std::move(delay_id), seconds}});
  return {};
}

Result<void, BuildError> FlowBuilder::add_signal_wait(std::string signal_id, std::string signal_name,
                                                      std::optional<double> timeout_secs) {
  if (timeout_secs) {
    if (auto checked = checked_seconds(*timeout_secs, "timeout"); !checked) return Err(std::move(checked).error());
  }
  steps.push_back({BuilderTask::AwaitSignal{std::move(signal_id), std::move(signal_name), timeout_secs}});
  return {};
}

Result<void, BuildError> FlowBuilder::add_fork(std::vector<Chain> branches, std::string join_id,
                                               TaskMetadata join_metadata) {
  if (branches.empty()) return Err(BuildError::empty_fork());
  if (std::ranges::any_of(branches, [](const Chain& c) { return c.empty(); })) return Err(BuildError::empty_branch());
  steps.push_back({BuilderTask::Fork{std::move(branches), std::move(join_id), std::move(join_metadata)}});
  return {};
}

Result<std::string, BuildError> FlowBuilder::add_branch(std::vector<KeyedChain> branches,
                                                        std::optional<Chain> default_chain) {
  // The default chain is left to build time.
  if (branches.empty() || std::ranges::any_of(branches, [](const KeyedChain& kc) { return kc.second.empty(); })) {
    return Err(BuildError::empty_branch());
  }
  std::string id = "branch_" + std::to_string(branch_counter);
  ++branch_counter;
  steps.push_back({BuilderTask::Branch{id, std::move(branches), std::move(default_chain)}});
  return id;
}

Result<std::string, BuildError> FlowBuilder::add_loop(std::string body_task_id, TaskMetadata body_metadata,
                                                      std::uint32_t max_iterations, OnMaxPolicy on_max) {
  std::string id = "loop_" + std::to_string(loop_counter);
  if (max_iterations < 1) return Err(BuildError::invalid_loop(std::move(id)));
  ++loop_counter;
  steps.push_back({BuilderTask::Loop{id, std::move(body_task_id), std::move(body_metadata), max_iterations, on_max}});
  return id;
}

void FlowBuilder::add_child_workflow(std::string child_id, std::vector<BuilderTask> tasks) {
  steps.push_back({BuilderTask::ChildWorkflow{std::move(child_id), std::move(tasks)}});
}

namespace {

// Renumbers every loop of `steps` (child workflows' included) from "loop_{n}"
// to "loop_{n + offset}". Loop ids are only ever generated, and nothing
// outside the definition is keyed by them.
void renumber_loops(std::vector<BuilderTask>& steps, std::uint64_t offset) {
  for (BuilderTask& task : steps) {
    if (auto* loop = std::get_if<BuilderTask::Loop>(&task.step)) {
      std::uint64_t n = 0;
      const std::string_view digits = std::string_view(loop->loop_id).substr(5);
      if (loop->loop_id.starts_with("loop_") &&
          std::from_chars(digits.data(), digits.data() + digits.size(), n).ptr == digits.data() + digits.size()) {
        loop->loop_id = "loop_" + std::to_string(n + offset);
      }
    } else if (auto* child = std::get_if<BuilderTask::ChildWorkflow>(&task.step)) {
      renumber_loops(child->tasks, offset);
    }
  }
}

}  // namespace

void FlowBuilder::add_child_workflow(std::string child_id, const FlowBuilder& child) {
  // The child's generated ids were counted by its own builder, from 0. Its
  // loops take the numbers after this builder's own, since nothing outside
  // the definition names a loop. Its keyed branches and lambda ids cannot
  // move (their key functions and bodies are registered under them), so the
  // ids this builder hands out from now on continue past the child's, and
  // any that already repeat one of the child's are refused at build.
  const std::uint64_t loop_offset = loop_counter;
  loop_counter += child.loop_counter;
  lambda_counter = std::max(lambda_counter, child.lambda_counter);
  branch_counter = std::max(branch_counter, child.branch_counter);
  // A child already at the limit would sit one level beyond it here. Its
  // steps are left out, so a builder never holds more than the limit's
  // levels of steps however often it is nested again, and copying and
  // dropping builders stays shallow; the marker makes build refuse it.
  if (child_nesting(child.steps) + 1 > kMaxChildNesting) {
    steps.push_back({BuilderTask::ChildWorkflow{std::move(child_id), {}, true}});
    return;
  }
  std::vector<BuilderTask> steps_copy = child.steps;
  if (loop_offset > 0) renumber_loops(steps_copy, loop_offset);
  add_child_workflow(std::move(child_id), std::move(steps_copy));
}

std::string FlowBuilder::next_lambda_id() {
  return "lambda_" + std::to_string(lambda_counter++);
}

}  // namespace tamzel
