#pragma once
// fork() copies only the calling thread. A lock that another thread of the
// parent held at that moment stays held in the child for good (its holder is
// not there to let go of it), and what it guards may be half changed: the
// in-memory store's maps, and OpenSSL's own tables, which a digest or the
// random generator may lock. So work under such locks goes through this
// gate: a fork waits until no thread is inside, and no thread comes in until
// the fork is done. The work inside is short and never waits for the
// interpreter, so the wait is too.
namespace tamzel::fork_gate {

// Before and after such work. A thread already inside passes at once: work
// nested in other work must never wait for a fork that waits for it.
void enter();
void leave();

// enter() and leave() around a scope.
class Inside {
 public:
  Inside() { enter(); }
  ~Inside() { leave(); }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

}  // namespace tamzel::fork_gate
