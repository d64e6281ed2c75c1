#pragma once
// How the process's allocator holds on to memory.

namespace glimmerbox_core::platform {

// The most malloc arenas glibc keeps for the whole process. Left alone it makes up to eight per
// core, and each arena keeps the blocks freed into it for reuse by its own threads: the server's
// io threads, taking turns at a connection's large body buffers, each kept a set of freed buffers
// of their own, so peak memory grew with the number of threads that had ever touched an upload.
// With two arenas the freed blocks are shared and the peak roughly halves.
inline constexpr int kMallocArenaMax = 2;

// Caps glibc's arenas at kMallocArenaMax. Call it first thing in main, before any thread starts:
// arenas already made by then are kept. Does nothing where the allocator isn't glibc's.
void cap_malloc_arenas();

}  // namespace glimmerbox_core::platform
