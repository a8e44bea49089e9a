#pragma once
// The copies of a step's result (a task's output, a signal's payload) that
// the moves after it store beside the step's own record. A store that limits
// what one read of an instance gives back counts them when it takes the
// result in, so that a value it accepts never leaves the instance unable to
// move on: the value is refused where its task or its sender can be told.
#include <cstddef>
#include <optional>
#include <vector>

#include "core/model/hash32.hpp"

namespace tamzel {

struct ValueCopies {
  // Records holding the value as it is, each in a task row of its own: the
  // delays it passes through; and, where it ends a chain that a node holds,
  // that node's record (a loop's value or result, a keyed branch's envelope,
  // a child workflow's result, a fork branch's record) and the delays after
  // it, and so on outward while the holder ends a chain of its own.
  std::size_t records = 0;
  // Where the value ends a branch of a fork that the durable walk parks and
  // joins at: the records of the fork's other branches. Those positions
  // (AtFork, AtJoin) write every finished branch's output out in the blob,
  // this one's beside theirs. None where no such position holds the value.
  std::optional<std::vector<TaskId>> fork_siblings;

  // As a pooled worker's moves keep them: a worker records a fork's
  // branches but never saves a position that holds them.
  ValueCopies records_only() const { return ValueCopies{records, std::nullopt}; }
};

}  // namespace tamzel
