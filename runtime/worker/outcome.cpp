/*
 * Reads a captured exception by rethrowing it and matching on its type: one function turns a
 * payload into text, the other tells whether the body threw executors::WalkStopped.
 */
#include "runtime/worker/outcome.hpp"

namespace tamzel::runtime::worker {

std::string extract_panic_message(const std::exception_ptr& payload) {
  if (!payload) return "Task panicked with unknown payload";
  try {
    std::rethrow_exception(payload);
  } catch (const char* text) {
    return text;
  } catch (const std::string& text) {
    return text;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Task panicked with unknown payload";
  }
}

bool stopped_the_walk(const ExecutionOutcome& outcome) {
  const auto* panicked = std::get_if<outcome::Panicked>(&outcome);
  // Any outcome other than a Panicked with a payload answers false without rethrowing.
  if (panicked == nullptr || !panicked->payload) return false;
  try {
    std::rethrow_exception(panicked->payload);
  } catch (const executors::WalkStopped&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tamzel::runtime::worker
