/*
 * Tests RotatingLogFileSink through an spdlog logger whose pattern is the bare message, so each
 * record becomes its text plus a line feed. make builds the sink in dir/log with small limits.
 * file(n) reads gateway.log for 0 and gateway.n.log otherwise. The cases pin when rotation
 * happens, which file is dropped, and how failed renames, failed writes and an unusable directory
 * are handled.
 */
#include "kx/kxlogger/rotating_log_file_sink.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>

#include "kx/testsupport/temp_dir.hpp"

namespace kx::gateway {
namespace {

using kx::testsupport::read_file;
using kx::testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Counts non-overlapping occurrences by resuming each search after the previous match.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

class RotatingLogFileSinkTest : public ::testing::Test {
 protected:
  // A logger over the sink in dir/log: files of 30 bytes, 2 kept.
  void make(std::size_t max_size = 30, std::size_t max_files = 2) {
    sink = std::make_shared<RotatingLogFileSink>(dir.file("log"), "gateway", "log", max_size, max_files);
    logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    logger->set_level(spdlog::level::info);
  }
  std::string file(int index) const {
    return read_file(dir.file(index == 0 ? "log/gateway.log" : "log/gateway." + std::to_string(index) + ".log"));
  }

  TempDir dir;
  std::shared_ptr<RotatingLogFileSink> sink;
  std::shared_ptr<spdlog::logger> logger;
};

TEST_F(RotatingLogFileSinkTest, RotatesBeforeALineThatDoesNotFitAndDropsTheOldest) {
  dir.write("log/gateway.log", "existing line\n");  // 14 bytes, continued
  make();
  EXPECT_EQ(sink->file_name(0), dir.file("log/gateway.log"));
  EXPECT_EQ(sink->file_name(2), dir.file("log/gateway.2.log"));
  for (const char* line : {"line 1 of ten", "line 2 of ten", "line 3 of ten", "line 4 of ten", "line 5 of ten"}) {
    logger->info(line);
  }
  // A record at level off still passes the info threshold and is written.
  logger->log(spdlog::level::off, "off line");
  // Two 14-byte lines fit into 30 bytes; the 9-byte "off" line no longer fits after two.
  EXPECT_EQ(file(2), "line 2 of ten\nline 3 of ten\n");
  EXPECT_EQ(file(1), "line 4 of ten\nline 5 of ten\n");
  EXPECT_EQ(file(0), "off line\n");
  struct stat status {};
  EXPECT_NE(::stat(dir.file("log/gateway.3.log").c_str(), &status), 0);
}

TEST_F(RotatingLogFileSinkTest, ALineLongerThanAFileGoesIntoAFileOfItsOwn) {
  // With 10 bytes: "a" fits, the 30-byte line rotates first and fills a file alone, and "b"
  // rotates again since nothing fits after it.
  make(10);
  logger->info("a");
  logger->info("a line of more than ten bytes");
  logger->info("b");
  EXPECT_EQ(file(2), "a\n");
  EXPECT_EQ(file(1), "a line of more than ten bytes\n");
  EXPECT_EQ(file(0), "b\n");
}

TEST_F(RotatingLogFileSinkTest, AFailedRenameKeepsEveryLineAndIsRetriedAtTheNextLine) {
  make();
  // A non-empty directory at gateway.2.log makes renaming gateway.1.log onto it fail.
  ASSERT_EQ(::mkdir(dir.file("log/gateway.2.log").c_str(), 0755), 0);
  dir.write("log/gateway.2.log/keep", "x");
  ::testing::internal::CaptureStderr();
  for (int n = 1; n <= 8; ++n) {
    logger->info("line {} of eight", n);  // 17 bytes: one per file
  }
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(file(1), "line 1 of eight\n");
  EXPECT_EQ(file(0), "line 2 of eight\nline 3 of eight\nline 4 of eight\nline 5 of eight\n"
                     "line 6 of eight\nline 7 of eight\nline 8 of eight\n");
  // Six failed rotations give only one report.
  EXPECT_EQ(count_of(errors, "could not rotate log files: "), 1U) << errors;
  EXPECT_THAT(errors, HasSubstr("gateway.1.log' to '" + dir.file("log/gateway.2.log") + "'"));

  // Once the way is free, the next line rotates and a later failure is reported again.
  ASSERT_EQ(::unlink(dir.file("log/gateway.2.log/keep").c_str()), 0);
  ASSERT_EQ(::rmdir(dir.file("log/gateway.2.log").c_str()), 0);
  ::testing::internal::CaptureStderr();
  logger->info("line 9");
  errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "");
  EXPECT_EQ(file(2), "line 1 of eight\n");
  EXPECT_THAT(file(1), StartsWith("line 2 of eight\n"));
  EXPECT_EQ(file(0), "line 9\n");
}

TEST_F(RotatingLogFileSinkTest, AFailedWriteIsReportedOnceAndTheFileOpenedAgain) {
  ASSERT_EQ(::mkdir(dir.file("log").c_str(), 0755), 0);
  // Writes through the link to /dev/full fail with ENOSPC.
  ASSERT_EQ(::symlink("/dev/full", dir.file("log/gateway.log").c_str()), 0);
  make(1000);
  ::testing::internal::CaptureStderr();
  logger->info("lost 1");
  logger->info("lost 2");
  std::string errors = ::testing::internal::GetCapturedStderr();
  // Two failed writes give only one report.
  EXPECT_EQ(count_of(errors, "could not write log file: "), 1U) << errors;
  EXPECT_THAT(errors, HasSubstr("No space left on device"));

  ASSERT_EQ(::unlink(dir.file("log/gateway.log").c_str()), 0);
  ::testing::internal::CaptureStderr();
  // With the link removed, the record goes into a new regular gateway.log without any error.
  logger->info("kept");
  errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "");
  EXPECT_EQ(file(0), "kept\n");
}

TEST_F(RotatingLogFileSinkTest, RefusesADirectoryThatCannotBeMade) {
  // A regular file named log stands where the directory must be made, so the constructor throws.
  dir.write("log", "a file in the way");
  EXPECT_THROW(make(), spdlog::spdlog_ex);
  // Here gateway.log is itself a directory, so the log file cannot be opened and the constructor
  // throws as well.
  dir.write("other/gateway.log/x", "");
  EXPECT_THROW(RotatingLogFileSink(dir.file("other"), "gateway", "log", 10, 1), spdlog::spdlog_ex);
}

}  // namespace
}  // namespace kx::gateway
