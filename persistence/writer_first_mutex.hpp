#pragma once
// A reader-writer lock that lets a waiting writer in before new readers.
// The default one lets readers in as long as any reader holds it, so
// workers polling back to back (each poll a long read of every snapshot)
// could keep a save waiting for good. No thread may take the same lock for
// reading twice: a writer queued in between would wait for it, and it for
// the writer.
//
// fork(): a writer holds the lock inside the fork gate
// (core/base/fork_gate.hpp), so no child finds what it guards half changed;
// a lock and its unlock happen on one thread. Readers and threads still
// waiting for the lock hold up no fork: the child, where those threads are
// not, finds every such lock reset to free. The forking thread itself holds
// none of them.
#include <pthread.h>

namespace tamzel::persistence {

class WriterFirstMutex {
 public:
  WriterFirstMutex();
  ~WriterFirstMutex();
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  void init();
  // The child's handler: resets every lock of the process.
  static void reset_all_in_child();

  pthread_rwlock_t lock_;
  // Every lock of the process, for the child to reset.
  WriterFirstMutex* prev_ = nullptr;
  WriterFirstMutex* next_ = nullptr;
};

}  // namespace tamzel::persistence
