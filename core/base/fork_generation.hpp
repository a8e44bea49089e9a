#pragma once
// fork() copies only the calling thread. Whatever a process set up with
// threads of its own (a background exporter, a per-thread generator seeded
// for that process) must notice that it now runs in a child, where those
// threads are gone.
#include <cstdint>

namespace tamzel {

// How many fork()s lie between the calling process and the process that
// first called this function: 0 there, 1 in its child, 2 in a grandchild.
// The first call registers the handler that counts, so ask once when
// setting up what a child must not inherit, then compare at each use. Cheap:
// an atomic load.
std::uint64_t fork_generation();

}  // namespace tamzel
