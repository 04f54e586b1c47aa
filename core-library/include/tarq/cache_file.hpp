#pragma once
// State cache files: the Cache records of a list of nodes, saved to and restored from
// one file.
//
// A file is a 4-byte little-endian payload size followed by one LZ4 block (no frame,
// no checksum) that decompresses to the payload: the map from node key to Cache record
// in the binary encoding. Files written by cache_to_directory are named after the local
// time ("%Y-%m-%d-%H-%M-%S.cache"), so within a directory the greatest name is the
// newest file.
//
// Writing a regular file or an absent name is atomic: the bytes go to an unnamed file in
// the target's directory, are flushed to disk, and only then get a name (for a name that
// exists, a short temporary one that does not end in ".cache" and is renamed over the
// target at once); the directory is flushed after. A failure or a crash never leaves a
// partial file under the target's name, never loses the file that was there, and leaves
// no other file behind. Where the file system has no unnamed files, a named temporary
// file takes their place. The new file keeps the permission bits of the file it
// replaces, and its owner where the process may set it. A symbolic link is followed,
// and its target replaced; any other existing entry (a pipe, a device) is written
// through as a plain open would, and never replaced: a pipe without a reader is refused
// with "Fail to create cache file!" instead of waited on.
//
// A path holding a NUL byte is refused before any file is touched ("Fail to create
// cache file!" or "Fail to load cache file!"): the system would read it only up to the
// NUL, so it would name another file.
//
// Restoring is all-or-nothing: the whole file is read, and every record that will be
// applied is decoded and checked against its node before any node changes.
//
// Informational lines go straight to the process's standard output:
// "Dumping cache to file: <path>", "Loading cache from file: <path>" and
// "No cache found for node: <key>".

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <unordered_map>

#include "tarq/binary_codec.hpp"
#include "tarq/node.hpp"
#include "tarq/node_snapshot.hpp"

namespace tarq {

using CacheMap = std::unordered_map<std::string, Cache>;

// The largest payload one file can hold: the most that one LZ4 block compresses (below
// the 4 GiB that the size field could describe).
std::uint64_t max_cache_payload() noexcept;

// The payload of a map, and back. decode throws codec::DecodeError.
codec::Bytes encode_cache_payload(const CacheMap& records);
CacheMap decode_cache_payload(std::span<const std::uint8_t> payload);

// The bytes of a file holding `payload`. Throws Failure for a payload larger than
// max_cache_payload().
codec::Bytes compress_cache_payload(std::span<const std::uint8_t> payload);
// The payload of a file's bytes. Throws OperationFailure when they are not a size field
// and a valid LZ4 block of at most that size; a declared size larger than a block of the
// file's length can produce is refused before anything is allocated.
codec::Bytes decompress_cache_file(std::span<const std::uint8_t> file);
// Both steps of reading, on a file's bytes: the records it holds.
CacheMap parse_cache_file(std::span<const std::uint8_t> file);

// "%Y-%m-%d-%H-%M-%S.cache" of `when` in the local time zone.
std::string cache_file_name(std::time_t when);
// `dir` and `name` joined with one separator (none added when dir ends with one).
std::string join_path(const std::string& dir, const std::string& name);
// The path of the regular file of `dir` whose name ends in ".cache" and is greatest in
// byte order; entries that cannot be examined are passed over. MissingValueFailure when
// there is none, or when that name is not valid UTF-8; OperationFailure when the
// directory cannot be listed.
std::string latest_cache_path(const std::string& dir);

// Writes the records of `nodes` (each taken under its lock) to `path`, atomically.
// "Fail to create cache file!" and the system error when the file cannot be created.
void dump_cache_file(const std::string& path, std::span<const NodeRef> nodes);
// Reads a whole file into its records. "Fail to load cache file!" and the system error
// when it cannot be read.
CacheMap load_cache_file(const std::string& path);
// Reads `path` and applies to each node the record of its key, all-or-nothing; a node
// whose key the file lacks keeps its state and is reported on standard output.
void restore_from_cache_file(std::span<const NodeRef> nodes, const std::string& path);

// Creates `dir` (with its parents) and writes a file named after the local time.
void cache_to_directory(const std::string& dir, std::span<const NodeRef> nodes);
// Restores from the newest cache file of `dir`.
void restore_from_directory(const std::string& dir, std::span<const NodeRef> nodes);

}  // namespace tarq
