/*
 * Turns each build error kind into its fixed display text, splicing in the stored detail where the
 * kind carries one.
 */
#include "core/model/error.hpp"

namespace tamzel {

std::string BuildError::message() const {
  switch (kind_) {
    case Kind::EmptyBranch:
      return "Branch must have at least one step";
    case Kind::EmptyFork:
      return "Fork must have at least one branch";
    case Kind::InvalidLoop:
      return "Loop '" + detail_ + "': max_iterations must be at least 1";
    case Kind::EmptyWorkflow:
      return "Workflow must have at least one task";
    case Kind::InvalidNumber:
      return detail_ + " must be a finite non-negative number";
    case Kind::DuplicateId:
      return "Duplicate node id '" + detail_ +
             "': every node of a workflow and of its child workflows needs an id of its own";
    case Kind::TooDeep:
      // detail_ is the limit, already turned into decimal text by too_deep.
      return "Child workflows may be nested at most " + detail_ + " levels deep";
    case Kind::ContainsNul:
      return detail_ + " must not contain a NUL character";
  }
  // Reached only when kind_ holds a value outside the listed kinds, since every listed kind
  // returns above.
  return {};
}

}  // namespace tamzel
