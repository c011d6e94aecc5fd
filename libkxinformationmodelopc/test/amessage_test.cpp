/*
 * Tests AMessage's attribute lookup through a minimal concrete subclass and checks the SOAP fault
 * text that generate_fault serializes. The fixture parses a one-element request whose attributes
 * each test supplies, so it can check namespaced and plain attribute names, typed parsing and
 * defaults.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>

#include "kx/information_model/opc/amessage.hpp"
#include "kx/information_model/opc/error.hpp"
#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/utility/iso8601.hpp"
#include "soap_request.hpp"

namespace {

using namespace kx::information_model::opc;

// Built with a null model and a null request; only the inherited attribute readers are exercised,
// so process does nothing.
class Message : public AMessage {
public:
  explicit Message(const Poco::XML::NamespaceSupport& namespaces) : AMessage(nullptr, nullptr, namespaces) {}
  Poco::AutoPtr<Poco::XML::Element> process() override { return nullptr; }
};

class AttributeTest : public ::testing::Test {
protected:
  // Binds the request prefixes, so the name "xmlda:LocaleID" resolves to the XML-DA namespace that
  // the test document binds to "o".
  AttributeTest() { declare_request_namespaces(namespaces); }

  // The parsed document is kept in a member so the returned element stays valid; each call
  // replaces the previous one.
  const Poco::XML::Element* element(const std::string& attributes) {
    const std::string text = "<R xmlns:o=\"http://opcfoundation.org/webservices/XMLDA/1.0/\" "
                             "xmlns:x=\"urn:other\" " + attributes + "/>";
    document = parse_request(text.data(), text.size());
    return document->documentElement();
  }

  Poco::XML::NamespaceSupport namespaces;
  Message message{namespaces};
  Poco::AutoPtr<Poco::XML::Document> document;
};

TEST_F(AttributeTest, QualifiedOrPlainNamesAreFoundButNotOtherNamespaces) {
  EXPECT_EQ(message.get_attribute<std::string>(element("o:LocaleID=\"a\""), "xmlda:LocaleID", std::nullopt), "a");
  EXPECT_EQ(message.get_attribute<std::string>(element("LocaleID=\"b\""), "xmlda:LocaleID", std::nullopt), "b");
  // The untyped overload returns a null pointer for an attribute in another namespace instead of
  // throwing.
  EXPECT_EQ(message.get_attribute(element("x:LocaleID=\"c\""), "xmlda:LocaleID"), nullptr);
  // The qualified one wins over a plain one.
  EXPECT_EQ(message.get_attribute<std::string>(element("LocaleID=\"p\" o:LocaleID=\"q\""), "xmlda:LocaleID",
                                               std::nullopt),
            "q");
}

TEST_F(AttributeTest, TypedReadersAndDefaults) {
  // Shows grouping commas accepted in numbers ("1,234" is 1234, "1,000.5" is 1000.5) and "Yes"
  // accepted as true.
  const Poco::XML::Element* e = element("b=\"Yes\" i=\"1,234\" f=\"1,000.5\" t=\"2024-03-05T14:07:09.500Z\" bad=\"maybe\"");
  EXPECT_TRUE(message.get_attribute<bool>(e, "b", std::nullopt));
  EXPECT_EQ(message.get_attribute<int>(e, "i", std::nullopt), 1234);
  EXPECT_FLOAT_EQ(message.get_attribute<float>(e, "f", std::nullopt), 1000.5f);
  EXPECT_EQ(kx::information_model::to_iso8601_string(
                message.get_attribute<std::chrono::system_clock::time_point>(e, "t", std::nullopt)),
            "2024-03-05T14:07:09.500Z");
  // The default is used only when the attribute is missing.
  EXPECT_EQ(message.get_attribute<int>(e, "missing", 7), 7);
  // A malformed value throws even when a default is given.
  EXPECT_THROW(message.get_attribute<bool>(e, "bad", true), std::exception);
  try {
    message.get_attribute<int>(e, "missing", std::nullopt);
    ADD_FAILURE();
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Attribute not found.");
  }
}

// Code and text are unqualified elements: the fault's envelope has no default namespace. The
// code is a qualified name in the OPC XML-DA namespace, through a prefix the envelope binds.
TEST(FaultTest, TheFaultCarriesCodeAndTextWithoutDetail) {
  // what() gives the error's code name.
  EXPECT_STREQ(Error::E_UNKNOWNITEMNAME.what(), "E_UNKNOWNITEMNAME");
  const std::string text = serialize(*generate_fault(Error::E_UNKNOWNITEMNAME));
  EXPECT_EQ(text,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
            "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xmlns:tresmal=\"http://korvalune.example/xml/opcxmlda\" "
            "xmlns:xmlda=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"><soap:Body><soap:Fault>"
            "<faultcode>xmlda:E_UNKNOWNITEMNAME</faultcode>"
            "<faultstring>The item name is no longer available in the server address space.</faultstring>"
            "</soap:Fault></soap:Body></soap:Envelope>");
  // E_SOAP's code is the SOAP envelope's own Server code, so its fault carries no xmlda prefix.
  EXPECT_EQ(Error::E_SOAP.get_error_code(), "soap:Server");
  EXPECT_NE(serialize(*generate_fault(Error::E_SOAP)).find("<faultcode>soap:Server</faultcode>"), std::string::npos);
}

}  // namespace
