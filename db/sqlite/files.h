// What the embedded engine needs of the file system beyond std::filesystem: locks
// that the system drops with the process, and files kept to their owner. These are
// the engine's only direct system calls (files_posix.cpp, and files_win.cpp with
// LockFileEx and an owner-only ACL); whatever else it needs of the system comes
// through platform/platform.h.
#pragma once

#include <memory>
#include <string>

#include "db/engine.h"

namespace db::sqlite {

enum class LockMode { Exclusive, Shared };

// Takes the lock of the file at `path` (made if missing, owner-only when
// `owner_only`) without waiting: nullptr when another holder has it in a mode that
// excludes `mode`, also one of this process (shared holders only exclude an
// exclusive one). Released when the returned object goes, or the process ends.
// Throws db::Error naming the file when the system refuses.
std::unique_ptr<HeldLock> TryLockFile(const std::string& path, bool owner_only, LockMode mode = LockMode::Exclusive);

// The identity of the file or directory at `path` on its file system (device and
// inode; volume and file index on Windows): the same through every link that reaches
// it, another for a file made anew under the same name. Empty when nothing is there.
std::string FileIdentity(const std::string& path);

// Whether this process may make files in the directory `dir`: not on read-only media,
// nor in another user's directory it may only read.
bool CanWriteIn(const std::string& dir);

// Whether the file or directory at `path` lies on media mounted read-only, where
// nothing can change it. False when the system cannot tell.
bool OnReadOnlyMedia(const std::string& path);

// Why this process cannot write the file at `path` (or make files in the directory
// at `path`): "read-only file system" on read-only media, else the system's reason
// ("Permission denied"); empty when it can.
std::string WhyNotWritable(const std::string& path);

// Makes the directory (no error when it exists), owner-only when `owner_only`.
void MakeDirectory(const std::string& path, bool owner_only);

// Makes a file (0600) or directory (0700) its owner's only; throws db::Error naming
// it and the reason.
void MakeOwnerOnly(const std::string& path, bool directory);

// Whether a directory is its owner's only (nothing for group and others).
bool IsOwnerOnly(const std::string& dir);

// The directory of the loaded library or program that holds `address`; "." when
// the system cannot tell.
std::string ModuleDirectory(const void* address);

}  // namespace db::sqlite
