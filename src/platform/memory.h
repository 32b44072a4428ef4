#pragma once

// How the process's allocator treats large blocks.

namespace tarnix::platform {

// How the worker's memory is held, set once at start-up before threads start:
// - large blocks (answers of megabytes) go back to the system when freed, instead of staying in
//   the allocator: many threads that each read a large answer now and then do not each keep the
//   memory of their largest;
// - all threads allocate from one pool: a thread that has ended, or that allocates now and then
//   (a task's reporter, the data service), keeps no pool of its own half used. Small blocks still
//   come from a cache of each thread's own, without a lock.
void configureAllocator();

}  // namespace tarnix::platform
