// Files reached from an open folder without leaving it.
//
// A program that works inside a folder a peer may change while it runs (a
// table, a tree it tiers) opens that folder once and reaches every file
// from its descriptor: a link on the way is followed only while where it
// leads stays below the folder, judged at the moment of each open, so a
// link changed after a check cannot move a read, a write or a removal
// out of the folder. Renames and removals then go by (folder descriptor,
// name), which never follows a link at the name itself.
#pragma once

#include <sys/types.h>

#include <string>

namespace base {

// Opens `rel`, a relative path ("a/b.parquet"; "." and ".." allowed while
// they stay below), below the folder open at `dirfd`, as openat(2) with
// `flags` (O_CLOEXEC added) and `mode` would, except that every link on
// the way, the last component's too, is followed only while where it leads
// stays below that folder. A link that leads out of it, an absolute link
// and a ".." above it fail with EXDEV; more than 40 links with ELOOP. The
// kernel resolves the whole path at once (openat2 with RESOLVE_BENEATH)
// where it offers that; elsewhere it is walked one component at a time,
// each opened without following a link and every link read and resolved
// by hand. Returns the descriptor, or -1 with errno set: callers word
// their own messages.
int open_beneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0);

// The walk open_beneath falls back on where the kernel has no openat2, by
// itself: for the tests that hold its answers against the kernel's.
int open_beneath_by_walk(int dirfd, const std::string& rel, int flags, mode_t mode = 0);

// A path that names what the descriptor `fd` of this process holds, for a
// library that opens files by path: "/proc/<pid>/fd/<fd>". The kernel
// takes it to the very file or folder the descriptor holds, whatever has
// since been renamed or linked at the name it was opened by; a path below
// it ("<that>/name") looks `name` up in that very folder.
std::string descriptor_path(int fd);

}  // namespace base
