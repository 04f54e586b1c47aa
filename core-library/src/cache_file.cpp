#include "tarq/cache_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tarq/failure.hpp"

namespace tarq {

namespace {

constexpr std::string_view kCacheExtension = ".cache";
// No LZ4 sequence produces more than 255 bytes per byte of block.
constexpr std::uint64_t kMaxExpansion = 255;

std::string system_error_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// One line on the process's standard output, written at once.
void print_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A file descriptor closed on every path.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now and reports close's own error (a deferred write error) as errno.
  bool close() noexcept {
    const int fd = std::exchange(fd_, -1);
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, const std::uint8_t* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The C library reads a path up to its first NUL, so a path holding one would name
// another file: such a path is refused before any file is touched.
bool holds_nul(const std::string& path) noexcept { return path.find('\0') != std::string::npos; }
std::string nul_path_error() { return system_error_text(EINVAL) + ": the path holds a NUL byte"; }

[[noreturn]] void fail_to_create(const std::string& error) { throw Failure("Fail to create cache file! " + error); }
[[noreturn]] void fail_to_load(const std::string& error) { throw Failure("Fail to load cache file! " + error); }

// As many links as the kernel follows in one path before it reports a loop.
constexpr int kMaxLinkHops = 40;

// The entry that a write to `path` lands on, with every symbolic link of its last
// component followed, as open() follows them. `info` describes that entry when it exists.
struct WriteTarget {
  std::string path;
  bool exists = false;
  struct stat info{};
};

// errno on failure.
std::optional<WriteTarget> resolve_write_target(const std::string& path) {
  WriteTarget target{path};
  for (int hops = 0;; ++hops) {
    if (::lstat(target.path.c_str(), &target.info) != 0) {
      if (errno != ENOENT) return std::nullopt;
      return target;  // an absent name (or the absent target of a dangling link)
    }
    if (!S_ISLNK(target.info.st_mode)) {
      target.exists = true;
      return target;
    }
    if (hops == kMaxLinkHops) {
      errno = ELOOP;
      return std::nullopt;
    }
    std::string link(static_cast<std::size_t>(target.info.st_size > 0 ? target.info.st_size : 255) + 1, '\0');
    ssize_t n;
    while ((n = ::readlink(target.path.c_str(), link.data(), link.size())) == static_cast<ssize_t>(link.size())) {
      link.resize(link.size() * 2);
    }
    if (n < 0) return std::nullopt;
    link.resize(static_cast<std::size_t>(n));
    const std::size_t slash = target.path.rfind('/');
    if ((!link.empty() && link.front() == '/') || slash == std::string::npos) {
      target.path = std::move(link);
    } else {
      target.path = target.path.substr(0, slash + 1) + link;
    }
  }
}

#ifdef O_PATH
constexpr int kDirectoryHandleFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int kDirectoryHandleFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// A name for a temporary entry of the target's directory: short whatever the target's
// name (so that every legal name can be replaced), hidden, and never ending in ".cache",
// so it is never restored.
std::string temporary_name() {
  static std::atomic<std::uint64_t> serial{0};
  return ".tarq-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1)) + ".tmp";
}

// The new file takes the permission bits of the file it replaces, and its owner where the
// process may set it (else its group where it may).
void take_ownership_and_mode(int fd, const struct stat* replaced) noexcept {
  if (replaced == nullptr) return;
  if (replaced->st_uid != ::geteuid() || replaced->st_gid != ::getegid()) {
    if (::fchown(fd, replaced->st_uid, replaced->st_gid) != 0) {
      static_cast<void>(::fchown(fd, static_cast<uid_t>(-1), replaced->st_gid));
    }
  }
  static_cast<void>(::fchmod(fd, replaced->st_mode & 07777));
}

void sync_directory(int dir) noexcept {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  static_cast<void>(::fsync(fd));
  ::close(fd);
}

#ifdef O_TMPFILE
// Gives the unnamed file `fd` the name `name` in `dir`: 0, or errno.
int link_unnamed(int fd, int dir, const char* name) noexcept {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), dir, name, AT_SYMLINK_FOLLOW) == 0) return 0;
  const int error = errno;
  if (error == EEXIST) return error;
  // Without /proc, a process that may link any descriptor can still do so directly.
  if (::linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0) return 0;
  return error;
}

// Writes through an unnamed file of `dir`, which gets a name only once it is complete,
// so that a process killed on the way leaves nothing behind. False when the file system
// offers no unnamed files or cannot link one in; nothing is left behind then either.
bool replace_through_unnamed_file(int dir, const std::string& name, const std::string& path,
                                  const struct stat* replaced, std::span<const std::uint8_t> bytes) {
  FileDescriptor file(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (file.get() < 0) return false;
  take_ownership_and_mode(file.get(), replaced);
  auto fail = [&](const std::string& what) {
    const int error = errno;
    throw OperationFailure(what + " " + path + ": " + system_error_text(error));
  };
  if (!write_all(file.get(), bytes.data(), bytes.size())) fail("cannot write");
  if (::fsync(file.get()) != 0) fail("cannot flush");

  // An absent name is linked in directly. linkat never replaces an entry, so a name that
  // exists (or appeared meanwhile) is replaced by a rename from a temporary name.
  if (replaced == nullptr && link_unnamed(file.get(), dir, name.c_str()) == 0) {
    if (!file.close()) {
      const int error = errno;
      ::unlinkat(dir, name.c_str(), 0);
      errno = error;
      fail("cannot write");
    }
    return true;
  }
  std::string temporary;
  for (int attempt = 0;; ++attempt) {
    temporary = temporary_name();
    const int error = link_unnamed(file.get(), dir, temporary.c_str());
    if (error == 0) break;
    if (error != EEXIST || attempt == 100) return false;
  }
  auto fail_linked = [&](const std::string& what) {
    const int error = errno;
    ::unlinkat(dir, temporary.c_str(), 0);
    errno = error;
    fail(what);
  };
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) fail_linked("cannot replace");
  // Closed only now, to keep the moment when the temporary name exists short.
  if (!file.close()) fail("cannot write");
  return true;
}
#endif

// Writes through a named temporary file of `dir` renamed over the target.
void replace_through_named_file(int dir, const std::string& name, const std::string& path,
                                const struct stat* replaced, std::span<const std::uint8_t> bytes) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = temporary_name();
    fd = ::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) fail_to_create(system_error_text(errno));
  }
  FileDescriptor file(fd);
  take_ownership_and_mode(file.get(), replaced);
  auto fail = [&](const std::string& what) {
    const int error = errno;
    ::unlinkat(dir, temporary.c_str(), 0);
    throw OperationFailure(what + " " + path + ": " + system_error_text(error));
  };
  if (!write_all(file.get(), bytes.data(), bytes.size())) fail("cannot write");
  if (::fsync(file.get()) != 0) fail("cannot flush");
  if (!file.close()) fail("cannot write");
  if (::renameat(dir, temporary.c_str(), dir, name.c_str()) != 0) fail("cannot replace");
}

// An existing entry that is neither a regular file nor a link (a pipe, a device, a
// socket, a directory) is never replaced: it is written through, as a plain open for
// writing would (O_TRUNC changes nothing but regular files). A pipe without a reader is
// refused at once rather than waited on; sockets and directories cannot be opened for
// writing.
void write_through(const std::string& entry, const std::string& path, std::span<const std::uint8_t> bytes) {
  FileDescriptor file(::open(entry.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) fail_to_create(system_error_text(errno));
  auto fail = [&](const std::string& what) {
    const int error = errno;
    throw OperationFailure(what + " " + path + ": " + system_error_text(error));
  };
  // The open itself was not to wait; the writes wait for a slow reader as usual.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail("cannot write");
  if (!write_all(file.get(), bytes.data(), bytes.size())) fail("cannot write");
  if (!file.close()) fail("cannot write");
}

// Writes `bytes` to `path`. A regular file or an absent name is replaced atomically: the
// bytes reach the disk under no name the target's readers could see before they are
// whole, and the directory is flushed after the new name is in place.
void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  const std::optional<WriteTarget> target = resolve_write_target(path);
  if (!target) fail_to_create(system_error_text(errno));
  if (target->exists && !S_ISREG(target->info.st_mode)) {
    write_through(target->path, path, bytes);
    return;
  }
  const struct stat* replaced = target->exists ? &target->info : nullptr;
  FileDescriptor dir(::open(directory_of(target->path).c_str(), kDirectoryHandleFlags));
  if (dir.get() < 0) fail_to_create(system_error_text(errno));
  const std::string name = file_name_of(target->path);
#ifdef O_TMPFILE
  if (!replace_through_unnamed_file(dir.get(), name, path, replaced, bytes))
#endif
    replace_through_named_file(dir.get(), name, path, replaced, bytes);
  sync_directory(dir.get());
}

codec::Bytes read_whole_file(const std::string& path) {
  auto fail = [](int error) -> codec::Bytes { fail_to_load(system_error_text(error)); };
  if (holds_nul(path)) fail_to_load(nul_path_error());
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(errno);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return fail(errno);
  codec::Bytes bytes;
  std::size_t size = 0;
  std::size_t capacity = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096;
  bytes.resize(capacity);
  for (;;) {
    if (size == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(file.get(), bytes.data() + size, bytes.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  bytes.resize(size);
  return bytes;
}

bool ends_with_extension(std::string_view name) noexcept {
  return name.size() >= kCacheExtension.size() && name.substr(name.size() - kCacheExtension.size()) == kCacheExtension;
}

}  // namespace

std::uint64_t max_cache_payload() noexcept { return LZ4_MAX_INPUT_SIZE; }

codec::Bytes encode_cache_payload(const CacheMap& records) { return codec::encode(records); }

CacheMap decode_cache_payload(std::span<const std::uint8_t> payload) {
  codec::Reader r(payload);
  CacheMap records;
  codec::read(r, records);
  return records;
}

codec::Bytes compress_cache_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() > max_cache_payload()) {
    throw Failure("cache payload of " + std::to_string(payload.size()) +
                  " bytes is too large: one file holds at most " + std::to_string(max_cache_payload()) + " bytes");
  }
  const int source_size = static_cast<int>(payload.size());
  const int bound = LZ4_compressBound(source_size);
  codec::Bytes file(4 + static_cast<std::size_t>(bound));
  codec::Writer header(std::span(file.data(), 4));
  header.fixed(static_cast<std::uint32_t>(payload.size()));
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(payload.data()),
                                           reinterpret_cast<char*>(file.data() + 4), source_size, bound);
  if (written <= 0) throw OperationFailure("LZ4 compression failed");
  file.resize(4 + static_cast<std::size_t>(written));
  file.shrink_to_fit();
  return file;
}

codec::Bytes decompress_cache_file(std::span<const std::uint8_t> file) {
  if (file.size() < 5) {
    throw OperationFailure("cache file of " + std::to_string(file.size()) +
                           " bytes is too short: a 4-byte size and an LZ4 block are needed");
  }
  codec::Reader header(file.first(4));
  const std::uint64_t declared = header.fixed<std::uint32_t>();
  const std::uint64_t block = file.size() - 4;
  if (block > static_cast<std::uint64_t>(INT32_MAX) || declared > static_cast<std::uint64_t>(INT32_MAX)) {
    throw OperationFailure("cache file too large for one LZ4 block (" + std::to_string(block) +
                           " bytes of block, payload size " + std::to_string(declared) + ")");
  }
  if (declared > block * kMaxExpansion) {
    throw OperationFailure("declared payload size " + std::to_string(declared) + " is more than an LZ4 block of " +
                           std::to_string(block) + " bytes can hold");
  }
  codec::Bytes payload(declared > 0 ? declared : 1);
  const int produced = LZ4_decompress_safe(reinterpret_cast<const char*>(file.data() + 4),
                                           reinterpret_cast<char*>(payload.data()), static_cast<int>(block),
                                           static_cast<int>(declared));
  if (produced < 0) {
    throw OperationFailure("invalid LZ4 block: fault at byte " + std::to_string(-static_cast<std::int64_t>(produced) - 1) +
                           " of " + std::to_string(block));
  }
  payload.resize(static_cast<std::size_t>(produced));
  return payload;
}

CacheMap parse_cache_file(std::span<const std::uint8_t> file) {
  const codec::Bytes payload = decompress_cache_file(file);
  return decode_cache_payload(payload);
}

std::string cache_file_name(std::time_t when) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) throw OperationFailure("cannot convert the time to local time");
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &local);
  return std::string(text, n) + std::string(kCacheExtension);
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string latest_cache_path(const std::string& dir) {
  if (holds_nul(dir)) throw OperationFailure("cannot list the directory: " + nul_path_error());
  DIR* stream = ::opendir(dir.empty() ? "." : dir.c_str());
  if (stream == nullptr) throw OperationFailure("cannot list " + dir + ": " + system_error_text(errno));
  std::optional<std::string> best;
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{stream};
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) throw OperationFailure("cannot list " + dir + ": " + system_error_text(errno));
      break;
    }
    const std::string_view name(entry->d_name);
    if (!ends_with_extension(name) || (best && name <= *best)) continue;
    struct stat info;
    const std::string path = join_path(dir, std::string(name));
    // An entry that cannot be examined (gone since it was listed, a dangling or looping
    // link, one behind a directory that cannot be searched) is no file to restore, like
    // any entry that is not a regular file.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) best = std::string(name);
  }
  if (!best) throw MissingValueFailure("no cache file in " + dir);
  if (codec::find_invalid_utf8(*best) != std::string_view::npos) {
    throw MissingValueFailure("the newest cache file's name is not valid UTF-8");
  }
  return join_path(dir, *best);
}

void dump_cache_file(const std::string& path, std::span<const NodeRef> nodes) {
  print_line("Dumping cache to file: ", path);
  if (holds_nul(path)) fail_to_create(nul_path_error());
  CacheMap records;
  records.reserve(nodes.size());
  for (const NodeRef& node : nodes) {
    NodeLock lock = node.lock();
    records.insert_or_assign(lock->key, snapshot_node_state(*lock));
  }
  const std::size_t size = codec::encoded_size(records);
  if (size > max_cache_payload()) {
    throw Failure("cache payload of " + std::to_string(size) + " bytes is too large: one file holds at most " +
                  std::to_string(max_cache_payload()) + " bytes");
  }
  codec::Bytes file;
  {
    const codec::Bytes payload = encode_cache_payload(records);
    records.clear();
    file = compress_cache_payload(payload);
  }
  write_file_atomically(path, file);
}

CacheMap load_cache_file(const std::string& path) {
  print_line("Loading cache from file: ", path);
  codec::Bytes payload;
  {
    const codec::Bytes file = read_whole_file(path);
    payload = decompress_cache_file(file);
  }
  return decode_cache_payload(payload);
}

void restore_from_cache_file(std::span<const NodeRef> nodes, const std::string& path) {
  const CacheMap records = load_cache_file(path);

  // Everything that will be applied is decoded and checked first, with no lock held
  // while it is, so that a bad record changes no node and poisons none.
  std::vector<std::string> keys(nodes.size());
  std::vector<std::optional<PreparedRestore>> prepared(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    NodeTag tag;
    {
      NodeLock lock = nodes[i].lock();
      keys[i] = lock->key;
      tag = lock->kind.tag();
    }
    const auto found = records.find(keys[i]);
    if (found != records.end()) prepared[i] = prepare_node_restore(tag, keys[i], found->second);
  }

  for (std::size_t i = 0; i < nodes.size(); ++i) {
    NodeLock lock = nodes[i].lock();
    if (prepared[i]) {
      apply_node_restore(*lock, std::move(*prepared[i]));
    } else {
      print_line("No cache found for node: ", keys[i]);
    }
  }
}

void cache_to_directory(const std::string& dir, std::span<const NodeRef> nodes) {
  // A directory path holding a NUL creates nothing: the file's path holds it too, and
  // dump_cache_file refuses it.
  if (!dir.empty() && !holds_nul(dir)) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw OperationFailure("cannot create " + dir + ": " + error.message());
  }
  dump_cache_file(join_path(dir, cache_file_name(std::time(nullptr))), nodes);
}

void restore_from_directory(const std::string& dir, std::span<const NodeRef> nodes) {
  if (holds_nul(dir)) fail_to_load(nul_path_error());
  restore_from_cache_file(nodes, latest_cache_path(dir));
}

}  // namespace tarq
