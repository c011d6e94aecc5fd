/*
 * Google Tests for Identity and AbsolutePath. An Identity derived from a pattern type and two
 * names must match fixed texts and equal both a rebuilt copy and one made from its text.
 * Non-identity pattern types are refused, and text identities are kept as given. The AbsolutePath
 * tests cover building with dot segments resolved, printing and reparsing, failure messages,
 * length limits near 4096 bytes, and equality after resolution.
 */
#include "kx/information_model/structure/absolute_path.hpp"

#include <gtest/gtest.h>

#include <string>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/pattern/inapplicable_pattern.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/structure/identity.hpp"

#include "kx/testsupport/error_text.hpp"

namespace kx::information_model {
namespace {

namespace pt = pattern_type;

using kx::testsupport::error_of;

// Expected identities computed independently with Python's uuid module:
//   python3 -c 'import uuid; ns = uuid.UUID("d26abf98-813b-4c6d-9cd1-e186a56fc422");
//               print(uuid.uuid5(ns, "X_dY"))'
// and likewise for the other name texts in the comments below.
TEST(IdentityTest, DerivedIdentities) {
  struct Case {
    pt::PatternType type;
    const char* a;
    const char* b;
    const char* identity;
  };
  const Case cases[] = {
      {pt::DEVICE, "X", "Y", "069ec80b-b9d3-5e66-b267-96c7e2743770"},                   // "X_dY"
      {pt::DEVICE, "Y", "X", "7f634977-953d-5cf4-ace6-4fc217641b05"},                   // "Y_dX"
      {pt::UNIT, "X", "Y", "4e4a70ad-2a4a-5e26-98ed-532d7f892270"},                     // "X_uY"
      {pt::COMPONENT, "X", "Y", "9f9c281a-94c5-5a07-a07c-a3c01be7ca47"},                // "X_cY"
      {pt::SYSTEM, "X", "Y", "7e1216e1-7805-5612-8682-e5901dca2a65"},                   // "X_sY"
      {pt::PatternType("common.Device"), "", "", "8347039c-9fe3-5e24-b38f-d3debf0129a5"},  // "_d"
      {pt::DEVICE, "SN-1", "Centrifuge", "7cdf4220-1ab8-514d-a5fb-4696731ceee3"},       // "SN-1_dCentrifuge"
      {pt::SYSTEM, "\xc3\xa4", "b", "286f23df-8dfa-54dc-8b88-b7b40cc1b1fa"},            // "ä_sb" in UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.get_name() + " " + c.a + " " + c.b);
    const Identity identity(c.type, c.a, c.b);
    EXPECT_EQ(identity.as_string(), c.identity);
    // Building twice checks that the derivation is deterministic; building from the text checks
    // that a derived identity equals a text identity.
    EXPECT_EQ(identity, Identity(c.type, c.a, c.b));
    EXPECT_EQ(identity, Identity(std::string(c.identity)));
  }
  // If the namespace changes, every expected identity above changes with it.
  EXPECT_EQ(IDENTITY_NAMESPACE, "d26abf98-813b-4c6d-9cd1-e186a56fc422");
}

TEST(IdentityTest, OtherPatternTypesAreInapplicable) {
  // "common.device" differs only in case and the last name only by a trailing space, so the type
  // name must match exactly.
  for (const char* name : {"common.Function", "common.Any", "common.device", "", "common.Device "}) {
    SCOPED_TRACE(name);
    // The message appends the name unchanged, the empty name included.
    EXPECT_EQ(error_of<pt::InapplicablePattern>([&] { Identity(pt::PatternType(name), "X", "Y"); }),
              std::string("Inapplicable pattern: ") + name);
  }
}

TEST(IdentityTest, FromTextIsStoredUnchanged) {
  // No format check is applied to a text identity, and comparison is case-sensitive.
  EXPECT_EQ(Identity("not a uuid / at all").as_string(), "not a uuid / at all");
  EXPECT_NE(Identity("a"), Identity("A"));
}

TEST(AbsolutePathTest, BuildingAndPrinting) {
  const Identity id(std::string("069ec80b-b9d3-5e66-b267-96c7e2743770"));
  const std::string prefix = "solvanta:///069ec80b-b9d3-5e66-b267-96c7e2743770/v2/items/common.Device/";
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"a/./b", "a/b"}, {"a/..", ""}, {".", ""}, {"Units/Unit1/PV", "Units/Unit1/PV"}, {"a/b/../../c", "c"},
  };
  for (const auto& [path, stored] : cases) {
    SCOPED_TRACE(path);
    const AbsolutePath address(id, pt::DEVICE, Path(path));
    EXPECT_EQ(address.get_relative_path().as_string(), stored);
    EXPECT_EQ(address.get_identity(), id);
    // The printed text is the prefix plus the stored path, so an empty path ends with the slash
    // after the pattern type.
    EXPECT_EQ(address.as_string(), prefix + stored);
    // Printing and then parsing must give back an equal address.
    EXPECT_EQ(AbsolutePath(address.as_string()), address);
    // The uniquely identified pattern is the address without its relative path.
    EXPECT_EQ(address.get_uniquely_identified_pattern().as_string(), prefix);
  }
  EXPECT_EQ(AbsolutePath::VERSION, "v2");
}

TEST(AbsolutePathTest, BuildingFailures) {
  // "I" is enough here because identities built from text are not checked.
  const Identity id(std::string("I"));
  const std::pair<const char*, const char*> cases[] = {
      {"../a", "Invalid path: ../a"}, {"/a", "Invalid path: /a"}, {"/", "Invalid path: /"},
      {"a/../../b", "Invalid path: ../b"}, {"..", "Invalid path: .."},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    // path = path copies the structured binding, because a C++17 lambda cannot capture a
    // structured binding directly.
    EXPECT_EQ(error_of<InvalidPathException>([&, path = path] { AbsolutePath(id, pt::DEVICE, Path(path)); }), message);
  }
}

TEST(AbsolutePathTest, Parsing) {
  struct Case {
    const char* text;
    const char* identity;
    const char* printed;  // as_string of the result
  };
  const Case cases[] = {
      {"solvanta:///I/v2/items/T", "I", "solvanta:///I/v2/items/T/"},
      {"xx solvanta:///I/v2/items/T", "I", "solvanta:///I/v2/items/T/"},
      {"solvanta:///I/v2/items/T/", "I", "solvanta:///I/v2/items/T/"},
      {"solvanta:///I/v2/items/T/a/./b", "I", "solvanta:///I/v2/items/T/a/b"},
      {"solvanta:///I/v2/items/T/a/..", "I", "solvanta:///I/v2/items/T/"},
      // The identity part is greedy: it extends to the last "/v2/items/" followed by a type.
      {"solvanta:///I/v2/items/T/a/v2/items/x", "I/v2/items/T/a", "solvanta:///I/v2/items/T/a/v2/items/x/"},
      {"solvanta:///a b/v2/items/common.Device/PV", "a b", "solvanta:///a b/v2/items/common.Device/PV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const AbsolutePath address{std::string(c.text)};
    EXPECT_EQ(address.get_identity().as_string(), c.identity);
    EXPECT_EQ(address.as_string(), c.printed);
  }
}

TEST(AbsolutePathTest, ParsingFailures) {
  // The message quotes the whole text when the prefix does not parse, and only the relative path
  // when just the path is invalid.
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid path: "},
      {"http://I/v2/items/T", "Invalid path: http://I/v2/items/T"},
      {"solvanta:///I/v1/items/T/a", "Invalid path: solvanta:///I/v1/items/T/a"},
      {"solvanta:///I/items/T", "Invalid path: solvanta:///I/items/T"},
      {"solvanta:///I/v2/items/", "Invalid path: solvanta:///I/v2/items/"},
      {"solvanta:///I/v2/items//a", "Invalid path: solvanta:///I/v2/items//a"},
      {"solvanta:////v2/items/T", "Invalid path: solvanta:////v2/items/T"},
      {"solvanta:///\n/v2/items/T", "Invalid path: solvanta:///\n/v2/items/T"},
      {"solvanta:///I/v2/items/T//a", "Invalid path: /a"},
      {"solvanta:///I/v2/items/T/a b", "Invalid path: a b"},
      {"solvanta:///I/v2/items/T/../a", "Invalid path: ../a"},
      {"solvanta:///I/v2/items/T/a/", "Invalid path: a/"},
      // Without the dot segments the path holds a version segment: the printed text would name
      // another address.
      {"solvanta:///I/v2/items/T/v2/./items/x", "Invalid path: solvanta:///I/v2/items/T/v2/./items/x"},
      {"solvanta:///I/v2/items/T/v2/z/../items/x", "Invalid path: solvanta:///I/v2/items/T/v2/z/../items/x"},
      {"\x90solvanta:///Immo/9e/v2/items/x/iVT/70/v2/v2/./items/mo/.",
       "Invalid path: \x90solvanta:///Immo/9e/v2/items/x/iVT/70/v2/v2/./items/mo/."},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of<InvalidPathException>([&, text = text] { AbsolutePath{text}; }), message);
  }
}

TEST(AbsolutePathTest, HugeTextsAreRefused) {
  // A 100000-byte identity, a text of dots only and a 100000-byte path are each refused, and the
  // message quotes the whole text.
  const std::string prefix = "solvanta:///" + std::string(100000, 'i');
  for (const std::string& text : {prefix + "/v2/items/T/a", std::string(100000, '.'),
                                  "solvanta:///I/v2/items/T/" + std::string(100000, 'a')}) {
    EXPECT_EQ(error_of<InvalidPathException>([&] { AbsolutePath{text}; }), "Invalid path: " + text);
  }
  // A long but accepted address still parses.
  const std::string long_text = "solvanta:///I/v2/items/T/" + std::string(4096 - 25, 'a');
  ASSERT_EQ(long_text.size(), 4096u);
  EXPECT_EQ(AbsolutePath(long_text).as_string(), long_text);
  // Printed with the slash after the pattern type, a 4,096-byte address grows by one and still
  // reads back; a byte more is refused.
  const std::string without_slash = "solvanta:///" + std::string(4096 - 35, 'i') + "/v2/items/common.Device";
  ASSERT_EQ(without_slash.size(), 4096u);
  const std::string printed = AbsolutePath(without_slash).as_string();
  ASSERT_EQ(printed, without_slash + "/");
  EXPECT_EQ(AbsolutePath(printed).as_string(), printed);
  // Here 4097 bytes are accepted and 4098 are refused.
  const std::string too_long = printed + "a";
  EXPECT_EQ(error_of<InvalidPathException>([&] { AbsolutePath{too_long}; }), "Invalid path: " + too_long);
}

TEST(AbsolutePathTest, EqualityIsTextual) {
  const Identity id(std::string("I"));
  // Addresses are compared after dot resolution, so dot segments make no difference, while the
  // pattern type and the identity do.
  EXPECT_EQ(AbsolutePath(id, pt::DEVICE, Path("a/./b")), AbsolutePath(id, pt::DEVICE, Path("a/b")));
  EXPECT_NE(AbsolutePath(id, pt::DEVICE, Path("a")), AbsolutePath(id, pt::UNIT, Path("a")));
  EXPECT_NE(AbsolutePath(id, pt::DEVICE, Path("a")), AbsolutePath(Identity(std::string("J")), pt::DEVICE, Path("a")));
}

}  // namespace
}  // namespace kx::information_model
