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

// A new temporary file beside `path`, named ".<name>.tmp-<pid>-<n>": hidden, and never
// ending in ".cache". Returns the descriptor and the name, or errno on failure.
std::pair<int, std::string> create_temporary_beside(const std::string& path) {
  static std::atomic<std::uint64_t> serial{0};
  const std::string dir = directory_of(path);
  const std::string prefix = (path.find('/') == std::string::npos ? std::string() : dir + "/") + "." +
                             file_name_of(path) + ".tmp-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + std::to_string(serial.fetch_add(1));
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return {fd, std::move(name)};
    if (errno != EEXIST) return {-1, {}};
  }
  return {-1, {}};
}

void sync_directory(const std::string& dir) noexcept {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  static_cast<void>(::fsync(fd));
  ::close(fd);
}

// Writes `bytes` to `path` through a temporary file renamed over it.
void write_file_atomically(const std::string& path, std::span<const std::uint8_t> bytes) {
  struct stat target;
  if (::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) {
    throw Failure("Fail to create cache file! " + system_error_text(EISDIR));
  }
  const std::pair<int, std::string> created = create_temporary_beside(path);
  if (created.first < 0) throw Failure("Fail to create cache file! " + system_error_text(errno));
  FileDescriptor file(created.first);
  const std::string& temporary = created.second;
  auto fail = [&](const std::string& what) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw OperationFailure(what + " " + path + ": " + system_error_text(error));
  };
  if (!write_all(file.get(), bytes.data(), bytes.size())) fail("cannot write");
  if (::fsync(file.get()) != 0) fail("cannot flush");
  if (!file.close()) fail("cannot write");
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail("cannot replace");
  sync_directory(directory_of(path));
}

codec::Bytes read_whole_file(const std::string& path) {
  auto fail = [](int error) -> codec::Bytes { throw Failure("Fail to load cache file! " + system_error_text(error)); };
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
    if (::stat(path.c_str(), &info) != 0) {
      // Gone since it was listed, or a dangling link: not a file to restore.
      if (errno == ENOENT) continue;
      throw OperationFailure("cannot read " + path + ": " + system_error_text(errno));
    }
    if (S_ISREG(info.st_mode)) best = std::string(name);
  }
  if (!best) throw MissingValueFailure("no cache file in " + dir);
  if (codec::find_invalid_utf8(*best) != std::string_view::npos) {
    throw MissingValueFailure("the newest cache file's name is not valid UTF-8");
  }
  return join_path(dir, *best);
}

void dump_cache_file(const std::string& path, std::span<const NodeRef> nodes) {
  print_line("Dumping cache to file: ", path);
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
  if (!dir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw OperationFailure("cannot create " + dir + ": " + error.message());
  }
  dump_cache_file(join_path(dir, cache_file_name(std::time(nullptr))), nodes);
}

void restore_from_directory(const std::string& dir, std::span<const NodeRef> nodes) {
  restore_from_cache_file(nodes, latest_cache_path(dir));
}

}  // namespace tarq
