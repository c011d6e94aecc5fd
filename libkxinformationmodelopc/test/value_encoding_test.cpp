/*
 * Tests how Values are turned into OPC XML-DA text and back. Every writer case is checked two ways
 * that must agree: through AMessage::create_value, with the DOM serialized by serialize, and
 * through append_value straight into a string. The reader side wraps a text in a Value element,
 * parses it with parse_request, and runs convert<T> on that element. The refusals are checked by
 * exception type, and mostly also by their exact messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Poco/DOM/Element.h>

#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/opc/amessage.hpp"
#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/opc/value_encoding.hpp"
#include "kx/information_model/utility/iso8601.hpp"
#include "reply_text.hpp"
#include "soap_request.hpp"

namespace {

using namespace kx::information_model;
using namespace kx::information_model::opc;

// A message with nothing to process: only its document and value writer are used.
class Message : public AMessage {
public:
  // Both pointers are null. Only the message's own document and create_value are used, and process
  // is never called.
  explicit Message(const Poco::XML::NamespaceSupport& namespaces) : AMessage(nullptr, nullptr, namespaces) {}
  Poco::AutoPtr<Poco::XML::Element> process() override { return nullptr; }
};

std::string written(const Value& value) {
  Poco::XML::NamespaceSupport namespaces;
  Message message(namespaces);
  // The element belongs to the message's own document, so it is deep-copied into a fresh one with
  // importNode before it is serialized.
  Poco::AutoPtr<Poco::XML::Document> document = new Poco::XML::Document;
  Poco::AutoPtr<Poco::XML::Element> element = message.create_value(value);
  document->appendChild(document->importNode(element, true));
  const std::string text = serialize(*document);
  // Relies on serialize starting its output with XML_DECLARATION, which is cut off so that only
  // the element is compared.
  return text.substr(std::string(XML_DECLARATION).size());
}

TEST(ValueWriterTest, EveryTypeHasItsTextAndXsiType) {
  const TimePoint time = date_time_from_iso8601_string("2024-03-05T14:07:09.500Z");
  struct Case {
    Value value;
    std::string expected;
  };
  // Booleans are written as 1 and 0. Durations are milliseconds written as seconds: 1500 gives
  // PT1.500S, 90000 gives PT90S with no fraction and no minutes, and -2250 puts the sign before
  // the P. Unsigned bytes in arrays are written as signed: 128 gives -128 and 255 gives -1. A
  // Duration array becomes ArrayOfAnyType with an xsi:type on each item. In the last case only the
  // list is written, as ArrayOfInt holding 9.
  const std::vector<Case> cases{
      {Value(true), "<Value xsi:type=\"xsd:boolean\">1</Value>"},
      {Value(std::string("a<b&c")), "<Value xsi:type=\"xsd:string\">a&lt;b&amp;c</Value>"},
      {Value(21.5), "<Value xsi:type=\"xsd:double\">21.500000</Value>"},
      {Value(0.0000004), "<Value xsi:type=\"xsd:double\">0.000000</Value>"},
      // Six decimals of the exact binary value, as "%f" rounds them.
      {Value(0.0000005), "<Value xsi:type=\"xsd:double\">0.000000</Value>"},
      {Value(2.0000005), "<Value xsi:type=\"xsd:double\">2.000001</Value>"},
      {Value(123456789.1234565), "<Value xsi:type=\"xsd:double\">123456789.123456</Value>"},
      {Value(1e21), "<Value xsi:type=\"xsd:double\">1000000000000000000000.000000</Value>"},
      {Value(-0.0), "<Value xsi:type=\"xsd:double\">-0.000000</Value>"},
      {Value(0.1f), "<Value xsi:type=\"xsd:float\">0.100000</Value>"},
      {Value(std::numeric_limits<double>::infinity()), "<Value xsi:type=\"xsd:double\">INF</Value>"},
      {Value(-std::numeric_limits<float>::infinity()), "<Value xsi:type=\"xsd:float\">-INF</Value>"},
      {Value(std::nan("")), "<Value xsi:type=\"xsd:double\">NaN</Value>"},
      {Value(std::int64_t{-9007199254740993}), "<Value xsi:type=\"xsd:long\">-9007199254740993</Value>"},
      {Value(std::int32_t{42}), "<Value xsi:type=\"xsd:int\">42</Value>"},
      {Value(std::int16_t{-32768}), "<Value xsi:type=\"xsd:short\">-32768</Value>"},
      {Value(std::int8_t{-128}), "<Value xsi:type=\"xsd:byte\">-128</Value>"},
      {Value(std::uint64_t{18446744073709551615u}), "<Value xsi:type=\"xsd:unsignedLong\">18446744073709551615</Value>"},
      {Value(std::uint32_t{4294967295u}), "<Value xsi:type=\"xsd:unsignedInt\">4294967295</Value>"},
      {Value(std::uint16_t{65535}), "<Value xsi:type=\"xsd:unsignedShort\">65535</Value>"},
      {Value(std::uint8_t{200}), "<Value xsi:type=\"xsd:unsignedByte\">200</Value>"},
      {Value(time), "<Value xsi:type=\"xsd:dateTime\">2024-03-05T14:07:09.500Z</Value>"},
      {Value(Duration(1500)), "<Value xsi:type=\"xsd:duration\">PT1.500S</Value>"},
      {Value(Duration(90000)), "<Value xsi:type=\"xsd:duration\">PT90S</Value>"},
      {Value(Duration(-2250)), "<Value xsi:type=\"xsd:duration\">-PT2.250S</Value>"},
      {Value(Path("Units/U1")), "<Value xsi:type=\"xsd:string\">Units/U1</Value>"},
      {Value(SymbolInfo(symbol_list::QUALITY::uncertain)), "<Value xsi:type=\"xsd:int\">9</Value>"},
      {Value(std::vector<std::int32_t>{1, -2}), "<Value xsi:type=\"ArrayOfInt\"><int>1</int><int>-2</int></Value>"},
      {Value(std::vector<std::int32_t>{}), "<Value xsi:type=\"ArrayOfInt\"/>"},
      {Value(std::vector<std::uint8_t>{0, 127, 128, 255}),
       "<Value xsi:type=\"ArrayOfByte\"><byte>0</byte><byte>127</byte><byte>-128</byte><byte>-1</byte></Value>"},
      {Value(std::vector<bool>{true, false}),
       "<Value xsi:type=\"ArrayOfBoolean\"><boolean>1</boolean><boolean>0</boolean></Value>"},
      {Value(std::vector<std::uint16_t>{7}), "<Value xsi:type=\"ArrayOfUnsignedShort\"><unsignedShort>7</unsignedShort></Value>"},
      {Value(std::vector<std::string>{"x", ""}), "<Value xsi:type=\"ArrayOfString\"><string>x</string><string></string></Value>"},
      {Value(std::vector<Duration>{Duration(0)}),
       "<Value xsi:type=\"ArrayOfAnyType\"><anyType xsi:type=\"xsd:duration\">PT0S</anyType></Value>"},
      {Value(std::vector<TimePoint>{time}),
       "<Value xsi:type=\"ArrayOfDateTime\"><dateTime>2024-03-05T14:07:09.500Z</dateTime></Value>"},
      {Value(SymbolInfo(symbol_list::QUALITY::bad), {SymbolInfo(symbol_list::QUALITY::uncertain)}),
       "<Value xsi:type=\"ArrayOfInt\"><int>9</int></Value>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(c.value), c.expected);
    // The reply text written without a document is the same.
    std::string direct;
    append_value(direct, c.value);
    EXPECT_EQ(direct, c.expected);
  }
  // Unlike the dateTime value text, to_opc_time writes no trailing Z.
  EXPECT_EQ(to_opc_time(time), "2024-03-05T14:07:09.500");
}

// Doubles of every magnitude, ties of the seventh decimal among them, are written as "%f" writes
// them, in the document and directly.
TEST(ValueWriterTest, FloatingTextsAreThoseOfPrintf) {
  // Exact binary values whose seventh decimal is a 5, near-ties such as 1.0000005, integers around
  // 2^53 and 2^63, a subnormal and the largest double.
  std::vector<double> values{0.0078125,  -0.0078125, 0.0234375, 1.0000005,  0.9999995, 999999.9999995,
                             4.5e-7,     5e-7,       -5e-7,     1e-300,     -4.9e-324, 9007199254740991.5,
                             9007199254740993.0, 9223372036854774784.0, 9223372036854775808.0, 1.7976931348623157e308};
  // k/128 gives exact seven-decimal ties, such as 3/128 = 0.0234375. The offset moves two out of
  // three of them off the tie. Multiples of 2^-27 carry many decimals beyond the sixth.
  for (int k = -2000; k <= 2000; ++k) {
    values.push_back(k / 128.0 + 0.00000005 * (k % 3));
    values.push_back(std::ldexp(static_cast<double>(k), -27));
  }
  // A xorshift generator with a fixed seed, so every run checks the same values.
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  for (int i = 0; i < 10000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // Exponents from about 2^-40 to 2^70, both signs, any mantissa.
    const std::uint64_t exponent = 983 + (state >> 20) % 111;
    // The mask keeps the sign bit and the 52-bit mantissa, and the exponent field is replaced.
    // With the bias of 1023, the field range 983..1093 spans 2^-40 to 2^70.
    const std::uint64_t bits = (state & 0x800fffffffffffffu) | (exponent << 52);
    double value = 0;
    std::memcpy(&value, &bits, sizeof value);
    values.push_back(value);
  }
  // The largest double needs 309 integer digits plus a point and six decimals, which fits in 400
  // bytes.
  char expected[400];
  for (const double value : values) {
    std::snprintf(expected, sizeof expected, "%.6f", value);
    const std::string text = "<Value xsi:type=\"xsd:double\">" + std::string(expected) + "</Value>";
    std::string direct;
    append_value(direct, Value(value));
    // The comparison stops at the first mismatch and prints the value in hex, so the exact bits
    // can be reproduced.
    ASSERT_EQ(direct, text) << std::hexfloat << value;
    ASSERT_EQ(written(Value(value)), text) << std::hexfloat << value;
  }
}

TEST(ValueWriterTest, TypesWithoutAnEncodingAreRefused) {
  // Each entry pairs a type with the exact message expected. The numeric type 20 is expected to be
  // refused as unknown.
  for (const auto& [type, message] : {std::pair{VALUE_TYPE::UNKNOWN, "Unknown value type."},
                                      std::pair{VALUE_TYPE::DECIMAL, "Decimal type not implemented."},
                                      std::pair{VALUE_TYPE::ATTACHMENT, "Attachment type not implemented."},
                                      std::pair{static_cast<VALUE_TYPE>(20), "Unknown value type."}}) {
    try {
      get_xsi_type_name(ValueTypeInfo(type, false));
      // This is reached only if no exception was thrown.
      ADD_FAILURE() << message;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
  try {
    // A default-constructed Value has no type, so writing it fails with the unknown-type message.
    written(Value());
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unknown value type.");
  }
  // An unsigned byte array is named as a signed byte array, matching the -128 and -1 items written
  // above, while a single unsigned byte keeps unsignedByte.
  EXPECT_EQ(get_xsi_type_name(ValueTypeInfo(VALUE_TYPE::UNSIGNED_BYTE, true)), "ArrayOfByte");
  EXPECT_EQ(get_type_name(ValueTypeInfo(VALUE_TYPE::UNSIGNED_BYTE, true)), "byte");
  EXPECT_EQ(get_type_name(ValueTypeInfo(VALUE_TYPE::UNSIGNED_BYTE, false)), "unsignedByte");
  EXPECT_EQ(get_xsi_type_name(ValueTypeInfo(VALUE_TYPE::ABSOLUTE_PATH, true)), "ArrayOfString");
}

// The Value element of a small request document.
Value read_back(const std::string& content, Value (*reader)(const Poco::XML::Node*, bool), bool is_array) {
  // Besides the XML-DA default namespace, the prefix o is bound to another namespace, so array
  // tests can include items the reader must skip.
  const std::string text = "<Value xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\" "
                           "xmlns:o=\"urn:other\">" + content + "</Value>";
  Poco::AutoPtr<Poco::XML::Document> document = parse_request(text.data(), text.size());
  return reader(document->documentElement(), is_array);
}

TEST(ValueReaderTest, WholeTextsOfTheTypeAreRead) {
  // Whitespace around a number is accepted, as is a leading plus sign.
  EXPECT_EQ(read_back(" 42\n", &convert<int>, false), Value(std::int32_t{42}));
  EXPECT_EQ(read_back("+7", &convert<short>, false), Value(std::int16_t{7}));
  EXPECT_EQ(read_back("-128", &convert<signed char>, false), Value(std::int8_t{-128}));
  EXPECT_EQ(read_back("18446744073709551615", &convert<unsigned long>, false), Value(std::uint64_t{18446744073709551615u}));
  EXPECT_EQ(read_back("-9223372036854775808", &convert<long>, false), Value(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(read_back("4294967295", &convert<unsigned int>, false), Value(std::uint32_t{4294967295u}));
  EXPECT_EQ(read_back("21.5", &convert<double>, false), Value(21.5));
  // Underflow to zero is accepted, while overflow such as 1e400 is refused.
  EXPECT_EQ(read_back("1e-400", &convert<double>, false).get<double>(), 0.0);
  EXPECT_EQ(read_back(".5E1", &convert<float>, false), Value(5.0f));
  EXPECT_EQ(read_back("-INF", &convert<double>, false), Value(-std::numeric_limits<double>::infinity()));
  EXPECT_TRUE(std::isnan(read_back("NaN", &convert<float>, false).get<float>()));
  EXPECT_EQ(read_back(" true ", &convert<bool>, false), Value(true));
  EXPECT_EQ(read_back("0", &convert<bool>, false), Value(false));
  // String text keeps its whitespace.
  EXPECT_EQ(read_back(" a b ", &convert<std::string>, false), Value(std::string(" a b ")));
  EXPECT_EQ(read_back("PT1.500S", &convert<Duration>, false), Value(Duration(1500)));
  EXPECT_EQ(read_back("2024-03-05T14:07:09.500Z", &convert<TimePoint>, false),
            Value(date_time_from_iso8601_string("2024-03-05T14:07:09.500Z")));
  EXPECT_EQ(from_xml_string<unsigned char>("255"), 255);

  // Array items: only OPC XML-DA elements of the item name count.
  EXPECT_EQ(read_back("<int>1</int> <o:int>2</o:int><short>3</short><!-- c --><int> -4 </int>", &convert<int>, true),
            Value(std::vector<std::int32_t>{1, -4}));
  EXPECT_EQ(read_back("<byte>0</byte><byte>127</byte><byte>-128</byte><byte>-1</byte>", &convert<signed char>, true),
            Value(std::vector<std::int8_t>{0, 127, -128, -1}));
  // An empty array text yields an empty vector, not an error.
  EXPECT_EQ(read_back("", &convert<bool>, true), Value(std::vector<bool>{}));
}

TEST(ValueReaderTest, TextsThatAreNoValueOfTheTypeAreRefused) {
  struct Case {
    const char* text;
    Value (*reader)(const Poco::XML::Node*, bool);
  };
  // Trailing text, empty input, out-of-range numbers, fractions for integers, hex forms, doubled
  // signs, a decimal comma, inf and nan in lower case, an incomplete exponent, and booleans other
  // than the exact words true, false, 1 and 0.
  for (const Case& c : {Case{"abc", &convert<int>}, Case{"42abc", &convert<int>}, Case{"", &convert<int>},
                        Case{"3000000000", &convert<int>}, Case{"-40000", &convert<short>},
                        Case{"4.9", &convert<int>}, Case{"0x10", &convert<int>}, Case{"+-1", &convert<int>},
                        Case{"-1", &convert<unsigned int>}, Case{"65536", &convert<unsigned short>},
                        Case{"200", &convert<signed char>}, Case{"-129", &convert<signed char>},
                        Case{"1 2", &convert<long>}, Case{"1,5", &convert<double>}, Case{"1e400", &convert<double>},
                        Case{"1e39", &convert<float>}, Case{"inf", &convert<double>}, Case{"nan", &convert<float>},
                        Case{"1e", &convert<double>}, Case{".", &convert<double>}, Case{"0x1p3", &convert<double>},
                        Case{"yes", &convert<bool>}, Case{"2", &convert<bool>}, Case{"True", &convert<bool>},
                        Case{"", &convert<bool>}}) {
    try {
      read_back(c.text, c.reader, false);
      ADD_FAILURE() << '"' << c.text << '"';
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Invalid value text.") << c.text;
    }
  }
  // These texts must be refused for unsigned char: two values above 255 and a negative one.
  for (const char* text : {"300", "256", "-1"}) {
    EXPECT_THROW(from_xml_string<unsigned char>(text), std::invalid_argument) << text;
  }
  // A single bad item fails the whole array.
  EXPECT_THROW(read_back("<int>1</int><int>x</int>", &convert<int>, true), std::invalid_argument);
  // A time without zone, as to_opc_time writes it, is no dateTime.
  EXPECT_THROW(read_back("2024-03-05T14:07:09.500", &convert<TimePoint>, false), std::invalid_argument);
}

}  // namespace
