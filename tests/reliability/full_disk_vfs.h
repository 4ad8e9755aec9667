// A disk with a fixed room, for tests: a SQLite VFS wrapping the system's default,
// registered as the process's default so that every connection (the engine's too)
// uses it. A write that makes a file longer takes the growth from the room and fails
// as a full disk does (SQLITE_FULL) when the room is short; truncating or deleting
// a file gives its bytes back. The wal-index (-shm) can be refused its growth on
// its own, as a full disk refuses the page it writes to grow it.
#pragma once

#include <cstdint>

namespace fulldisk {

// Registers the VFS as the default, once; later calls do nothing.
void Install();
// The bytes files may still grow by; negative: no limit (as after Install).
void SetRoom(int64_t bytes);
int64_t Room();
// Whether a wal-index region that does not exist yet may be made.
void SetShmGrowth(bool allowed);

}  // namespace fulldisk
