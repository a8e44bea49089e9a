#pragma once
// Small builders shared by the model suites.
#include <gtest/gtest.h>

#include <string>

#include "core/model/continuation_builder.hpp"
#include "core/model/serializable.hpp"

namespace tamzel::testing {

inline Chain chain(std::initializer_list<const char*> ids) {
  Chain c;
  for (const char* id : ids) c.emplace_back(id, TaskMetadata{});
  return c;
}

inline SharedNode build_ok(const FlowBuilder& b) {
  auto root = build_continuation(b.steps);
  EXPECT_TRUE(root.ok()) << (root.ok() ? "" : root.error().message());
  return root.ok() ? std::move(root).value() : nullptr;
}

inline std::string text_of(const FlowBuilder& b) {
  auto root = build_ok(b);
  return root ? canonical_text(root->to_serializable()) : "<build failed>";
}

inline DefinitionHash hash_of(const FlowBuilder& b) {
  auto root = build_ok(b);
  return root ? root->to_serializable().compute_definition_hash() : DefinitionHash{};
}

// Every node kind once: fetch (30 s timeout; 3 retries from 1.5 s, x2), a fork
// of [a, b] and [c] joined by merge, a 60 s delay, a signal wait with a 3600 s
// timeout, a branch on keys y, x with a default, a loop and a child workflow.
inline FlowBuilder example_builder() {
  FlowBuilder b;
  TaskMetadata fetch;
  fetch.timeout = Duration::from_secs(30);
  fetch.retries = RetryPolicy{3, Duration::from_millis(1500), 2.0f, std::nullopt};
  b.add_task("fetch", fetch);
  EXPECT_TRUE(b.add_fork({chain({"a", "b"}), chain({"c"})}, "merge", {}).ok());
  EXPECT_TRUE(b.add_delay("wait1", 60.0).ok());
  EXPECT_TRUE(b.add_signal_wait("sig1", "approve", 3600.0).ok());
  EXPECT_EQ(b.add_branch({{"y", chain({"hy"})}, {"x", chain({"hx"})}}, chain({"hd"})).value(), "branch_0");
  EXPECT_EQ(b.add_loop("body", {}, 5, OnMaxPolicy::ExitWithLast).value(), "loop_0");
  FlowBuilder child;
  child.add_task("k", {});
  b.add_child_workflow("child1", child.steps);
  return b;
}

inline constexpr const char* kExampleText =
    "T:fetch:t:30000:r:3:1500:2;"
    "F:a||c[T:a;T:b;,T:c;,]J:"
    "T:merge;D:wait1:60000;S:sig1:approve:t:3600000;"
    "B:branch_0{x=>T:hx;,y=>T:hy;,}_=>T:hd;;"
    "L:loop_0:5:exit_with_last{T:body;};CW:child1{T:k;};";

}  // namespace tamzel::testing
