#pragma once
// fork() copies only the calling thread. A lock that another thread of the
// parent held at that moment stays held in the child for good (its holder is
// not there to let go of it), and what it guards may be half changed: the
// in-memory store's maps, and OpenSSL's own tables, which a digest or the
// random generator may lock. So work that changes what such a lock guards
// goes through this gate: a fork waits until no thread is inside, and no
// thread comes in until the fork is done. The work inside is short and never
// waits for the interpreter, so the wait is too.
//
// Reading changes nothing: a fork never waits for a reader, which may hold
// its lock for long (a poll reads every stored instance). The child resets
// the locks that readers may have held (see persistence/writer_first_mutex).
// A reader never waits for a fork either: a thread inside may be waiting
// for the reader's lock, and the fork for that thread.
namespace tamzel::fork_gate {

// Before and after such work. A thread already inside passes at once: work
// nested in other work must never wait for a fork that waits for it. A
// thread that reads (see reading()) comes in at once too, unless a fork is
// under way right then, which it waits out.
void enter();
void leave();

// enter()'s way for a lock that the child resets, called once the lock is
// held: says false (and counts nothing) while a fork waits, and the caller
// then lets go of the lock, calls wait_while_forking() and tries again. So
// a thread that merely waits for the lock holds up no fork.
bool try_enter();
void wait_while_forking();

// Around a hold of a lock for reading, which the child resets: the fork
// does not wait for it.
void begin_reading();
void end_reading();

// enter() and leave() around a scope.
class Inside {
 public:
  Inside() { enter(); }
  ~Inside() { leave(); }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

}  // namespace tamzel::fork_gate
