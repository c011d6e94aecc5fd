/*
 * Checks the version-text helpers directly: the exact form of a version line, the splitter's
 * buffering of partial lines and its dropping of overlong ones, the first line of the version
 * file, and the UTF-8 check. The formatter and path helpers of kxltbox are checked as well.
 */
#include "version_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kxltbox/fatal_error.hpp"
#include "kxltbox/system_path.hpp"

namespace kx::btfirmware {
namespace {

TEST(VersionLineTest, MatchesOnlyTheWholeVersionLine) {
  struct Case {
    std::string line;
    std::optional<std::string> version;
  };
  // The tab and the CR after the colon count as ASCII blanks, so those lines match. A CR at the
  // end lies outside the three digit groups and fails. A missing blank, a leading character, lower
  // case, or a missing or fourth group also fail.
  const std::vector<Case> cases = {
      {"FW-VERSION: 2.0.1", "2.0.1"},
      {"FW-VERSION:\t 1.4.12", "1.4.12"},
      {"FW-VERSION:   10.20.300", "10.20.300"},
      {"FW-VERSION:\r2.0.1", "2.0.1"},
      {"FW-VERSION:2.0.1", std::nullopt},
      {"FW-VERSION: 2.0.1 ", std::nullopt},
      {"FW-VERSION: 2.0.1\r", std::nullopt},
      {"x FW-VERSION: 2.0.1", std::nullopt},
      {" FW-VERSION: 2.0.1", std::nullopt},
      {"FW-VERSION: 2.0", std::nullopt},
      {"FW-VERSION: 2.0.1.4", std::nullopt},
      {"FW-VERSION: 2..1", std::nullopt},
      {"FW-VERSION: 2.0.", std::nullopt},
      {"FW-VERSION: a.b.c", std::nullopt},
      {"FW-VERSION: \xd9\xa1.0.1", std::nullopt},  // a non-ASCII digit
      {"fw-version: 2.0.1", std::nullopt},
      {"FW-VERSION:", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quoted line in the failure message shows which case failed.
    EXPECT_EQ(parse_version_line(c.line), c.version) << '"' << c.line << '"';
  }
}

TEST(LineSplitterTest, KeepsPartialLinesAndRemovesLineEnds) {
  LineSplitter splitter;
  // A piece without a line feed is held back.
  EXPECT_TRUE(splitter.feed("FW-VER").empty());
  EXPECT_EQ(splitter.feed("SION: 2.0.1\r\nnext"), std::vector<std::string>{"FW-VERSION: 2.0.1"});
  // The held "next" is completed first. The CR before the second LF is removed, so two empty lines
  // follow.
  EXPECT_EQ(splitter.feed("\n\r\n\n"), (std::vector<std::string>{"next", "", ""}));
  // Only a CR directly before the LF is removed, and CRs inside the line stay.
  EXPECT_EQ(splitter.feed("a\r\rb\n"), std::vector<std::string>{"a\r\rb"});
}

TEST(LineSplitterTest, DropsOverlongLinesWhole) {
  LineSplitter splitter;
  const std::string longest(LineSplitter::MAX_LINE, 'x');
  // Exactly MAX_LINE bytes is still a line, because the limit includes its bound.
  EXPECT_EQ(splitter.feed(longest + "\r\n"), std::vector<std::string>{longest});
  // Arriving in pieces: the part after the limit is not taken for a line of its own.
  EXPECT_TRUE(splitter.feed(longest).empty());
  // The two extra bytes bring the buffered line to 8194 bytes, over the limit, and from then on
  // nothing of it is kept.
  EXPECT_TRUE(splitter.feed("yy").empty());
  EXPECT_TRUE(splitter.feed(std::string(20000, 'z')).empty());
  // "tail" ends the dropped line, so only the following line is returned.
  EXPECT_EQ(splitter.feed("tail\nFW-VERSION: 1.2.3\n"),
            std::vector<std::string>{"FW-VERSION: 1.2.3"});
}

TEST(VersionFileTextTest, FirstLineAndUtf8) {
  EXPECT_EQ(first_line("2.0.1\n"), "2.0.1");
  EXPECT_EQ(first_line("2.0.1\r\nrest\n"), "2.0.1");
  EXPECT_EQ(first_line("2.0.1 \n"), "2.0.1 ");
  EXPECT_EQ(first_line("2.0.1"), "2.0.1");
  // A CR with no line feed after it is kept.
  EXPECT_EQ(first_line("2.0.1\r"), "2.0.1\r");
  // A leading line feed gives an empty first line.
  EXPECT_EQ(first_line("\n2.0.1\n"), "");

  EXPECT_TRUE(is_valid_utf8("2.0.1 \xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80"));
  for (const std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                                "\xf4\x90\x80\x80", "\x80", "\xe2\x82"}) {
    // The size identifies the failing case, since the bytes do not print readably.
    EXPECT_FALSE(is_valid_utf8(bad)) << bad.size();
  }
}

// The installer reports through the lightweight programs' writer and resolves its paths by their
// KX_ROOT rule.
TEST(FatalErrorTest, ReportWithAndWithoutCause) {
  using kxltbox::format_fatal_error;
  // An empty cause list gives a single line with no "Caused by" section.
  EXPECT_EQ(format_fatal_error("Could not read available version file", {}),
            "Error: Could not read available version file\n");
  EXPECT_EQ(format_fatal_error("Installing firmware failed", {"openocd exited with status 3"}),
            "Error: Installing firmware failed\n\nCaused by:\n    openocd exited with status 3\n");
}

TEST(SystemPathTest, PrefixesKxRootWhenSet) {
  using kxltbox::system_path;
  const char* saved = std::getenv("KX_ROOT");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string restore = saved != nullptr ? saved : "";
  ::unsetenv("KX_ROOT");
  EXPECT_EQ(system_path("/dev/ttymxc0"), "/dev/ttymxc0");
  ::setenv("KX_ROOT", "", 1);
  // An empty KX_ROOT behaves as if it were unset.
  EXPECT_EQ(system_path("/dev/ttymxc0"), "/dev/ttymxc0");
  ::setenv("KX_ROOT", "/tmp/root//", 1);
  // Trailing slashes of the root are not doubled before the path.
  EXPECT_EQ(system_path("/dev/ttymxc0"), "/tmp/root/dev/ttymxc0");
  // Only absolute paths get the prefix.
  EXPECT_EQ(system_path("relative"), "relative");
  if (saved != nullptr) {
    ::setenv("KX_ROOT", restore.c_str(), 1);
  } else {
    ::unsetenv("KX_ROOT");
  }
}

}  // namespace
}  // namespace kx::btfirmware
