/*
 * Builds a PooledWorker from its id, store, lease and tags. Also caches each workflow's WaitNodes
 * by the address of its tree, and maps a task id to the node id its workflow writes.
 */
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

PooledWorker::PooledWorker(std::string worker_id, std::shared_ptr<persistence::Store> backend,
                           std::optional<Duration> claim_ttl, std::vector<std::string> tags)
    : worker_id(std::move(worker_id)), backend(std::move(backend)), tags(std::move(tags)), claim_ttl(claim_ttl) {}

const WaitNodes& PooledWorker::waits_of(const ExternalWorkflow& workflow) const {
  const WorkflowContinuation* root = workflow.continuation.get();
  // Keyed by raw address. The entry also holds the SharedNode, so the tree stays alive and its
  // address cannot be reused while the entry exists.
  auto found = known_waits_.find(root);
  if (found == known_waits_.end()) {
    // The tree is walked only on the first call for this root. Later calls return the same
    // reference, which stays valid across rehashes of the unordered_map.
    found = known_waits_.emplace(root, KnownWaits{workflow.continuation, WaitNodes(*root)}).first;
  }
  return found->second.waits;
}

std::string node_id_of(const TaskIndex& index, const TaskId& task_id) {
  const auto found = index.find(task_id);
  // An id the index does not know is logged as its hex form.
  return found == index.end() ? task_id.to_hex() : *found->second.id;
}

}  // namespace tamzel::runtime::worker
