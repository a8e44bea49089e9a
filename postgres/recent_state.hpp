#pragma once
// The stored state of the instance a backend read or wrote last, kept so
// that recording a task's output right after (as a fork's branch does after
// its walk loaded the instance) needs no full read before its write.
//
// Only a hint: a write made from it goes ahead only while the instance's
// row still names the same incarnation, version and blob hash, so that an
// instance deleted and made again up to the same version (even with the
// same blob) cannot pass for the one remembered; anything else falls back
// to reading afresh.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "persistence/backend.hpp"

namespace tamzel::postgres {

struct StoredState {
  std::int32_t version = 0;
  persistence::Incarnation incarnation;
  std::optional<Hash32> data_hash;
  WorkflowSnapshot snapshot;  // outputs put back, as a load gives it
};

class RecentState {
 public:
  void remember(std::string_view instance_id, StoredState state);
  // A copy of what is remembered for the instance, if anything.
  std::optional<StoredState> recall(std::string_view instance_id) const;
  void forget(std::string_view instance_id);

 private:
  mutable std::mutex mutex_;
  std::string instance_id_;
  std::optional<StoredState> state_;
};

}  // namespace tamzel::postgres
