/*
 * Keeps the entered attempt in a thread-local pointer; each Entered saves the one before and
 * restores it when destroyed, so scopes nest.
 */
#include "postgres/wakeup/attempt.hpp"

namespace tamzel::postgres::wakeup {

namespace {
thread_local Attempt* entered_attempt = nullptr;
}  // namespace

AttemptScope::Entered::Entered(Attempt* attempt) : previous_(entered_attempt) { entered_attempt = attempt; }

AttemptScope::Entered::~Entered() { entered_attempt = previous_; }

Attempt* current_attempt() { return entered_attempt; }

}  // namespace tamzel::postgres::wakeup
