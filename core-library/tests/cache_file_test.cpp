// Cache files: the bytes of a file, every way a file can be refused, the choice of the
// newest file in a directory, atomic writes and what they never replace, all-or-nothing
// restores and the lines printed on standard output.

#include "tarq/cache_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_builder.hpp"
#include "expect_failure.hpp"
#include "tarq/operators/extremes.hpp"
#include "tarq/operators/mean_sum.hpp"
#include "tarq/state_encoding.hpp"

namespace tarq {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using codec::Bytes;
using testing::ByteBuilder;

// The node types the tests share: a rolling_sum and a rolling_max, both with operator states, and
// an add built from a kernel.
const NodeType kSum(NodeTag::rolling_sum, WindowFreqPayload{4, 1, 1});
const NodeType kMax(NodeTag::rolling_max, WindowPayload{3, 1});
const NodeType kAdd(NodeTag::add, BinaryKernel{&kernel_add});

// Builds a node over instruments a and b with the given values and key. The node gets fresh
// operator states only when operator_kind_for finds a kind for its type. It is then wrapped, so
// that the tests can lock, poison and snapshot it.
NodeRef plain_node(const NodeType& type, const std::string& key, ValueVector values = {1.0, 2.0}) {
  Node node = Node::new_(type, share_instruments({"a", "b"}), share_values(std::move(values)));
  node.key = key;
  if (const OperatorKind* kind = operator_kind_for(type.tag())) {
    OperatorStates ops = kind->make(type);
    node.state = std::move(ops.state);
    node.state2 = std::move(ops.state2);
  }
  return NodeRef::wrap(std::move(node));
}

// Throws while the node's lock is held, so the lock is dropped during unwinding. The assertion
// checks that this left the node poisoned.
void poison(const NodeRef& node) {
  try {
    NodeLock lock = node.lock();
    throw std::runtime_error("failure while locked");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(node.poisoned());
}

// A cache file as it is written to disk: the encoded payload, compressed.
Bytes file_of(const CacheMap& records) { return compress_cache_payload(encode_cache_payload(records)); }

// Two records: a rolling_sum with a window state for a inserted by hand, and an add node holding a
// single NaN value. Each record is keyed by the node's key.
CacheMap sample_records() {
  CacheMap records;
  NodeRef sum = plain_node(kSum, "sum-key");
  {
    NodeLock lock = sum.lock();
    EXPECT_TRUE(lock->state->as_any_mut<RollingMeanSum>()->rolling_window.insert("a", {4, 1, 0, {}, 0.0, false, 0.0, 0.0}));
  }
  // A record is a snapshot of the node taken while its lock is held.
  records["sum-key"] = snapshot_node_state(*sum.lock());
  records["add-key"] = snapshot_node_state(*plain_node(kAdd, "add-key", {kNaN}).lock());
  return records;
}

// Runs `call` in a child process, so that a call that blocks or crashes fails one test
// instead of the run: the child's exit code, or -1 when it was killed (after `seconds`).
int exit_code_in_child(const std::function<int()>& call, unsigned seconds = 20) {
  // Flushing before the fork keeps buffered output from being written twice, once by each process.
  std::fflush(stdout);
  // In the child, alarm ends the process after `seconds` if the call blocks. waitpid then reports
  // no normal exit, which this function returns as -1.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    int code = 3;
    try {
      code = call();
    } catch (...) {
      // An exception from the call becomes exit code 4 instead of unwinding through the test
      // framework's copy in the child.
      code = 4;
    }
    // _exit skips the exit handlers and static destructors the child inherited, so only this
    // explicit flush writes the child's output.
    std::fflush(stdout);
    ::_exit(code);
  }
  int status = 0;
  // -2 when the fork or the wait failed, kept apart from -1 for a child that was killed.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `call` with what it prints on standard output captured and dropped, also when it
// throws (so that the report of a failure is not captured with it).
template <class Call>
decltype(auto) quietly(Call&& call) {
  // Capture starts in the constructor and is read and dropped in the destructor. The capture
  // therefore ends even when the call throws, and the failure report printed afterwards is not
  // swallowed.
  struct Capture {
    Capture() { ::testing::internal::CaptureStdout(); }
    ~Capture() { static_cast<void>(::testing::internal::GetCapturedStdout()); }
  } capture;
  // decltype(auto) passes on the call's result type unchanged, void included.
  return std::forward<Call>(call)();
}

// lstat describes a link itself rather than its target, so the tests can check that links and
// special files were left as they were. A failed lstat is reported and yields a zeroed stat.
struct stat lstat_of(const std::string& path) {
  struct stat info{};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// Each test gets a new directory from mkdtemp under /tmp, removed with everything in it after the
// test.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/tarq-cache-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const Bytes& bytes) const {
    std::ofstream(path(name), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  Bytes read(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // Sorted, so that comparisons do not depend on the order in which the directory lists its
  // entries.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

// The exact bytes of the smallest file fix the format: any change to its header or its block shows
// here.
TEST(CacheFileBytes, AnEmptyMapIsThirteenBytes) {
  EXPECT_EQ(file_of({}), (Bytes{0x08, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(parse_cache_file(file_of({})).empty());
}

TEST(CacheFileBytes, RecordsComeBackWhole) {
  const CacheMap records = sample_records();
  const CacheMap parsed = parse_cache_file(file_of(records));
  ASSERT_EQ(parsed.size(), records.size());
  for (const auto& [key, record] : records) {
    ASSERT_TRUE(parsed.contains(key)) << key;
    EXPECT_EQ(codec::encode(parsed.at(key)), codec::encode(record)) << key;
  }
  // A later entry of the same key replaces the earlier one; bytes after the last entry
  // are ignored.
  const Cache& add = records.at("add-key");
  // Two entries of key k, the sum record first and the add record second. Parsing must keep only
  // the add record, and the byte 0xEE after the two entries must be ignored.
  const Bytes payload = ByteBuilder()
                            .u64(2)
                            .text("k")
                            .raw(codec::encode(records.at("sum-key")))
                            .text("k")
                            .raw(codec::encode(add))
                            .u8(0xEE)
                            .bytes();
  const CacheMap replaced = parse_cache_file(compress_cache_payload(payload));
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(codec::encode(replaced.at("k")), codec::encode(add));
}

TEST(CacheFileBytes, EveryTruncationAndEveryFlippedByteFailsCleanly) {
  const Bytes file = file_of(sample_records());
  // Every prefix shorter than the whole file, the empty one included, must throw OperationFailure.
  for (std::size_t n = 0; n < file.size(); ++n) {
    EXPECT_THROW(parse_cache_file(std::span(file).first(n)), OperationFailure) << n << " bytes";
  }
  // A flipped byte either still reads or fails with a failure of the core; nothing else.
  for (std::size_t i = 0; i < file.size(); ++i) {
    // Four masks per byte: the lowest bit, a middle bit, the highest bit and all eight. The parse
    // may succeed or throw a Failure, but any other exception or a crash fails the test.
    for (std::uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
      Bytes corrupt = file;
      corrupt[i] ^= mask;
      try {
        static_cast<void>(parse_cache_file(corrupt));
      } catch (const Failure&) {
      }
    }
  }
}

TEST(CacheFileBytes, FilesThatAreNotOneValidBlockAreRefused) {
  const Bytes empty_payload = ByteBuilder().u64(0).bytes();
  struct Case {
    const char* name;
    Bytes file;
    std::string message;
  };
  // The first four bytes of each file give the declared payload size, and the rest is the block.
  // The last three cases compress a well-formed block around a bad payload. A presence byte at
  // offset 25 comes after 8 for the count, 9 for the key "k" and 8 for the empty text. The bad
  // key's bytes begin at 16, after the count and the key's length.
  const Case cases[] = {
      {"four bytes", {8, 0, 0, 0}, "cache file of 4 bytes is too short: a 4-byte size and an LZ4 block are needed"},
      {"a size no block of this length can reach", ByteBuilder().u32(1u << 30).u8(0x80).u64(0).bytes(),
       "declared payload size 1073741824 is more than an LZ4 block of 9 bytes can hold"},
      {"a block ending right after a match",
       ByteBuilder().u32(8).u8(0x40).u8('a').u8('b').u8('c').u8('d').u8(4).u8(0).bytes(),
       "invalid LZ4 block"},
      {"a match reaching before the output", ByteBuilder().u32(9).u8(0x10).u8('a').u8(5).u8(0).u8(0x10).u8('b').bytes(),
       "invalid LZ4 block"},
      {"more output than declared", ByteBuilder().u32(4).u8(0x80).u64(0).bytes(), "invalid LZ4 block"},
      {"a block cut inside its literals", ByteBuilder().u32(8).u8(0x80).u32(0).bytes(), "invalid LZ4 block"},
      {"a payload that is not a map", ByteBuilder().u32(3).u8(0x30).u8(1).u8(2).u8(3).bytes(),
       "unexpected end of input: 8 bytes needed, 3 left at offset 0"},
      {"a presence byte of 2",
       compress_cache_payload(ByteBuilder().u64(1).text("k").text("").u8(2).u64(0).u64(0).bytes()),
       "invalid optional tag: 2 at offset 25"},
      {"a key that is not UTF-8",
       compress_cache_payload(ByteBuilder().u64(1).text("\xC3\x28").text("").u8(0).u8(0).byte_string(empty_payload).u64(0).bytes()),
       "invalid UTF-8: byte 0 of a text of 2 bytes at offset 16"},
      {"an entry count of 2^40", compress_cache_payload(ByteBuilder().u64(std::uint64_t{1} << 40).u64(0).bytes()),
       "unexpected end of input: 1099511627776 elements of at least 34 bytes each cannot fit in the 8 bytes left at "
       "offset 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      static_cast<void>(parse_cache_file(c.file));
      ADD_FAILURE() << "accepted";
    } catch (const OperationFailure& e) {
      // rfind from position 0 is a prefix test: the error text must begin with the expected
      // message, and whatever follows it is allowed.
      EXPECT_EQ(std::string(e.what()).rfind("operation failed: " + c.message, 0), 0u) << e.what();
    }
  }
  // A block that produces fewer bytes than declared gives the shorter payload.
  EXPECT_TRUE(parse_cache_file(ByteBuilder().u32(100).u8(0x80).u64(0).bytes()).empty());
}

TEST(CacheFileBytes, APayloadTooLargeForOneBlockIsRefusedBeforeItIsRead) {
  // Address space that is never touched: the size alone decides.
  const std::size_t size = std::size_t{1} << 31;
  // MAP_NORESERVE maps 2^31 readable bytes without backing memory. Because the size is checked
  // before any read, no page is touched.
  void* region = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  EXPECT_FAILURE(Failure, compress_cache_payload(std::span(static_cast<const std::uint8_t*>(region), size)),
                 "cache payload of 2147483648 bytes is too large: one file holds at most 2113929216 bytes");
  ::munmap(region, size);
}

// cache_file_name formats in local time, so each case sets TZ and calls tzset to make the change
// take effect. The instant 1700000000 reads as 22:13:20 in UTC, as 07:13:20 the next day at nine
// hours east, and as 17:13:20 at five hours west.
TEST(CacheFileNames, LocalTimeNamesAndJoinedPaths) {
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  struct Case {
    const char* tz;
    std::time_t when;
    const char* name;
  };
  for (const Case& c : {Case{"UTC0", 0, "1970-01-01-00-00-00.cache"},
                        Case{"UTC0", 1700000000, "2023-11-14-22-13-20.cache"},
                        Case{"JST-9", 1700000000, "2023-11-15-07-13-20.cache"},
                        Case{"EST5", 1700000000, "2023-11-14-17-13-20.cache"}}) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(cache_file_name(c.when), c.name) << c.tz;
  }
  // The caller's TZ is put back, or removed when it was unset, so later tests see the original
  // local time.
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  // join_path adds a slash only when the directory does not already end in one, and an empty
  // directory leaves the name alone.
  EXPECT_EQ(join_path("d", "f"), "d/f");
  EXPECT_EQ(join_path("d/", "f"), "d/f");
  EXPECT_EQ(join_path("/", "f"), "/f");
  EXPECT_EQ(join_path("", "f"), "f");
}

using LatestCachePath = TempDir;

TEST_F(LatestCachePath, PicksTheGreatestRegularCacheFile) {
  // An empty directory is a MissingValueFailure; a missing directory, checked last, is an
  // OperationFailure.
  EXPECT_THROW(latest_cache_path(dir_), MissingValueFailure);
  write("2024-01-01-00-00-00.cache", {1});
  write("2024-01-02-00-00-00.cache", {2});
  write("2024-01-02-00-00-00.cache.bak", {3});               // another extension
  write("zzz.txt", {4});                                     // a stray file
  write(".2024-01-03-00-00-00.cache.tmp-7-0", {5});          // a leftover temporary file
  fs::create_directory(path("2099-01-01-00-00-00.cache"));   // a directory
  fs::create_symlink(path("nowhere"), path("2098-01-01-00-00-00.cache"));  // a dangling link
  fs::create_directory_symlink(path("2099-01-01-00-00-00.cache"), path("2097-01-01-00-00-00.cache"));
  // Only names ending in .cache count, and only when they are regular files or links to regular
  // files. The directory, the dangling link and the link to a directory all sort later and are
  // passed over, so the greatest remaining name wins.
  EXPECT_EQ(latest_cache_path(dir_), path("2024-01-02-00-00-00.cache"));
  // A trailing slash on the directory gives the same path, with no doubled slash.
  EXPECT_EQ(latest_cache_path(dir_ + "/"), path("2024-01-02-00-00-00.cache"));

  fs::create_symlink(path("2024-01-01-00-00-00.cache"), path("2096-01-01-00-00-00.cache"));  // links to a file
  // A link to a regular file counts by its own name, and the link's path is returned, not its
  // target's.
  EXPECT_EQ(latest_cache_path(dir_), path("2096-01-01-00-00-00.cache"));

  EXPECT_THROW(latest_cache_path(path("missing")), OperationFailure);
}

TEST_F(LatestCachePath, EntriesThatCannotBeExaminedArePassedOverInEveryOrder) {
  // Regression: the scan failed on an entry it could not stat, whenever the entry's name
  // sorted after the best file found so far.
  write("m.cache", {1});
  write("plain", {2});
  // Links that cannot be resolved, each in a different way: a loop on itself, a loop of two, a
  // path through a regular file, and a target name longer than the file system accepts. Some sort
  // before the one good file and some after it.
  fs::create_symlink("a.cache", path("a.cache"));    // a loop, sorting before the file
  fs::create_symlink("z2.cache", path("z1.cache"));  // a loop of two, sorting after it
  fs::create_symlink("z1.cache", path("z2.cache"));
  fs::create_symlink("plain/x", path("y.cache"));                    // through a file: not a directory
  fs::create_symlink(std::string(300, 'n'), path("x.cache"));        // a name too long to look up
  EXPECT_EQ(latest_cache_path(dir_), path("m.cache"));

  // An entry behind a directory that cannot be searched, seen by a process that may not
  // search it.
  fs::create_directory(path("locked"));
  write("locked/w.cache", {3});
  fs::create_symlink("locked/w.cache", path("w.cache"));
  // With no permissions on locked, w.cache's target cannot be reached by a process without special
  // rights. The test directory is opened to others, so that such a child can still list it.
  fs::permissions(path("locked"), fs::perms::none);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const int code = exit_code_in_child([&] {
    // A root child ignores directory permissions, so it first switches to group and user 65534,
    // setgid before setuid, since no group change is allowed once root is given up. 5 reports that
    // the switch failed.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 5;
    return latest_cache_path(dir_) == path("m.cache") ? 0 : 1;
  });
  // Permissions are put back before the check, so that remove_all in TearDown can enter the
  // directory.
  fs::permissions(path("locked"), fs::perms::owner_all);
  EXPECT_EQ(code, 0);
}

using CacheFileIo = TempDir;

TEST_F(CacheFileIo, DumpAndRestorePrintTheirLinesAndRestoreEveryNodeOfTheList) {
  const NodeRef sum = plain_node(kSum, "io-sum");
  const NodeRef max = plain_node(kMax, "io-max", {5.0});
  {
    NodeLock lock = sum.lock();
    // The fifth field of the window state is its sum, 9.0, which the restore must bring back for
    // io-sum.
    ASSERT_TRUE(lock->state->as_any_mut<RollingMeanSum>()->rolling_window.insert("a", {4, 1, 1, {}, 9.0, false, 0, 0}));
  }
  const std::vector<NodeRef> nodes = {sum, max};
  const std::string file = path("one.cache");
  ::testing::internal::CaptureStdout();
  dump_cache_file(file, nodes);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Dumping cache to file: " + file + "\n");
  // The dump leaves only its target; no temporary file stays beside it.
  EXPECT_EQ(names(), std::vector<std::string>{"one.cache"});  // no temporary file left behind

  const NodeRef sum_again = plain_node(kSum, "io-sum");
  const NodeRef other = plain_node(kAdd, "io-other");
  ::testing::internal::CaptureStdout();
  // other is listed first and has no record, which is only reported in a printed line. sum_again
  // receives the record written for io-sum.
  restore_from_cache_file(std::vector<NodeRef>{other, sum_again}, file);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Loading cache from file: " + file + "\nNo cache found for node: io-other\n");
  EXPECT_EQ(sum_again.lock()->state->as_any<RollingMeanSum>()->rolling_window.at("a").sum, 9.0);
}

TEST_F(CacheFileIo, ARestoreWithOneBadRecordChangesNoNodeAndPoisonsNone) {
  const NodeRef sum = plain_node(kSum, "all-sum");
  const NodeRef max = plain_node(kMax, "all-max");
  CacheMap records;
  records["all-sum"] = snapshot_node_state(*plain_node(kSum, "x", {42.0}).lock());
  // all-max gets a rolling_sum record, which cannot fit a rolling_max node, while the all-sum
  // record fits its node.
  records["all-max"] = snapshot_node_state(*plain_node(kSum, "y").lock());  // a rolling_sum record
  write("bad.cache", file_of(records));

  // The state pointer and the values are kept, to show that after the failed restore sum still
  // holds both, although its own record fit.
  const RollingOperator* sum_op = sum.lock()->state.get();
  const SharedValues sum_values = sum.lock()->values;
  ::testing::internal::CaptureStdout();
  EXPECT_FAILURE(Failure, restore_from_cache_file(std::vector<NodeRef>{sum, max}, path("bad.cache")),
                 "cache record of type rolling_sum does not fit node all-max of type rolling_max");
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(sum.poisoned());
  EXPECT_FALSE(max.poisoned());
  EXPECT_EQ(sum.lock()->state.get(), sum_op);
  EXPECT_EQ(sum.lock()->values, sum_values);
}

TEST_F(CacheFileIo, AFailedWriteKeepsThePreviousFileAndLeavesNothingElse) {
  const NodeRef good = plain_node(kSum, "keep-good");
  const NodeRef bad = plain_node(kMax, "keep-bad");
  const std::string file = path("keep.cache");
  ::testing::internal::CaptureStdout();
  dump_cache_file(file, std::vector<NodeRef>{good});
  const Bytes before = read("keep.cache");
  poison(bad);
  // bad's poisoned lock makes the second dump throw. The first dump's file must keep its bytes,
  // and no temporary file may remain.
  EXPECT_THROW(dump_cache_file(file, std::vector<NodeRef>{good, bad}), PoisonedLockFailure);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(read("keep.cache"), before);
  EXPECT_EQ(names(), std::vector<std::string>{"keep.cache"});
}

TEST_F(CacheFileIo, FilesThatCannotBeCreatedOrRead) {
  const std::vector<NodeRef> none;
  fs::create_directory(path("sub"));
  ::testing::internal::CaptureStdout();
  // Each message ends with the system's error text: a missing parent directory or a directory at
  // the path refuses both writing and loading.
  EXPECT_FAILURE(Failure, dump_cache_file(path("missing/x.cache"), none),
                 "Fail to create cache file! No such file or directory");
  EXPECT_FAILURE(Failure, dump_cache_file(path("sub"), none), "Fail to create cache file! Is a directory");
  EXPECT_FAILURE(Failure, load_cache_file(path("absent.cache")), "Fail to load cache file! No such file or directory");
  EXPECT_FAILURE(Failure, load_cache_file(path("sub")), "Fail to load cache file! Is a directory");
  write("plain", {1});
  // A regular file where the directory should be fails as an OperationFailure; an empty directory
  // holds no cache to restore and fails as a MissingValueFailure.
  EXPECT_THROW(cache_to_directory(path("plain"), none), OperationFailure);
  EXPECT_THROW(restore_from_directory(path("sub"), none), MissingValueFailure);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(CacheFileIo, APathHoldingANulIsRefusedBeforeAnyFileIsTouched) {
  // Regression: the path was cut at the NUL, so it named (and wrote or read) another file.
  const std::vector<NodeRef> first = {plain_node(kMax, "nul-first")};
  const std::vector<NodeRef> second = {plain_node(kMax, "nul-second")};
  // a and r/2024-01-01-00-00-00.cache are written first, so that a path cut at the NUL would land
  // on them. After every refused call only a and r are left, and a keeps its bytes.
  quietly([&] { dump_cache_file(path("a"), first); });
  fs::create_directory(path("r"));
  quietly([&] { dump_cache_file(path("r/2024-01-01-00-00-00.cache"), first); });
  const Bytes a = read("a");
  const std::string create = "Fail to create cache file! Invalid argument: the path holds a NUL byte";
  const std::string load = "Fail to load cache file! Invalid argument: the path holds a NUL byte";
  // The s suffix makes a std::string that keeps the embedded NUL; a plain literal would end at it.
  EXPECT_FAILURE(Failure, quietly([&] { dump_cache_file(path("a\0b.cache"s), second); }), create);
  EXPECT_FAILURE(Failure, quietly([&] { dump_cache_file(path("sub\0/x.cache"s), second); }), create);
  EXPECT_FAILURE(Failure, quietly([&] { cache_to_directory(path("new\0/dir"s), second); }), create);
  EXPECT_FAILURE(Failure, quietly([&] { load_cache_file(path("a\0zzz"s)); }), load);
  EXPECT_FAILURE(Failure, quietly([&] { restore_from_cache_file(second, path("a\0zzz"s)); }), load);
  EXPECT_FAILURE(Failure, quietly([&] { restore_from_directory(path("r\0zzz"s), second); }), load);
  EXPECT_THROW(latest_cache_path(path("r\0zzz"s)), OperationFailure);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "r"}));
  EXPECT_EQ(read("a"), a);
}

TEST_F(CacheFileIo, LinksAreFollowedAndTheReplacedFileKeepsItsModeAndOwner) {
  // Regression: the rename replaced the link itself with a regular file, and the new file
  // took the default mode.
  const std::vector<NodeRef> nodes = {plain_node(kMax, "link-max", {6.0})};
  write("real.cache", {1});
  // A relative link, an absolute link to that link, a dangling link and a link to itself.
  fs::create_symlink("real.cache", path("link.cache"));         // relative
  fs::create_symlink(path("link.cache"), path("chain.cache"));  // absolute, to a link
  fs::create_symlink("made.cache", path("dangling.cache"));
  fs::create_symlink("loop.cache", path("loop.cache"));
  const bool root = ::geteuid() == 0;
  // Each round dumps through two links to real.cache, which has this mode and, when running as
  // root, owner and group 65534. The file must stay a regular file with the same mode and owner,
  // and the links must stay links.
  for (const mode_t mode : {0600, 0640, 0444, 0755}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path("real.cache").c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(::chown(path("real.cache").c_str(), 65534, 65534), 0);
    }
    quietly([&] { dump_cache_file(path("chain.cache"), nodes); });
    EXPECT_TRUE(quietly([&] { return load_cache_file(path("real.cache")); }).contains("link-max"));
    const struct stat info = lstat_of(path("real.cache"));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, mode);
    if (root) {
      EXPECT_EQ(info.st_uid, 65534u);
      EXPECT_EQ(info.st_gid, 65534u);
    }
  }
  // A dangling link is followed too: the file is created at its target, made.cache.
  quietly([&] { dump_cache_file(path("dangling.cache"), nodes); });
  EXPECT_TRUE(quietly([&] { return load_cache_file(path("made.cache")); }).contains("link-max"));
  // The self loop is refused with the system's text for too many levels of links.
  EXPECT_FAILURE(Failure, quietly([&] { dump_cache_file(path("loop.cache"), nodes); }),
                 "Fail to create cache file! Too many levels of symbolic links");
  for (const char* link : {"link.cache", "chain.cache", "dangling.cache", "loop.cache"}) {
    EXPECT_TRUE(S_ISLNK(lstat_of(path(link)).st_mode)) << link;
  }
  // Only the links, the two real files and nothing else: no temporary file was left beside them.
  EXPECT_EQ(names(), (std::vector<std::string>{"chain.cache", "dangling.cache", "link.cache", "loop.cache",
                                               "made.cache", "real.cache"}));
}

TEST_F(CacheFileIo, EntriesThatAreNotRegularFilesAreWrittenThroughAndNeverReplaced) {
  // Regression: the rename replaced pipes, sockets and devices with a regular file.
  const std::vector<NodeRef> nodes = {plain_node(kMax, "through-max", {4.0})};
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path("socket").size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path("socket").c_str());
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink("/dev/null", path("null.cache"));
  // The system's text for ENXIO, which both the FIFO without a reader and the socket must produce.
  const std::string refused = "Fail to create cache file! No such device or address";

  // A pipe without a reader is refused at once, never waited on.
  EXPECT_EQ(exit_code_in_child([&] {
              // Run in a child under the alarm, so that a dump that blocked on the pipe is killed
              // and fails this test instead of hanging the run.
              return testing::fails_with<Failure>([&] { quietly([&] { dump_cache_file(path("fifo"), nodes); }); }, refused) ? 0 : 1;
            }),
            0);
  // With a reader, the file goes through the pipe (it fits in the pipe's buffer).
  const int reader = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  quietly([&] { dump_cache_file(path("fifo"), nodes); });
  // One read of up to 64 KiB takes everything written, since the whole file sits in the pipe.
  Bytes through(1 << 16);
  const ssize_t n = ::read(reader, through.data(), through.size());
  ::close(reader);
  ASSERT_GT(n, 0);
  through.resize(static_cast<std::size_t>(n));
  EXPECT_TRUE(parse_cache_file(through).contains("through-max"));

  EXPECT_FAILURE(Failure, quietly([&] { dump_cache_file(path("socket"), nodes); }), refused);
  ::close(socket);
  quietly([&] { dump_cache_file(path("null.cache"), nodes); });  // through the link, into the device

  // Each special entry kept its kind, and no regular file or temporary file was created beside
  // them.
  EXPECT_TRUE(S_ISFIFO(lstat_of(path("fifo")).st_mode));
  EXPECT_TRUE(S_ISSOCK(lstat_of(path("socket")).st_mode));
  EXPECT_TRUE(S_ISLNK(lstat_of(path("null.cache")).st_mode));
  EXPECT_TRUE(S_ISCHR(lstat_of("/dev/null").st_mode));
  EXPECT_EQ(names(), (std::vector<std::string>{"fifo", "null.cache", "socket"}));
}

TEST_F(CacheFileIo, EveryNameTheFileSystemAcceptsCanBeWrittenAndReplaced) {
  // Regression: names of 244 to 255 bytes failed, as the temporary name added a suffix.
  const std::vector<NodeRef> nodes = {plain_node(kMax, "long-max")};
  for (const std::size_t length : {7, 243, 244, 250, 255}) {
    SCOPED_TRACE(length);
    // The name is exactly `length` bytes: length - 6 n's plus the six bytes of ".cache". The
    // lengths reach 255, and the final check tries 256.
    const std::string name = std::string(length - 6, 'n') + ".cache";
    quietly([&] { dump_cache_file(path(name), nodes); });  // a new name
    quietly([&] { dump_cache_file(path(name), nodes); });  // a replaced file
    EXPECT_TRUE(quietly([&] { return load_cache_file(path(name)); }).contains("long-max"));
    // Only the named file is left after both the first dump and the replacing one.
    EXPECT_EQ(names(), std::vector<std::string>{name});
    // Removed, so the next length starts from an empty directory.
    fs::remove(path(name));
  }
  // One byte longer than the longest name tried is refused with the system's text for a name that
  // is too long.
  EXPECT_FAILURE(Failure, quietly([&] { dump_cache_file(path(std::string(256, 'n')), nodes); }),
                 "Fail to create cache file! File name too long");
}

TEST_F(CacheFileIo, ADirectoryCacheIsNamedByTheClockAndRestoredAsTheNewest) {
  const NodeRef max = plain_node(kMax, "dir-max", {3.0});
  // None of a/b/c exists yet, and cache_to_directory creates all three levels.
  const std::string nested = path("a/b/c");
  // The clock is read before and after the dump, so the file's name must match one of the two
  // seconds even when a second boundary falls during the dump.
  const std::time_t before = std::time(nullptr);
  ::testing::internal::CaptureStdout();
  cache_to_directory(nested, std::vector<NodeRef>{max});
  const std::time_t after = std::time(nullptr);
  const std::string printed = ::testing::internal::GetCapturedStdout();

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(nested)) files.push_back(entry.path().filename());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0] == cache_file_name(before) || files[0] == cache_file_name(after)) << files[0];
  EXPECT_EQ(printed, "Dumping cache to file: " + nested + "/" + files[0] + "\n");

  // A new node with the value 0 gets 3.0 back from the newest file in the directory.
  const NodeRef again = plain_node(kMax, "dir-max", {0.0});
  ::testing::internal::CaptureStdout();
  restore_from_directory(nested, std::vector<NodeRef>{again});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Loading cache from file: " + nested + "/" + files[0] + "\n");
  EXPECT_EQ(*again.lock()->values, ValueVector{3.0});
}

}  // namespace
}  // namespace tarq
