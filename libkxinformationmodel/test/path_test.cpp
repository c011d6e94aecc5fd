/*
 * Tests the Name and Path value types and the same_text comparison through their public behaviour
 * only. Name is checked against its dot-separated pattern, both on fixed lists and exhaustively
 * against std::regex on short texts. Path is checked for parsing from strings, views, names and
 * element lists, and for joining, iteration, textual equality and ordering. It is also checked for
 * canonicalization, parent and last element, and conversion between relative and absolute forms.
 * Rejected inputs are checked by the exact exception message captured through error_of, and
 * SCOPED_TRACE labels each table case so a failure names its input.
 */
#include "kx/information_model/structure/path.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/structure/name.hpp"
#include "kx/information_model/utility/same_text.hpp"

#include "kx/testsupport/error_text.hpp"

namespace kx::information_model {
namespace {

using kx::testsupport::error_of;

// Walks the path with its own iterator rather than as_vector, so the Iteration test can check that
// both routes yield the same elements; an empty path yields an empty vector because begin already
// equals end.
std::vector<std::string> elements_of(const Path& path) {
  std::vector<std::string> result;
  for (auto it = path.begin(); it != path.end(); ++it) {
    result.push_back(*it);
  }
  return result;
}

TEST(NameTest, AcceptsAndRejects) {
  // The empty text counts as a name; dots are allowed only between non-empty runs of letters,
  // digits, underscores and hyphens, so a name may be all digits or all separators like _-_.
  const std::string accepted[] = {"", "a", "a.b-c_1", "PV", "Unit1", "a.b.c", "_-_", "0"};
  for (const auto& text : accepted) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Name::verify(text));
    EXPECT_EQ(Name(text).as_string(), text);
  }
  // Each rejected text breaks the pattern in one way: a leading, trailing or doubled dot, a space,
  // slash or newline, or a non-ASCII byte sequence.
  const std::string rejected[] = {".", "..", "a..b", ".a", "a.", "a b", "a/b", "ä", "a\nb", "a.b."};
  for (const auto& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Name::verify(text));
    // The braces make this an expression that creates a temporary, where Name(text); would declare
    // a variable named text; the message is the fixed prefix followed by the rejected text.
    EXPECT_EQ(error_of<InvalidPathException>([&] { Name{text}; }), "Invalid path: " + text);
  }
}

// The scanner must accept exactly the texts of the name pattern: compare it with std::regex on
// every short text over an alphabet of name characters, dots and foreign characters.
TEST(NameTest, AgreesWithThePatternOnAllShortTexts) {
  // At least one name character, then groups each optionally led by a single dot, so a dot is
  // always followed by a name character and can never be doubled, leading or trailing.
  const std::regex pattern("[A-Za-z0-9_-]+(\\.?[A-Za-z0-9_-]+)*");
  // Four name characters, the dot and two foreign characters; 8 characters give
  // 8+64+512+4096+32768 = 37448 non-empty texts plus the empty one.
  const std::string alphabet = "aZ9_-./ ";
  std::vector<std::string> texts = {""};
  // Each round extends only the texts of the previous length by one character, so texts ends up
  // holding every string of length 0 to 5 exactly once; for length 2 the 8 one-character texts
  // give 64 new ones.
  for (std::size_t length = 1; length <= 5; ++length) {
    std::vector<std::string> longer;
    for (const auto& text : texts) {
      // Skipping texts of other lengths keeps shorter texts from being extended again, which would
      // add duplicates.
      if (text.size() + 1 != length) {
        continue;
      }
      for (char c : alphabet) {
        longer.push_back(text + c);
      }
    }
    // New texts are appended after the inner loop because inserting into texts while the range-for
    // walks it would invalidate its iterators.
    texts.insert(texts.end(), longer.begin(), longer.end());
  }
  for (const auto& text : texts) {
    SCOPED_TRACE("'" + text + "'");
    // verify accepts the empty text, which the regex cannot match, so that case is allowed
    // separately.
    EXPECT_EQ(Name::verify(text), text.empty() || std::regex_match(text, pattern));
  }
}

// A single element of 100000 characters and 50000 dotted pairs check that verification and
// construction cope with very long input.
TEST(NameTest, HugeTextsDoNotCrash) {
  const std::string valid(100000, 'a');
  EXPECT_TRUE(Name::verify(valid));
  EXPECT_EQ(Name(valid).as_string(), valid);
  std::string dotted;
  for (int i = 0; i < 50000; ++i) {
    dotted += "a.";
  }
  EXPECT_FALSE(Name::verify(dotted));  // ends with "."
  // One name character after the final dot makes all 50000 dots interior, so the same text becomes
  // valid.
  dotted += 'b';
  EXPECT_TRUE(Name::verify(dotted));
  // A single trailing space after 100000 valid characters must still be found and rejected.
  EXPECT_FALSE(Name::verify(valid + " "));
}

TEST(PathTest, Construction) {
  // The empty text, the lone root, and self and parent links anywhere, even above the root as in
  // /.., are accepted; as_string returns the text unchanged, so construction does not
  // canonicalize.
  const std::string accepted[] = {"", "/", "a/./../b", "/..", "a", "/a/b", "..", ".", "Units/Unit1/Functions/PV"};
  for (const auto& text : accepted) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Path(text).as_string(), text);
  }
  // Rejected are a trailing slash on anything but the root, an empty element, three dots, a space,
  // an element that is no valid name such as .b or ..a, and a backslash.
  const std::string rejected[] = {"a/", "//", "a//b", "...", "/a/b c", "/a/", "a/.b", "/./..a", "a\\b"};
  for (const auto& text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of<InvalidPathException>([&] { Path{text}; }), "Invalid path: " + text);
  }
}

// A view is read only within its size: what follows it in the text is no part of the path.
TEST(PathTest, ConstructionFromAView) {
  // Each case gives a text, how many of its bytes the view covers, and whether that prefix alone
  // is a valid path; the first 3 bytes of a/b c are a/b, valid although the whole text is not.
  const struct {
    std::string text;
    std::size_t size;
    bool valid;
  } cases[] = {
      {"a/b c", 3, true},      {"/a/b/", 4, true}, {"..x", 2, true},   {"", 0, true},
      {"a/b c", 5, false},     {"/a/b/", 5, false}, {"a//b", 3, false}, {"a/.b", 4, false},
  };
  for (const auto& c : cases) {
    // The view is built from data and size so it does not end at the string's terminator, which
    // checks that Path reads only the viewed bytes.
    const std::string_view view(c.text.data(), c.size);
    SCOPED_TRACE(std::string(view));
    if (c.valid) {
      // A path made from the view must equal one made from an owned copy of the same bytes.
      EXPECT_EQ(Path(view), Path(std::string(view)));
      EXPECT_EQ(Path(view).as_string(), view);
    } else {
      // The error message holds only the viewed bytes, not the rest of the underlying string.
      EXPECT_EQ(error_of<InvalidPathException>([&] { Path{view}; }), "Invalid path: " + std::string(view));
    }
  }
}

// Texts of every short size, equal or differing in any one byte, and of other sizes.
TEST(SameTextTest, ComparesEveryByteOfTextsOfEverySize) {
  // Sizes from 0 to 40 are each tried; size 0 checks that two empty texts are equal.
  for (std::size_t size = 0; size <= 40; ++size) {
    std::string a;
    for (std::size_t i = 0; i < size; ++i) {
      a += static_cast<char>('a' + i % 26);
    }
    const std::string b = a;
    EXPECT_TRUE(utility::same_text(a, b)) << size;
    // A text differs from itself with one byte appended, so a difference in length alone must
    // decide.
    EXPECT_FALSE(utility::same_text(a, a + "x")) << size;
    for (std::size_t at = 0; at < size; ++at) {
      std::string other = a;
      // Replacing one byte with a value outside the letters used makes the texts differ at exactly
      // that position and nowhere else.
      other[at] = '\x80';
      EXPECT_FALSE(utility::same_text(a, other)) << size << " " << at;
    }
  }
}

// 20000 elements of /abcd give a 100000-character absolute path that is already canonical, so
// canonicalize must return it unchanged.
TEST(PathTest, HugeTextsDoNotCrash) {
  std::string many;
  for (int i = 0; i < 20000; ++i) {
    many += "/abcd";
  }
  EXPECT_EQ(Path(many).as_string(), many);
  EXPECT_EQ(Path(many).canonicalize().as_string(), many);
  const std::string long_element = "/" + std::string(100000, 'x');
  // The last element is returned without the leading slash.
  EXPECT_EQ(Path(long_element).get_last_element(), std::string(100000, 'x'));
  const std::string bad = long_element + " ";
  // One bad character at the very end of a huge element must still be found, and the message
  // carries the whole text.
  EXPECT_EQ(error_of<InvalidPathException>([&] { Path{bad}; }), "Invalid path: " + bad);
}

TEST(PathTest, Predicates) {
  struct Case {
    const char* text;
    bool empty, root, relative;
  };
  // The empty path counts as relative and not as root, and so does ..; is_absolute is checked as
  // the negation of is_relative in every case.
  const Case cases[] = {
      {"", true, false, true}, {"/", false, true, false}, {"a", false, false, true},
      {"/a", false, false, false}, {"..", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Path path(c.text);
    EXPECT_EQ(path.is_empty(), c.empty);
    EXPECT_EQ(path.is_root(), c.root);
    EXPECT_EQ(path.is_relative(), c.relative);
    EXPECT_EQ(path.is_absolute(), !c.relative);
  }
}

TEST(PathTest, FromNameAndFromList) {
  // Dots are name characters, not separators, so a Name with dots becomes a one-element path; the
  // empty name gives the empty path.
  EXPECT_EQ(Path(Name("a.b")).as_string(), "a.b");
  EXPECT_TRUE(Path(Name("")).is_empty());
  // List elements are joined with slashes; a leading "/" element makes the path absolute, and an
  // element may hold several segments such as b/c.
  EXPECT_EQ(Path(std::vector<std::string>{"/", "a", "b/c"}).as_string(), "/a/b/c");
  // Empty elements are skipped and add no slash.
  EXPECT_EQ(Path(std::vector<std::string>{"", "a", "", "b"}).as_string(), "a/b");
  EXPECT_TRUE(Path(std::vector<std::string>{}).is_empty());
  // An absolute element after the first throws std::invalid_argument, while an element that is no
  // valid path such as b c throws InvalidPathException, so the two failures differ by type.
  EXPECT_EQ(error_of<std::invalid_argument>([] { Path(std::vector<std::string>{"a", "/b"}); }),
            "Only the root path has a trailing slash.");
  EXPECT_EQ(error_of<InvalidPathException>([] { Path(std::vector<std::string>{"a", "b c"}); }), "Invalid path: b c");
}

TEST(PathTest, Joining) {
  struct Case {
    const char* left;
    const char* right;
    const char* result;
  };
  // Joining with an empty side gives the other side unchanged, and an absolute right side is
  // accepted only onto an empty left; nothing is canonicalized, so /a with ../b keeps the parent
  // link.
  const Case cases[] = {
      {"", "a/b", "a/b"}, {"/", "a", "/a"}, {"a", "b", "a/b"}, {"", "/x", "/x"},
      {"a", "", "a"},     {"/", "", "/"},   {"", "", ""},      {"/a", "../b", "/a/../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " / " + c.right);
    // The binary operator and the compound assignment must give the same text.
    EXPECT_EQ((Path(c.left) / Path(c.right)).as_string(), c.result);
    Path left(c.left);
    left /= Path(c.right);
    EXPECT_EQ(left.as_string(), c.result);
  }
  // Joining an absolute path onto any non-empty left side fails, the root alone included.
  for (const char* left : {"a", "/", "/a"}) {
    SCOPED_TRACE(left);
    Path path(left);
    EXPECT_EQ(error_of<std::invalid_argument>([&] { path /= Path("/b"); }), "Only the root path has a trailing slash.");
    // After the failed /= the left path still holds its original text.
    EXPECT_EQ(path.as_string(), left);
  }
}

TEST(PathTest, Iteration) {
  struct Case {
    const char* text;
    std::vector<std::string> elements;
  };
  // The root is its own element "/", the empty path has none, and self and parent links come out
  // as elements like names.
  const Case cases[] = {
      {"/a/b", {"/", "a", "b"}}, {"a", {"a"}}, {"", {}}, {"/", {"/"}},
      {"a/../bc", {"a", "..", "bc"}}, {"/.", {"/", "."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Path path(c.text);
    EXPECT_EQ(elements_of(path), c.elements);
    EXPECT_EQ(path.as_vector(), c.elements);
  }
}

TEST(PathTest, IteratorDetails) {
  const Path path("/ab/c");
  auto it = path.begin();
  // An iterator holds the start and length of its element plus the whole text: the root of /ab/c
  // starts at 0 with length 1.
  EXPECT_EQ(it, Path::Iterator(0, 1, path.as_string()));
  // get_next gives the start and length of the following element: ab starts right after the root
  // at offset 1 and has length 2.
  EXPECT_EQ(it.get_next(), std::make_pair(std::uint64_t{1}, std::uint64_t{2}));
  // Post-increment returns the iterator as it was before advancing, so previous still reads the
  // root.
  auto previous = it++;
  EXPECT_EQ(*previous, "/");
  EXPECT_EQ(*it, "ab");
  ++it;
  EXPECT_EQ(*it, "c");
  // On the last element there is no next one, and both parts of get_next are NPOS.
  EXPECT_EQ(it.get_next(), std::make_pair(Path::Iterator::NPOS, Path::Iterator::NPOS));
  ++it;
  // Advancing past the last element gives an iterator equal to end.
  EXPECT_EQ(it, path.end());
  // Equality compares the texts by content, not by identity.
  const Path same("/ab/c");
  // Iterators over two separate but equal paths compare equal, while paths differing only in their
  // last byte give unequal begin iterators although both sit on the root.
  EXPECT_EQ(path.begin(), same.begin());
  EXPECT_NE(path.begin(), Path("/ab/d").begin());
}

TEST(PathTest, EqualityIsTextual) {
  // Equality compares the stored text, so a self link makes two paths unequal even though both
  // canonicalize to a/b.
  EXPECT_NE(Path("a/./b"), Path("a/b"));
  EXPECT_EQ(Path("a/b"), Path("a/b"));
  std::ostringstream os;
  // Streaming writes the text as_string returns.
  os << Path("/a/b");
  EXPECT_EQ(os.str(), "/a/b");
}

TEST(PathTest, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // The signs fit a comparison element by element rather than of whole texts: a/b sorts before a.b
  // because element a is a prefix of a.b, although / follows . in ASCII.
  const Case cases[] = {
      {"a/./b", "a/b", -1}, {"", "a", -1}, {"", "/", -1}, {"a", "a/b", -1}, {"a/b", "a.b", -1},
      {"a/b", "a/b", 0},    {"", "", 0},   {"/a", "a", -1}, {"b", "a/z", 1}, {"a/c", "a/b/c", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " <=> " + c.b);
    const Path a(c.a), b(c.b);
    // compare may return any negative, zero or positive int, so only its sign is taken via (x > 0)
    // - (x < 0), and the reverse comparison must give the opposite sign.
    const int ab = a.compare(b);
    const int ba = b.compare(a);
    EXPECT_EQ((ab > 0) - (ab < 0), c.sign);
    EXPECT_EQ((ba > 0) - (ba < 0), -c.sign);
    // Each relational operator must agree with the sign from compare.
    EXPECT_EQ(a < b, c.sign < 0);
    EXPECT_EQ(a <= b, c.sign <= 0);
    EXPECT_EQ(a > b, c.sign > 0);
    EXPECT_EQ(a >= b, c.sign >= 0);
  }
}

TEST(PathTest, Canonicalize) {
  // Self links are dropped and each parent link cancels a preceding name; above the root extra
  // parent links vanish, so /a/../.. gives /, but in a relative path they stay: in a/b/../../../c,
  // b and a are cancelled and one .. remains, giving ../c. A path that cancels out fully becomes
  // empty, not a self link.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/./b/../c", "/a/c"}, {"/..", "/"},     {"a/../..", ".."},   {"./a/..", ""},
      {"../../a", "../../a"},  {"/a/../..", "/"}, {"a/..", ""},        {"../a/../b", "../b"},
      {"./.", ""},             {"/", "/"},       {"", ""},            {"a/b/../../../c", "../c"},
      {"/./a/.", "/a"},        {"..", ".."},     {"a/./b", "a/b"},
  };
  for (const auto& [text, canonical] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Path(text).canonicalize().as_string(), canonical);
  }
}

TEST(PathTest, ParentAndLastElement) {
  // Parents come out canonical: the root is its own parent, the empty path's parent is .., that of
  // .. is ../.., and a/./b/.. canonicalizes to a, whose parent is empty.
  const std::pair<const char*, const char*> parents[] = {
      {"/", "/"}, {"", ".."}, {"/a", "/"}, {"a/b", "a"}, {"a", ""}, {"..", "../.."}, {"a/./b/..", ""},
  };
  for (const auto& [text, parent] : parents) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Path(text).get_parent().as_string(), parent);
  }
  // The last element is also taken after canonicalization: a/b/.. gives a, a/.. gives the empty
  // text, and the root gives /.
  const std::pair<const char*, const char*> last[] = {
      {"/", "/"}, {"/a/b", "b"}, {"a/b/..", "a"}, {"", ""}, {"a/..", ""}, {"../..", ".."},
  };
  for (const auto& [text, element] : last) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Path(text).get_last_element(), element);
  }
}

TEST(PathTest, RelativeTo) {
  struct Case {
    const char* from;
    const char* to;
    const char* result;
  };
  // The result leads from this path to the argument, both compared in canonical form, so /x/./y to
  // /x/y gives the self link rather than empty; from /a/b/c to /a/d the shared prefix is /a and
  // two elements remain, giving ../../d.
  const Case cases[] = {
      {"/a/b/c", "/a/d", "../../d"}, {"/a", "/a/b", "b"}, {"/a/b", "/a", ".."}, {"/x", "/x", "."},
      {"/x/./y", "/x/y", "."},       {"/", "/a/b", "a/b"}, {"/a/b", "/", "../.."}, {"/a/x/..", "/b", "../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(Path(c.from).get_relative_to(Path(c.to)).as_string(), c.result);
  }
  // Both paths must be absolute; a relative side, even the empty path, throws
  // std::invalid_argument.
  for (const auto& [from, to] : {std::pair{"a", "/b"}, std::pair{"/a", "b"}, std::pair{"", "/"}}) {
    SCOPED_TRACE(std::string(from) + " -> " + to);
    // The init-captures copy from and to because structured bindings cannot be captured directly
    // before C++20.
    EXPECT_EQ(error_of<std::invalid_argument>([&, from = from, to = to] { Path(from).get_relative_to(Path(to)); }),
              "Paths cannot be relative!");
  }
}

TEST(PathTest, AbsoluteFrom) {
  struct Case {
    const char* base;
    const char* path;
    const char* result;
  };
  // Results are canonical except that parent links climbing above the root stay: / with ../a gives
  // /../a, whereas canonicalize turns /.. into /; an absolute argument replaces the base.
  const Case cases[] = {
      {"/", "../a", "/../a"}, {"/a/b", "../c", "/a/c"}, {"/x", "/y/./z", "/y/z"}, {"/x", "", "/x"},
      {"/a/b", ".", "/a/b"},  {"/a/./b", "c/../d", "/a/b/d"}, {"/a", "../../b", "/../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    EXPECT_EQ(Path(c.base).get_absolute_from(Path(c.path)).as_string(), c.result);
  }
  // The base itself must be absolute; a relative base throws even when the argument is absolute.
  EXPECT_EQ(error_of<std::invalid_argument>([] { Path("a").get_absolute_from(Path("/b")); }),
            "This path cannot be relative!");
}

TEST(PathTest, ParentLinks) {
  // A .. element anywhere counts, while a self link or dots inside a name do not.
  EXPECT_TRUE(Path("a/../b").has_parent_links());
  EXPECT_TRUE(Path("/..").has_parent_links());
  EXPECT_FALSE(Path("a/./b").has_parent_links());
  EXPECT_FALSE(Path("a.b/c").has_parent_links());
  EXPECT_EQ(Path::SELF_LINK, ".");
  EXPECT_EQ(Path::PARENT_LINK, "..");
}

TEST(PathNotFoundExceptionTest, Message) {
  // The message is the fixed prefix followed by the path text.
  EXPECT_STREQ(PathNotFoundException(Path("/a/b")).what(), "Path not found: /a/b");
}

}  // namespace
}  // namespace kx::information_model
