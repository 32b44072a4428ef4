#pragma once

// How the process's allocator treats large blocks.

namespace tarnix::platform {

// Large blocks (answers of megabytes) go back to the system when freed, instead of staying in
// the allocator's per-thread arenas: many threads that each read a large answer now and then do
// not each keep the memory of their largest. Called once at start-up, before threads start.
void returnLargeBlocksWhenFreed();

}  // namespace tarnix::platform
