/*
 * Checks that obtain_incarnation_id returns a random version 4 UUID kept in a file, reusing a
 * well-formed stored one and replacing anything else. is_v4_uuid pins the text format, and each
 * case gets a fresh TempDir so stored ids do not leak between cases.
 */
#include "kx/gateway/incarnation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "kx/testsupport/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using kx::gateway::obtain_incarnation_id;
using kx::testsupport::read_file;

// Lowercase hex only; the third group must start with 4 and the fourth with 8, 9, a or b.
// regex_match must cover the whole text, so a trailing newline fails.
bool is_v4_uuid(const std::string& text) {
  static const std::regex format(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, format);
}

TEST(IncarnationIdTest, NewIdIsStoredAndKeptUntilTheFileIsRemoved) {
  kx::testsupport::TempDir dir;
  const std::string path = dir.file("uuid");

  const std::string first = obtain_incarnation_id(path);
  EXPECT_TRUE(is_v4_uuid(first)) << first;
  EXPECT_EQ(read_file(path), first);  // exactly the id, no line end
  EXPECT_EQ(obtain_incarnation_id(path), first);
  // No temporary file is left next to the stored id.
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  fs::remove(path);
  const std::string second = obtain_incarnation_id(path);
  EXPECT_TRUE(is_v4_uuid(second)) << second;
  // Removing the file makes the next call draw a new id.
  EXPECT_NE(second, first);
  EXPECT_EQ(read_file(path), second);
}

TEST(IncarnationIdTest, UnusableContentIsReplacedAndAStoredIdKept) {
  const std::string stored = "0f8e2a34-61b2-4c1d-9e0f-a1b2c3d4e5f6";
  const struct {
    const char* name;
    std::string content;
    bool kept;
  } cases[] = {
      {"empty file (truncated by a power cut)", "", false},
      {"garbage", "garbage\n", false},
      {"half an id", stored.substr(0, 20), false},
      {"id with trailing text on its line", stored + "x", false},
      {"id with a carriage return", stored + "\r\n", false},
      {"blank first line", "\n" + stored, false},
      {"id without line end", stored, true},
      {"id followed by more lines", stored + "\nmore\n", true},
  };
  // Only the first line is judged and it must be exactly an id, so "\r" or extra characters reject
  // it; lines after a newline are tolerated, and a kept file stays byte for byte unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx::testsupport::TempDir dir;
    const std::string path = dir.write("uuid", c.content);
    const std::string id = obtain_incarnation_id(path);
    if (c.kept) {
      EXPECT_EQ(id, stored);
      EXPECT_EQ(read_file(path), c.content);
    } else {
      EXPECT_TRUE(is_v4_uuid(id)) << id;
      EXPECT_EQ(read_file(path), id);
      EXPECT_EQ(obtain_incarnation_id(path), id);
    }
  }
}

TEST(IncarnationIdTest, UnwritableLocationStillGivesAnId) {
  kx::testsupport::TempDir dir;
  const std::string path = dir.file("missing-directory/uuid");
  const std::string first = obtain_incarnation_id(path);
  EXPECT_TRUE(is_v4_uuid(first)) << first;
  // Without the directory nothing is stored, so each call returns a fresh id.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_NE(obtain_incarnation_id(path), first);
}

TEST(IncarnationIdTest, FileSystemErrorsPassOn) {
  kx::testsupport::TempDir dir;
  // A 300-character name component is longer than common Linux file systems accept, and that error
  // is thrown instead of falling back to an unstored id.
  const std::string too_long = dir.file(std::string(300, 'n'));
  EXPECT_THROW(obtain_incarnation_id(too_long), fs::filesystem_error);
}

}  // namespace
