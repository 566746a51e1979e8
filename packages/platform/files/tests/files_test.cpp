/*
 * Exercises atomic replacement, folder creation, bounded reading, file locking and descriptor
 * ownership on the real file system. FilesTest gives each test its own temporary directory and a
 * known umask, and its helpers look at the results without going through the code under test. The
 * lock tests need a second process, so they run flock(1), either kept running to hold the lock or
 * started briefly to probe it. The descriptor tests ask the kernel whether a number is still open.
 */
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vellmor/files/atomic_write.hpp"
#include "vellmor/files/descriptor.hpp"
#include "vellmor/files/file_error.hpp"
#include "vellmor/files/file_lock.hpp"
#include "vellmor/files/read_file.hpp"

namespace vellmor::files {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a modifiable
    // string; dir is taken from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "vellmor-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // The umask belongs to the whole process. A fixed start makes modes independent of the
    // caller's environment, and the old value is kept for TearDown.
    saved_umask = ::umask(022);
  }
  void TearDown() override {
    ::umask(saved_umask);
    // remove_all deletes symbolic links themselves and does not go through them.
    fs::remove_all(dir);
  }

  // A file that cannot be opened reads as an empty string here.
  static std::string content_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The stream is a temporary, so it is flushed and closed before put returns.
  static void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
  // lstat reports on a link itself, not on what it leads to. The mask drops the file type and
  // keeps the permission, setuid, setgid and sticky bits.
  static mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
  }
  // Names starting with a dot are listed as well, so a temporary file left behind by
  // atomic_replace would show up.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
  }

  fs::path dir;
  mode_t saved_umask = 0;
};

TEST_F(FilesTest, PrivateFileIs0600DespiteAnOpenUmask) {
  ::umask(0);
  const fs::path target = dir / "key";
  ASSERT_TRUE(write_private_file(target, "secret"));
  EXPECT_EQ(content_of(target), "secret");
  EXPECT_EQ(mode_of(target), 0600U);
  EXPECT_EQ(entries(), std::set<std::string>{"key"});
}

TEST_F(FilesTest, ModeIsExactWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // With umask 077 a file created as 0644 starts as 0600, so the mode has to be set again
  // afterwards. Umask 0777 and mode 0400 give a file without write permission, which can still be
  // filled through the descriptor that created it.
  const Case cases[] = {{077, 0644}, {022, 0660}, {0, 0640}, {0777, 0600}, {0, 0400}};
  for (const Case& c : cases) {
    ::umask(c.umask);
    const fs::path target = dir / "file";
    // On the first pass there is nothing to remove, which fs::remove reports by returning false,
    // not by throwing.
    fs::remove(target);
    ASSERT_TRUE(atomic_replace(target, "x", c.mode));
    EXPECT_EQ(mode_of(target), c.mode) << std::oct << "umask " << c.umask << " mode " << c.mode;
  }
}

TEST_F(FilesTest, ReplacesTheTargetByRenameNotInPlace) {
  const fs::path target = dir / "state.json";
  const fs::path old_link = dir / "old";
  put(target, "old content");
  fs::permissions(target, fs::perms(0644));
  // A second name for the same inode: writing in place would change what is read through it.
  fs::create_hard_link(target, old_link);

  ASSERT_TRUE(write_private_file(target, "new"));
  EXPECT_EQ(content_of(target), "new");
  EXPECT_EQ(mode_of(target), 0600U);
  // A new inode took the name: the old one, still reachable by its other link, is unchanged.
  EXPECT_EQ(content_of(old_link), "old content");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(entries(), (std::set<std::string>{"state.json", "old"}));
}

TEST_F(FilesTest, BinaryBytesAndEmptyContentRoundTrip) {
  const std::uint8_t raw[] = {0x00, 0xff, 0x0a, 0x00, 0x7f};
  const fs::path target = dir / "blob";
  ASSERT_TRUE(atomic_replace(target, std::span<const std::uint8_t>(raw), 0644));
  const auto bytes = read_file(target, 64);
  ASSERT_TRUE(bytes);
  // The length is given because the literal starts with a zero byte and would otherwise make an
  // empty string.
  EXPECT_EQ(*bytes, std::string("\x00\xff\x0a\x00\x7f", 5));

  ASSERT_TRUE(atomic_replace(target, "", 0644));
  // A limit of 0 still admits an empty file, since only a size above the limit is refused.
  const auto empty = read_file(target, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FilesTest, LargeContentIsWrittenWhole) {
  // 17 bytes more than 192 fills of read_file's 16 KiB buffer, so the end does not fall on a
  // buffer boundary.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, which does not divide a power-of-two block, so a lost or
  // doubled block would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  const fs::path target = dir / "big";
  ASSERT_TRUE(atomic_replace(target, big, 0644));
  const auto back = read_file(target, big.size());
  ASSERT_TRUE(back);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
  EXPECT_TRUE(*back == big);
}

TEST_F(FilesTest, SymlinkAtTargetIsReplacedNotFollowed) {
  const fs::path pointee = dir / "pointee";
  const fs::path target = dir / "link";
  put(pointee, "keep me");
  fs::create_symlink(pointee, target);

  ASSERT_TRUE(write_private_file(target, "new"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(content_of(target), "new");
  EXPECT_EQ(content_of(pointee), "keep me");
}

TEST_F(FilesTest, FailedRenameRemovesTheTemporaryAndLeavesTheTarget) {
  // A directory at the target: the temporary is written, then the rename fails.
  const fs::path target = dir / "taken";
  fs::create_directory(target);
  put(target / "inside", "untouched");

  const auto result = write_private_file(target, "new");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().operation, "rename");
  EXPECT_EQ(result.error().code, EISDIR);
  EXPECT_EQ(result.error().destination, target.string());
  // The temporary's name contains the pid and a counter, so only its folder can be predicted.
  EXPECT_EQ(fs::path(result.error().path).parent_path(), dir);
  EXPECT_EQ(result.error().to_string(),
            "rename " + result.error().path + " to " + target.string() + ": Is a directory");
  EXPECT_EQ(entries(), std::set<std::string>{"taken"});
  EXPECT_EQ(content_of(target / "inside"), "untouched");
}

TEST_F(FilesTest, MissingDirectoryFailsWithoutLeavingFiles) {
  const auto result = atomic_replace(dir / "absent" / "file", "x", 0644);
  ASSERT_FALSE(result);
  // Opening the parent folder is what fails, but it is reported as a failed creation of the
  // temporary file.
  EXPECT_EQ(result.error().operation, "create");
  EXPECT_TRUE(result.error().not_found());
  EXPECT_TRUE(entries().empty());
}

TEST_F(FilesTest, WorldWritableFolderIsRefusedWhenAsked) {
  const fs::path open_dir = dir / "open";
  fs::create_directory(open_dir);
  // Set explicitly, because the umask of 022 would have left the new folder at 0755.
  fs::permissions(open_dir, fs::perms(0777));
  const auto refused = write_private_file(open_dir / "alive", "1", FolderCheck::NotWorldWritable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EPERM);
  EXPECT_EQ(refused.error().to_string(), "use world-writable folder " + open_dir.string() + ": Operation not permitted");
  EXPECT_TRUE(fs::is_empty(open_dir));

  // Without the check the same folder is written, and a private folder passes the check.
  EXPECT_TRUE(write_private_file(open_dir / "alive", "1"));
  // mkdtemp made this folder with mode 0700, so others cannot write to it.
  ASSERT_TRUE(write_private_file(dir / "alive", "2", FolderCheck::NotWorldWritable));
  EXPECT_EQ(content_of(dir / "alive"), "2");
  EXPECT_EQ(mode_of(dir / "alive"), 0600U);
}

TEST_F(FilesTest, CreateFolderMakesExactlyTheModeAndAcceptsAnExistingFolder) {
  ::umask(077);
  const fs::path folder = dir / "state";
  ASSERT_TRUE(create_folder(folder, 0750));
  // The umask of 077 alone would have cut 0750 down to 0700.
  EXPECT_EQ(mode_of(folder), 0750U);
  fs::permissions(folder, fs::perms(0700));
  ASSERT_TRUE(create_folder(folder, 0750));
  EXPECT_EQ(mode_of(folder), 0700U);  // left as it was

  put(dir / "plain", "x");
  fs::create_symlink(folder, dir / "link");
  // The link leads to a real folder and is refused all the same, because create_folder looks at
  // the name with lstat.
  for (const char* name : {"plain", "link"}) {
    const auto refused = create_folder(dir / name, 0700);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().code, ENOTDIR) << name;
  }
  const auto missing_parent = create_folder(dir / "absent" / "state", 0700);
  ASSERT_FALSE(missing_parent);
  EXPECT_TRUE(missing_parent.error().not_found());
}

TEST_F(FilesTest, CreateFoldersMakesEveryMissingComponentWithExactlyTheMode) {
  ::umask(0);
  fs::create_directory(dir / "kept");
  fs::permissions(dir / "kept", fs::perms(0755));
  ASSERT_TRUE(create_folders(dir / "kept" / "a" / "b", 0700));
  EXPECT_EQ(mode_of(dir / "kept"), 0755U);
  EXPECT_EQ(mode_of(dir / "kept" / "a"), 0700U);
  EXPECT_EQ(mode_of(dir / "kept" / "a" / "b"), 0700U);
  // With every component in place, a second call has nothing to create and succeeds.
  ASSERT_TRUE(create_folders(dir / "kept" / "a" / "b", 0700));

  put(dir / "plain", "x");
  const auto refused = create_folders(dir / "plain" / "a", 0700);
  ASSERT_FALSE(refused);
  // The walk stops at "plain": it is no folder, mkdir finds the name taken, and create_folder
  // turns that into ENOTDIR before "a" is tried.
  EXPECT_EQ(refused.error().code, ENOTDIR);
}

TEST_F(FilesTest, ATemporaryStemNamesTheStagedFileAndAStaleOneDoesNotBlock) {
  // A leftover of another process under the stem's pattern.
  put(dir / ".stem-1-1.tmp", "stale");
  ASSERT_TRUE(atomic_replace(dir / "target", "new", 0600, FolderCheck::None, ".stem-"));
  EXPECT_EQ(content_of(dir / "target"), "new");
  // The leftover keeps its place because the new temporary carries this process's pid and the
  // current time in its name.
  EXPECT_EQ(entries(), (std::set<std::string>{".stem-1-1.tmp", "target"}));

  // A folder that cannot take the staged file names it in the error.
  const auto failed = atomic_replace(dir / "absent" / "target", "x", 0600, FolderCheck::None, ".stem-");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().operation, "create");
}

TEST_F(FilesTest, ReadFileGivesTheBytes) {
  put(dir / "config.toml", "a = 1\n");
  const auto bytes = read_file(dir / "config.toml", 1024);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "a = 1\n");
}

TEST_F(FilesTest, ReadFileTellsNotFoundApart) {
  const auto missing = read_file(dir / "none", 1024);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  EXPECT_EQ(missing.error().to_string(), "open " + (dir / "none").string() + ": No such file or directory");

  fs::create_directory(dir / "sub");
  // A folder can be opened for reading, so the refusal comes from the status check after the open.
  const auto directory = read_file(dir / "sub", 1024);
  ASSERT_FALSE(directory);
  EXPECT_FALSE(directory.error().not_found());
  EXPECT_EQ(directory.error().code, EISDIR);

  // Opening a FIFO for reading normally waits for a writer, and none exists here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const auto fifo = read_file(dir / "fifo", 1024);  // must not block
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().code, EINVAL);
}

TEST_F(FilesTest, ReadFileRefusesToFollowASymlink) {
  put(dir / "real", "data");
  fs::create_symlink(dir / "real", dir / "link");
  const auto result = read_file(dir / "link", 1024);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().operation, "open");
  EXPECT_EQ(result.error().code, ELOOP);
  EXPECT_FALSE(result.error().not_found());

  // A dangling link is refused the same way, not reported as a missing file.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const auto dangling = read_file(dir / "dangling", 1024);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().code, ELOOP);
}

TEST_F(FilesTest, ReadFileFollowsASymlinkWhenAsked) {
  put(dir / "real", "data");
  fs::create_symlink(dir / "real", dir / "link");
  const auto followed = read_file(dir / "link", 1024, Links::Follow);
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(followed) << followed.error().to_string();
  EXPECT_EQ(*followed, "data");

  // What the link leads to is judged like the file itself.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  const auto dangling = read_file(dir / "dangling", 1024, Links::Follow);
  ASSERT_FALSE(dangling);
  EXPECT_TRUE(dangling.error().not_found());
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "sub", dir / "to-folder");
  const auto folder = read_file(dir / "to-folder", 1024, Links::Follow);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, EISDIR);
}

TEST_F(FilesTest, ReadFileEnforcesTheSizeLimit) {
  put(dir / "ten", "0123456789");
  EXPECT_TRUE(read_file(dir / "ten", 10));
  // Ten bytes against a limit of 9: the size from fstat is enough to refuse it.
  const auto result = read_file(dir / "ten", 9);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, EFBIG);
  EXPECT_EQ(result.error().to_string(), "read " + (dir / "ten").string() + ": File too large");
}

// flock(1) of util-linux, the other process: runs `command` holding the file's lock.
class OtherHolder {
 public:
  // Forks flock with its standard output on a pipe and returns once the command has written a byte
  // or the pipe has closed. Commands must therefore print something first.
  OtherHolder(const fs::path& path, const char* command) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ready[1], STDOUT_FILENO);
      ::close(ready[0]);
      // -o: the command does not inherit the lock, so killing flock frees the file.
      ::execl("/usr/bin/flock", "flock", "-o", path.c_str(), "-c", command, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    char byte = 0;
    // If flock cannot be started, the child exits, the last write end closes and read returns 0,
    // so held_ stays false instead of the test hanging. This relies on the parent having closed
    // its own write end.
    held_ = ::read(ready[0], &byte, 1) == 1;  // the command's first output: the lock is flock's
    ::close(ready[0]);
  }
  ~OtherHolder() {
    // After a failed fork pid_ is -1, and kill with -1 would signal every process the caller may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// flock(1)'s verdict: 0 when it took the lock at once, 1 when someone holds it.
int try_from_another_process(const fs::path& path) {
  // With -n flock exits with 1 at once instead of waiting for the lock.
  const std::string command = "/usr/bin/flock -n " + path.string() + " true";
  const int status = std::system(command.c_str());
  // system gives a wait status, not an exit code; -1 matches neither verdict.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(FilesTest, FileLockIsHeldUntilItGoesAndItsFileIsPrivate) {
  const fs::path path = dir / "state.json.lock";
  {
    auto lock = FileLock::acquire(path);
    ASSERT_TRUE(lock) << lock.error().to_string();
    EXPECT_EQ(try_from_another_process(path), 1);
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600U);
    // Moved, it is still held.
    FileLock moved = std::move(*lock);
    EXPECT_EQ(try_from_another_process(path), 1);
  }
  // Both objects are gone by now: the moved-from one had nothing to close, and destroying `moved`
  // released the lock.
  EXPECT_EQ(try_from_another_process(path), 0);
}

TEST_F(FilesTest, FileLockWaitsForAnotherProcessAndGivesUpAfterItsWait) {
  const fs::path path = dir / "state.json.lock";
  {
    // flock keeps the lock while the command runs, here far longer than the 200 ms that acquire is
    // given.
    OtherHolder other(path, "echo locked; exec sleep 30");
    ASSERT_TRUE(other.held());
    const auto started = std::chrono::steady_clock::now();
    const auto refused = FileLock::acquire(path, milliseconds(200));
    ASSERT_FALSE(refused);
    // The start is taken before acquire sets its deadline, so giving up early would show as less
    // than 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(200));
    EXPECT_EQ(refused.error().operation, "lock");
    EXPECT_EQ(refused.error().code, EWOULDBLOCK);
  }
  // Let go a moment after the wait began: the lock is ours then.
  OtherHolder other(path, "echo locked; exec sleep 0.3");
  ASSERT_TRUE(other.held());
  const auto started = std::chrono::steady_clock::now();
  // The generous wait leaves room for a slow machine. The lock obtained is a temporary and is
  // released at the end of the statement.
  EXPECT_TRUE(FileLock::acquire(path, milliseconds(20'000)));
  // The bound is well under the 300 ms sleep because part of that may have passed before `started`
  // was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(100));
}

TEST_F(FilesTest, FileLockRefusesALinkAtThePath) {
  fs::create_symlink(dir / "elsewhere", dir / "state.json.lock");
  const auto lock = FileLock::acquire(dir / "state.json.lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().code, ELOOP);
  // Following the dangling link with O_CREAT would have created this file.
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// Nothing else opens files in between, so a closed number is not reused before it is checked.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Descriptor, ClosesWhatItHoldsWhenItGoesOrIsReplaced) {
  // The plain number is kept so that the kernel can be asked about it once its holder is gone.
  const int gone = open_null();
  { const Descriptor held(gone); }
  EXPECT_FALSE(is_open(gone));

  const int first = open_null();
  const int second = open_null();
  Descriptor held(first);
  held.reset(second);
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(held.get(), second);

  const int third = open_null();
  // Move assignment closes `second` and takes `third`; the emptied temporary then has nothing to
  // close.
  held = Descriptor(third);
  EXPECT_FALSE(is_open(second));
  EXPECT_EQ(held.get(), third);

  EXPECT_EQ(held.close(), 0);
  EXPECT_FALSE(is_open(third));
  EXPECT_FALSE(held);
  EXPECT_EQ(held.close(), 0);  // holding nothing: no close of -1 or of a number reused since
}

TEST(Descriptor, HandsItsDescriptorOnWithoutClosingIt) {
  const int fd = open_null();
  Descriptor target;
  {
    Descriptor source(fd);
    Descriptor middle(std::move(source));
    target = std::move(middle);
    EXPECT_FALSE(source);  // NOLINT(bugprone-use-after-move): a moved-from holder holds nothing
    EXPECT_FALSE(middle);  // NOLINT(bugprone-use-after-move)
  }
  EXPECT_TRUE(is_open(fd));  // neither moved-from holder closed it as it went
  EXPECT_EQ(target.get(), fd);

  Descriptor released(open_null());
  // After release the object holds -1, so moving it into `gone` and destroying that leaves the
  // number open.
  const int kept = released.release();
  { const Descriptor gone(std::move(released)); }
  EXPECT_TRUE(is_open(kept));
  // The test owns the number now and has to close it; a result of 0 also confirms it was still
  // open.
  EXPECT_EQ(::close(kept), 0);
}

TEST(FileError, TextNamesOperationPathsAndReason) {
  // The parentheses protect the commas inside the braces from the macro.
  EXPECT_EQ((FileError{"rename", "/x/y.tmp", EACCES, "/x/y"}).to_string(),
            "rename /x/y.tmp to /x/y: Permission denied");
  // An empty destination leaves out the "to" part.
  EXPECT_EQ((FileError{"fsync", "/x", EIO, {}}).to_string(), "fsync /x: Input/output error");
}

}  // namespace
}  // namespace vellmor::files
