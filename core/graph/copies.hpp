#pragma once
// How many copies of a node's value the moves after it keep (ValueCopies),
// read from where the node stands in its definition. Computed once per
// definition, for the task index.
#include "core/graph/place.hpp"
#include "core/model/value_copies.hpp"

namespace tamzel::graph {

// The copies of the value the node at `place` hands on (a task's output, a
// signal wait's payload). The value passes straight through the delays after
// the node; where they end the node's chain, the node holding that chain
// records it (a fork only the output of its last branch, and only without a
// join, goes on as the fork's own value) and the count goes on after that
// holder. A run that ends with the value writes it out once more; that copy
// is not counted here.
ValueCopies copies_after(const Place& place);

}  // namespace tamzel::graph
