#include "kx/gateway/utils/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "kx/testsupport/temp_dir.hpp"

namespace kx::utils {
namespace {

using kx::testsupport::read_file;
using kx::testsupport::TempDir;

mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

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
  const mode_t old_mask = ::umask(077);
  write_file_atomically(path, "{}", 0644);
  ::umask(old_mask);
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileAtomicallyTest, ExistingFileKeepsItsModeAndGetsTheNewBytes) {
  TempDir dir;
  const std::string path = dir.write("pwfile", "kx_user:old\nother:x\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const struct stat before = [&] {
    struct stat s {};
    ::stat(path.c_str(), &s);
    return s;
  }();
  write_file_atomically(path, std::string("a\0b\n", 4), 0644);
  EXPECT_EQ(read_file(path), std::string("a\0b\n", 4));
  EXPECT_EQ(mode_of(path), 0600u);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(WriteFileAtomicallyTest, KeepsTheOwnerOfAFileOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to own files of other users";
  }
  TempDir dir;
  const std::string path = dir.write("owned", "x");
  ASSERT_EQ(::chown(path.c_str(), 1234, 4321), 0);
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
  EXPECT_THROW(write_file_atomically(dir.file("target"), "x"), std::system_error);
  EXPECT_EQ(read_file(dir.file("target/inside")), "keep");
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
}  // namespace kx::utils
