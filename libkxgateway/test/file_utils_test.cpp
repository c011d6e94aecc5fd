/*
 * Checks atomic whole-file replacement and bounded whole-file reading. write_file_atomically
 * writes new bytes and renames them over the target, commit_file_atomically moves an already
 * written file into place, and the bounded read_file returns a file's bytes or throws. Each test
 * works in its own TempDir, where entries_in counts what is left so that a stray temporary file
 * fails the test, and mode_of reads permissions back. The crash test forks writers and kills them
 * at random moments to show that a reader only ever sees one complete content.
 */
#include "kx/gateway/utils/file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <string>
#include <utility>
#include <system_error>

#include "kx/testsupport/temp_dir.hpp"

namespace kx::utils {
namespace {

using kx::testsupport::read_file;
using kx::testsupport::TempDir;

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type,
// so a regular file with st_mode 0100644 yields 0644; a failed stat is reported by the EXPECT and
// the zero-filled struct then yields 0.
mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// directory_iterator skips . and .., so after a write a count of 1 means only the target remains.
std::size_t entries_in(const std::string& directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
    ++count;
  }
  return count;
}

TEST(WriteFileAtomicallyTest, NewFileGetsTheModeAndNoTemporaryStays) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  // Under umask 077 a plain create would lose the group and other bits, so finding 0644 afterwards
  // shows the requested mode is applied on purpose; the old mask is restored right after the call
  // so later tests run with it.
  const mode_t old_mask = ::umask(077);
  write_file_atomically(path, "{}", 0644);
  ::umask(old_mask);
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_EQ(mode_of(path), 0644u);
  // One entry: the temporary file used for the write is gone.
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileAtomicallyTest, ExistingFileKeepsItsModeAndGetsTheNewBytes) {
  TempDir dir;
  const std::string path = dir.write("pwfile", "kx_user:old\nother:x\n");
  // 0600 differs from the 0644 passed below, so mode_of tells whether an existing file keeps its
  // own mode.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const struct stat before = [&] {
    struct stat s {};
    ::stat(path.c_str(), &s);
    return s;
  }();
  // The four-byte string holds a NUL, so a write that stopped at the first NUL would leave only
  // "a".
  write_file_atomically(path, std::string("a\0b\n", 4), 0644);
  EXPECT_EQ(read_file(path), std::string("a\0b\n", 4));
  EXPECT_EQ(mode_of(path), 0600u);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // Owner and group are carried over to the replacement file.
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileAtomicallyTest, KeepsTheOwnerOfAFileOfAnotherUser) {
  // Only root can chown a file to another user, so without it the case is skipped rather than
  // failed.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to own files of other users";
  }
  TempDir dir;
  const std::string path = dir.write("owned", "x");
  // 1234 and 4321 are arbitrary ids that need no account; they only have to differ from the root
  // user running the test.
  ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);
  // Called without a mode, so the function's default applies.
  write_file_atomically(path, "y");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 4321u);
  EXPECT_EQ(read_file(path), "y");
}

TEST(WriteFileAtomicallyTest, FailureThrowsAndLeavesTheTargetAlone) {
  TempDir dir;
  // Missing directory.
  EXPECT_THROW(write_file_atomically(dir.file("missing/state.json"), "x"), std::system_error);
  // The target is a directory: the rename fails and the temporary file is removed again.
  std::filesystem::create_directory(dir.file("target"));
  dir.write("target/inside", "keep");
  // entries_in then finds only the "target" directory, so the temporary file made before the
  // failed rename was deleted.
  EXPECT_THROW(write_file_atomically(dir.file("target"), "x"), std::system_error);
  EXPECT_EQ(read_file(dir.file("target/inside")), "keep");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(CommitFileAtomicallyTest, WrittenFileTakesThePlaceOrIsRemoved) {
  TempDir dir;
  const std::string path = dir.file("passwords");
  dir.write("passwords", "old");
  dir.write("passwords.tmp", "new");
  // The source "passwords.tmp" is renamed onto "passwords", so afterwards one entry remains and it
  // holds "new".
  commit_file_atomically(dir.file("passwords.tmp"), path);
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(entries_in(dir.path()), 1u);

  // Failing rename (target is a directory): the written file goes, the target stays.
  std::filesystem::create_directory(dir.file("target"));
  dir.write("target/inside", "keep");
  dir.write("target.tmp", "x");
  // A failing rename throws, deletes the source and leaves the directory and its content
  // untouched.
  EXPECT_THROW(commit_file_atomically(dir.file("target.tmp"), dir.file("target")), std::system_error);
  EXPECT_EQ(read_file(dir.file("target/inside")), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir.file("target.tmp")));
  // A source that does not exist throws as well, and the target committed earlier keeps its
  // content.
  EXPECT_THROW(commit_file_atomically(dir.file("missing.tmp"), path), std::system_error);
  EXPECT_EQ(read_file(path), "new");
}

// A writer killed with SIGKILL at any point leaves the old or the new file, never a mix, a
// shortened or a missing one.
TEST(AtomicWriteCrashTest, KilledWriterLeavesTheOldOrTheNewFile) {
  // 1 MiB of 'a' against 512 KiB of 'b': the sizes differ, so a partly written, shortened or mixed
  // file matches neither string.
  const std::string first(1 << 20, 'a');
  const std::string second(1 << 19, 'b');
  const struct {
    const char* name;
    std::function<void(const std::string&, const std::string&)> write;
  } writers[] = {
      {"write_file_atomically", [](const std::string& path, const std::string& text) { write_file_atomically(path, text); }},
      {"commit_file_atomically",
       [](const std::string& path, const std::string& text) {
         // This writer makes its own ".tmp" file next to the target; a kill between the two steps
         // can leave it behind, which the check below ignores because it only reads the target.
         const std::string written = path + ".tmp";
         std::ofstream(written, std::ios::binary | std::ios::trunc) << text;
         commit_file_atomically(written, path);
       }},
  };
  // A fixed seed makes the kill delays, 0 to 20 ms, repeat from run to run.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    TempDir dir;
    const std::string path = dir.file("state");
    writer.write(path, first);
    for (int round = 0; round < 15; ++round) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The child never leaves this loop; it alternates the two contents until SIGKILL stops it,
      // so it never returns into the test framework.
      if (child == 0) {
        for (int i = 0;; ++i) {
          writer.write(path, i % 2 == 0 ? second : first);
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      ::kill(child, SIGKILL);
      int status = 0;
      // Reaping the child before the read guarantees it has died and can no longer touch the file.
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      const std::string content = read_file(path);
      EXPECT_TRUE(content == first || content == second) << "round " << round << ": " << content.size() << " bytes";
    }
  }
}

TEST(ReadFileTest, WholeFileWithinTheBoundOrAClearError) {
  TempDir dir;
  dir.write("small", "12345");
  dir.write("empty", "");
  std::filesystem::create_directory(dir.file("directory"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // The qualified name selects the library reader that takes a bound, not the test support helper
  // brought in by the using-declaration. A bound equal to the size is allowed: 5 bytes with bound
  // 5 succeed, while bound 4 below throws.
  EXPECT_EQ(kx::utils::read_file(dir.file("small"), 5), "12345");
  EXPECT_EQ(kx::utils::read_file(dir.file("empty"), 0), "");
  // /dev/null reports end of file at once, so the result is empty within any bound.
  EXPECT_EQ(kx::utils::read_file("/dev/null", 10), "");
  EXPECT_EQ(kx::utils::read_file(dir.file("fifo"), 10), "") << "a FIFO without a writer is not waited on";
  // /dev/zero never ends, so it shows that reading stops and throws once the bound is passed
  // instead of running forever; the message names the path and the bound.
  for (const auto& [path, bound] : {std::pair<std::string, std::size_t>{dir.file("small"), 4}, {"/dev/zero", 100000}}) {
    try {
      kx::utils::read_file(path, bound);
      ADD_FAILURE() << "read past the bound";
    } catch (const FileTooLarge& error) {
      EXPECT_EQ(std::string(error.what()), path + " is larger than " + std::to_string(bound) + " bytes");
    }
  }
  const struct {
    const char* name;
    std::string path;
    int error;
  } failures[] = {
      {"missing", dir.file("missing"), ENOENT},
      {"directory", dir.file("directory"), EISDIR},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    try {
      kx::utils::read_file(c.path, 100);
      ADD_FAILURE() << "read";
    } catch (const std::system_error& error) {
      // The errno value travels in the system_error code: ENOENT for a missing file, EISDIR for a
      // directory.
      EXPECT_EQ(error.code().value(), c.error);
      EXPECT_NE(std::string(error.what()).find("cannot read " + c.path), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace kx::utils
