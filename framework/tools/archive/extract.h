#pragma once

// Unpacking a zip file into a directory.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/errors/error.h"

namespace qs::archive {

// Extracts every entry of the zip archive `src` under `dest`, in the order
// of the archive's central directory: directories are created with their
// parents, regular files written with the entry's permission bits (before
// the umask), and entries of other types (symbolic links, devices, pipes,
// sockets) skipped. An entry whose cleaned name would land outside `dest`
// or on `dest` itself fails with "invalid file path: <target>"; a name
// beginning with "/" is taken relative to `dest`. Nothing is ever written
// through a symbolic link found under `dest`: such a path fails the same
// way. The first failure ends the extraction; entries written before it stay,
// so callers extract into a scratch directory.
//
// Before anything is written the archive must fit: the uncompressed sizes
// its entries declare may add up to no more than the free space of the
// file system that holds `dest` (CheckFits). An entry that inflates beyond
// its declared size fails with "<name>: entry inflates beyond its declared
// size", so a forged size cannot get past that check.
//
// Entries under a top-level name of `skip` are neither written nor counted.
[[nodiscard]] Status Extract(std::string_view src, std::string_view dest, const std::vector<std::string>& skip = {});

// The sum of the uncompressed sizes that the entries of `src` declare
// (those under a top-level name of `skip` left out).
[[nodiscard]] Result<uint64_t> DeclaredSize(std::string_view src, const std::vector<std::string>& skip = {});

// Fails with "the archive needs <n> bytes but only <m> bytes are free in
// <dir>" when DeclaredSize(src) exceeds the free space of the file system
// holding `dir` (its nearest existing ancestor when it does not exist).
[[nodiscard]] Status CheckFits(std::string_view src, std::string_view dir);

// The bytes available to this process on the file system holding `dir`;
// replaceable so tests can pretend a disk is nearly full. Returns the
// previous function (empty for the real one).
using FreeSpaceFunc = std::function<Result<uint64_t>(std::string_view dir)>;
FreeSpaceFunc setFreeSpaceFunc(FreeSpaceFunc fn);
[[nodiscard]] Result<uint64_t> FreeSpace(std::string_view dir);

}  // namespace qs::archive
