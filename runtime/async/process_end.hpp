#pragma once
// The end of the process, as the threads that drive runtimes meet it.
//
// A program may end while threads of its own are inside our calls (daemon
// threads asking a status in a loop, running durable instances). Such a
// thread, left running, goes on with its handlers while the process's exit
// handlers take apart what those handlers use (libpq's and OpenSSL's state,
// our own statics), and crashes the process at its very end. So once the
// end has begun, no thread but the one ending the process runs a runtime's
// handler: each stops at its next handler boundary and parks for good,
// holding no role and no lock. begin() returns once no other thread is
// inside a handler. Work that leaves the runtime for a while (a task body,
// which meets the interpreter's end in its own way) is not a handler's.
#include <thread>

namespace tamzel::runtime {

class ObjectRuntime;

namespace process_end {

// From now on only the calling thread runs handlers; returns once every
// other thread that was running one has stopped. Wakes the drivers that
// wait for I/O or for a turn, so that they stop too.
void begin();

// Whether the calling thread must stop: the end has begun and this is not
// the thread that began it.
bool stops_this_thread();

// Parks the calling thread for good.
[[noreturn]] void park();

// The runtimes that begin() wakes; each adds itself while it lives.
void watch(ObjectRuntime& runtime);
void unwatch(ObjectRuntime& runtime);

// Marks the calling thread as running handlers, for begin() to wait out.
// enter() says false (and marks nothing) once the thread must stop. A
// thread marked already stays marked; leave() unmarks it.
bool enter_handlers();
void leave_handlers();

}  // namespace process_end
}  // namespace tamzel::runtime
