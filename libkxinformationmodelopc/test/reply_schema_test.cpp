// Every reply checked against the schema of the standard's service description, read from outside
// the project (the file is not part of it): KX_OPC_XMLDA_WSDL, else the directory CMake found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/opc/subscription_handler.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "soap_request.hpp"
#include "soap_test_support.hpp"

namespace {

using namespace kx::information_model;
using namespace kx::information_model::opc;
using namespace kx::information_model::opc::test;

const char* XSD_NAMESPACE_URI = "http://www.w3.org/2001/XMLSchema";
const char* SOAP_NAMESPACE_URI = "http://schemas.xmlsoap.org/soap/envelope/";

// The SOAP 1.1 envelope as far as replies use it: a body with one element (checked on its own
// against the operations' schema), or a fault with a qualified code and a text.
const char* ENVELOPE_SCHEMA = R"(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"
           targetNamespace="http://schemas.xmlsoap.org/soap/envelope/" elementFormDefault="qualified">
  <xs:element name="Envelope">
    <xs:complexType><xs:sequence>
      <xs:element name="Body"><xs:complexType><xs:sequence>
        <xs:any namespace="##any" processContents="skip" minOccurs="1" maxOccurs="1"/>
      </xs:sequence></xs:complexType></xs:element>
    </xs:sequence></xs:complexType>
  </xs:element>
  <xs:element name="Fault">
    <xs:complexType><xs:sequence>
      <xs:element name="faultcode" type="xs:QName" form="unqualified"/>
      <xs:element name="faultstring" type="xs:string" form="unqualified"/>
      <xs:element name="faultactor" type="xs:anyURI" form="unqualified" minOccurs="0"/>
      <xs:element name="detail" form="unqualified" minOccurs="0"/>
    </xs:sequence></xs:complexType>
  </xs:element>
</xs:schema>)";

// Returns the environment variable whenever it is set, even to a path that does not exist, and
// uses the compiled-in path only when it is unset; SetUp then skips the test rather than trying
// the other source.
std::string wsdl_path() {
  if (const char* path = std::getenv("KX_OPC_XMLDA_WSDL")) {
    return path;
  }
  return KX_OPC_XMLDA_WSDL;
}

// Deleter that lets DocumentPtr free a libxml document on every exit, including the early returns
// in check and a failed ASSERT in SetUp.
struct DocumentFree {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using DocumentPtr = std::unique_ptr<xmlDoc, DocumentFree>;

// Matches by namespace URI and local name, never by prefix, so a reply may bind any prefix; null,
// non-element and namespace-less nodes never match.
bool is(const xmlNode* node, const char* uri, const char* local) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         xmlStrEqual(node->ns->href, BAD_CAST uri) && xmlStrEqual(node->name, BAD_CAST local);
}

// Skips text, comments and whitespace between elements; returns null for a null parent or one
// without element children, so calls can be chained, as in first_element(first_element(root)),
// without checking in between.
const xmlNode* first_element(const xmlNode* parent) {
  for (const xmlNode* child = parent == nullptr ? nullptr : parent->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      return child;
    }
  }
  return nullptr;
}

// Appends each structured error as "line N: message" to the string given as context, so one parse
// or validation gathers all its complaints; a missing message shows as "?".
void collect_error(void* context, xmlErrorPtr error) {
  auto& errors = *static_cast<std::string*>(context);
  errors += "line " + std::to_string(error->line) + ": " + (error->message != nullptr ? error->message : "?");
}

// One compiled schema with its validation context.
class Schema {
public:
  // Compiles from an already parsed document; compile errors land in errors, so a failed compile
  // can be reported through them while ready() is false.
  explicit Schema(xmlDoc* source) {
    xmlSchemaParserCtxtPtr parser = xmlSchemaNewDocParserCtxt(source);
    // The callback keeps the address of this object's errors field, which is one reason copying is
    // deleted below; copies would also free the same schema and context twice.
    xmlSchemaSetParserStructuredErrors(parser, collect_error, &errors);
    schema = xmlSchemaParse(parser);
    xmlSchemaFreeParserCtxt(parser);
    if (schema != nullptr) {
      // The validation context exists only when compiling succeeded, which is exactly what ready()
      // reports.
      context = xmlSchemaNewValidCtxt(schema);
      xmlSchemaSetValidStructuredErrors(context, collect_error, &errors);
    }
  }
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;
  // Also runs after a failed compile, when both pointers are still null; libxml's free functions
  // return at once on null.
  ~Schema() {
    xmlSchemaFreeValidCtxt(context);
    xmlSchemaFree(schema);
  }

  bool ready() const { return context != nullptr; }

  /// The schema's complaints about the element and what it holds; empty when it is valid.
  std::string check(const xmlNode* element) {
    // The callback only appends, so complaints from an earlier check are cleared first.
    errors.clear();
    // A non-zero result that produced no message, such as an internal error, still yields
    // "invalid", so a failed validation never reads as the empty "valid" answer.
    if (xmlSchemaValidateOneElement(context, const_cast<xmlNode*>(element)) != 0 && errors.empty()) {
      errors = "invalid";
    }
    return errors;
  }

  // Public so SetUp can print compile errors when ready() is false.
  std::string errors;

private:
  xmlSchemaPtr schema = nullptr;
  xmlSchemaValidCtxtPtr context = nullptr;
};

class ReplySchemaTest : public ::testing::Test {
protected:
  // A skip or a fatal assertion here keeps the test body from running, so every test may assume
  // both schemas are compiled.
  void SetUp() override {
    const std::string path = wsdl_path();
    if (!std::ifstream(path)) {
      GTEST_SKIP() << "no service description at " << path << " (set KX_OPC_XMLDA_WSDL): replies not validated";
    }
    // XML_PARSE_NONET keeps libxml from fetching anything over the network while reading the
    // description.
    DocumentPtr wsdl(xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET));
    ASSERT_NE(wsdl, nullptr) << path;
    const xmlNode* definitions = xmlDocGetRootElement(wsdl.get());
    // Expects the types element as the root's first element child and the schema as its first; any
    // other layout leaves source null or foreign and fails the check below.
    const xmlNode* types = first_element(definitions);
    const xmlNode* source = first_element(types);
    ASSERT_TRUE(is(source, XSD_NAMESPACE_URI, "schema")) << path;
    // The schema on its own, with the prefixes its attribute values use declared on it.
    schema_document.reset(xmlNewDoc(BAD_CAST "1.0"));
    // A deep copy, since the last argument is 1, so the schema element can be the root of a
    // document of its own.
    xmlNode* copy = xmlDocCopyNode(const_cast<xmlNode*>(source), schema_document.get(), 1);
    xmlDocSetRootElement(schema_document.get(), copy);
    // Attribute values such as type="prefix:Name" are qualified names whose prefixes may be
    // declared only on the root; the detached copy would lose them, so each root declaration not
    // already visible from the copy is added to it, and the schema's own declarations win.
    for (const xmlNs* ns = definitions->nsDef; ns != nullptr; ns = ns->next) {
      if (xmlSearchNs(schema_document.get(), copy, ns->prefix) == nullptr) {
        xmlNewNs(copy, ns->href, ns->prefix);
      }
    }
    // Rebinds the namespaces of the copied nodes to declarations within the new tree, adding any
    // that are missing, so it no longer refers to the description document that wsdl frees when
    // SetUp returns.
    xmlReconciliateNs(schema_document.get(), copy);
    operations = std::make_unique<Schema>(schema_document.get());
    ASSERT_TRUE(operations->ready()) << operations->errors;
    envelope_document.reset(xmlReadMemory(ENVELOPE_SCHEMA, static_cast<int>(std::string(ENVELOPE_SCHEMA).size()),
                                          nullptr, nullptr, XML_PARSE_NONET));
    envelopes = std::make_unique<Schema>(envelope_document.get());
    ASSERT_TRUE(envelopes->ready()) << envelopes->errors;
  }

  // Every answer in a test shares the fixture's model and registry, so a subscription made by one
  // call is found by later calls.
  Reply answer(const std::string& content) { return answer_request(model, registry, envelope(content)); }

  /// The complaints about one reply (envelope, then the body's element against the operations'
  /// schema or the fault's); empty when valid.
  std::string check(const Reply& reply, const char* operation_or_fault) {
    DocumentPtr document(xmlReadMemory(reply.body.data(), static_cast<int>(reply.body.size()), nullptr, nullptr,
                                       XML_PARSE_NONET));
    if (document == nullptr) {
      return "not XML";
    }
    const xmlNode* root = xmlDocGetRootElement(document.get());
    if (!is(root, SOAP_NAMESPACE_URI, "Envelope")) {
      return "no envelope";
    }
    // Envelope complaints are kept, not returned, so the body check below still runs and both sets
    // of complaints are reported together.
    std::string errors = envelopes->check(root);
    // The Body's single element; null when the envelope has no Body or an empty one, which then
    // fails the match below.
    const xmlNode* content = first_element(first_element(root));
    const bool fault = std::string(operation_or_fault) == "Fault";
    // "Fault" is looked for in the SOAP namespace; any other name is taken as an operation's
    // response in the XML-DA namespace.
    if (fault ? !is(content, SOAP_NAMESPACE_URI, "Fault") : !is(content, XMLDA_NAMESPACE, operation_or_fault)) {
      return errors + "body holds no " + operation_or_fault;
    }
    // A fault is checked against the envelope schema, which declares Fault as a global element; a
    // response is checked against the service's schema, with all its content.
    return errors + (fault ? envelopes : operations)->check(content);
  }

  /// The namespace of the fault's code read as a qualified name where it stands; "none" when its
  /// prefix is unbound, or it has none and no default namespace is declared.
  static std::string fault_code_namespace(const Reply& reply) {
    DocumentPtr document(xmlReadMemory(reply.body.data(), static_cast<int>(reply.body.size()), nullptr, nullptr,
                                       XML_PARSE_NONET));
    const xmlNode* fault = document == nullptr ? nullptr : first_element(first_element(xmlDocGetRootElement(document.get())));
    const xmlNode* code = first_element(fault);
    // Reads only the code element's first child, so a code that is missing or empty, or a fault
    // that cannot be located, reports "no code".
    if (code == nullptr || code->children == nullptr || code->children->content == nullptr) {
      return "no code";
    }
    const std::string text = reinterpret_cast<const char*>(code->children->content);
    const std::string::size_type colon = text.find(':');
    const std::string prefix = colon == std::string::npos ? std::string() : text.substr(0, colon);
    // Without a prefix: the default namespace, when one is declared.
    const xmlNs* ns = xmlSearchNs(document.get(), const_cast<xmlNode*>(code),
                                  prefix.empty() ? nullptr : BAD_CAST prefix.c_str());
    return ns == nullptr ? "none" : reinterpret_cast<const char*>(ns->href);
  }

  // The fixture is built anew for each test, so each test starts from an untouched sample model
  // and an empty subscription registry.
  std::shared_ptr<InformationModel> model = kx::information_model::testing::make_sample_model();
  std::shared_ptr<SubscriptionHandler> registry = std::make_shared<SubscriptionHandler>();
  // The documents are declared before the schemas built from them, so they are destroyed after
  // them.
  DocumentPtr schema_document;
  DocumentPtr envelope_document;
  std::unique_ptr<Schema> operations;
  std::unique_ptr<Schema> envelopes;
};

// Every item of the sample model, domains and variables of every value type.
std::string every_item(const Domain& domain, const std::string& extra) {
  std::string items;
  for (const ChildEntry& child : domain.get_children()) {
    const auto& item = static_cast<const Item&>(*child.tree);
    items += "<Items ItemName=\"" + item.get_path().as_string() + "\"" + extra + "/>";
    if (item.get_item_type() == ITEM_TYPE::DOMAIN) {
      items += every_item(static_cast<const Domain&>(item), extra);
    }
  }
  return items;
}

TEST_F(ReplySchemaTest, EveryOperationsReplyIsValid) {
  const Domain& tree = model->get_information_tree();
  const std::string items = every_item(tree, " ClientItemHandle=\"h\"");
  const std::string names = every_item(tree, "");
  // GetProperties names items in ItemIDs elements, so the same list is renamed for it.
  const std::string ids = std::regex_replace(names, std::regex("<Items "), "<ItemIDs ");
  const std::string options = "<Options ReturnItemTime=\"true\" ClientRequestHandle=\"c\"/>";

  // Subscribes to every item first: the poll and the cancel below need the handle this reply
  // returns.
  const Reply subscribed = answer("<Subscribe " + DA + " ReturnValuesOnReply=\"true\" SubscriptionPingRate=\"30000\">" +
                                  options + "<ItemList>" + items + "</ItemList></Subscribe>");
  std::smatch match;
  // The server's handle is read from the reply as decimal digits.
  ASSERT_TRUE(std::regex_search(subscribed.body, match, std::regex("ServerSubHandle=\"(\\d+)\""))) << subscribed.body;
  const std::string handle = match[1];

  struct Case {
    const char* response;
    std::string request;
  };
  // Among the cases are an empty ItemList and an unknown handle beside the real one in the poll;
  // the cancel comes last because it ends the subscription the poll uses.
  const std::vector<Case> cases{
      {"GetStatusResponse", "<GetStatus " + DA + " ClientRequestHandle=\"s\"/>"},
      {"GetStatusResponse", "<GetStatus " + DA + "/>"},
      {"ReadResponse", "<Read " + DA + ">" + options + "<ItemList>" + items + "</ItemList></Read>"},
      {"ReadResponse", "<Read " + DA + "><ItemList/></Read>"},
      {"WriteResponse", "<Write " + DA + " ReturnValuesOnReply=\"true\">" + options +
                            "<ItemList><Items ItemName=\"Units/U1/Functions/Temp/SP\" ClientItemHandle=\"w\">"
                            "<Value xsi:type=\"xsd:double\">37</Value></Items></ItemList></Write>"},
      {"BrowseResponse", "<Browse " + DA + " ReturnAllProperties=\"true\" ReturnPropertyValues=\"true\"/>"},
      {"BrowseResponse", "<Browse " + DA + " ItemName=\"Types\" ReturnAllProperties=\"true\" "
                                           "ReturnPropertyValues=\"true\" ClientRequestHandle=\"b\"/>"},
      {"BrowseResponse", "<Browse " + DA + " ItemName=\"Units/U1/Functions/Temp\" BrowseFilter=\"item\">"
                                           "<PropertyNames>quality</PropertyNames></Browse>"},
      {"GetPropertiesResponse", "<GetProperties " + DA + " ReturnAllProperties=\"true\" ReturnPropertyValues=\"true\" "
                                                         "ClientRequestHandle=\"g\">" + ids + "</GetProperties>"},
      {"GetPropertiesResponse", "<GetProperties " + DA + ">" + ids + "</GetProperties>"},
      {"SubscriptionPolledRefreshResponse",
       "<SubscriptionPolledRefresh " + DA + " ReturnAllItems=\"true\">" + options + "<ServerSubHandles>" + handle +
           "</ServerSubHandles><ServerSubHandles>nope</ServerSubHandles></SubscriptionPolledRefresh>"},
      {"SubscriptionCancelResponse", "<SubscriptionCancel " + DA + " ServerSubHandle=\"" + handle +
                                         "\" ClientRequestHandle=\"x\"/>"},
  };
  EXPECT_EQ(check(subscribed, "SubscribeResponse"), "") << subscribed.body;
  for (const Case& test : cases) {
    const Reply reply = answer(test.request);
    EXPECT_EQ(reply.kind, Reply::Kind::OK) << test.request << "\n" << reply.body;
    EXPECT_EQ(check(reply, test.response), "") << test.request << "\n" << reply.body;
  }
}

// A variable that is not good, or that has a limit, carries the standard Quality element after
// its Value in Read, Subscribe and polls, written directly and from the document alike; a good
// one without a limit carries none, as before.
TEST_F(ReplySchemaTest, ValuesThatAreNotGoodCarryTheirQuality) {
  using symbol_list::LIMIT;
  using symbol_list::QUALITY;
  struct Case {
    QUALITY quality;
    LIMIT limit;
    std::string element;  // after the Value
  };
  const std::vector<Case> cases{
      {QUALITY::good, LIMIT::none, ""},
      {QUALITY::bad, LIMIT::none, "<Quality QualityField=\"bad\"/>"},
      {QUALITY::badConfigurationError, LIMIT::none, "<Quality QualityField=\"badConfigurationError\"/>"},
      {QUALITY::badNotConnected, LIMIT::none, "<Quality QualityField=\"badNotConnected\"/>"},
      {QUALITY::badDeviceFailure, LIMIT::none, "<Quality QualityField=\"badDeviceFailure\"/>"},
      {QUALITY::badSensorFailure, LIMIT::none, "<Quality QualityField=\"badSensorFailure\"/>"},
      {QUALITY::badLastKnownValue, LIMIT::none, "<Quality QualityField=\"badLastKnownValue\"/>"},
      {QUALITY::badCommFailure, LIMIT::none, "<Quality QualityField=\"badCommFailure\"/>"},
      {QUALITY::badOutOfService, LIMIT::none, "<Quality QualityField=\"badOutOfService\"/>"},
      {QUALITY::badWaitingForInitialData, LIMIT::none, "<Quality QualityField=\"badWaitingForInitialData\"/>"},
      {QUALITY::uncertain, LIMIT::none, "<Quality QualityField=\"uncertain\"/>"},
      {QUALITY::uncertainLastUsableValue, LIMIT::none, "<Quality QualityField=\"uncertainLastUsableValue\"/>"},
      {QUALITY::uncertainSensorNotAccurate, LIMIT::none, "<Quality QualityField=\"uncertainSensorNotAccurate\"/>"},
      {QUALITY::uncertainEUExceeded, LIMIT::none, "<Quality QualityField=\"uncertainEUExceeded\"/>"},
      {QUALITY::uncertainSubNormal, LIMIT::none, "<Quality QualityField=\"uncertainSubNormal\"/>"},
      {QUALITY::goodLocalOverride, LIMIT::none, "<Quality QualityField=\"goodLocalOverride\"/>"},
      {QUALITY::good, LIMIT::low, "<Quality LimitField=\"low\"/>"},
      {QUALITY::good, LIMIT::high, "<Quality LimitField=\"high\"/>"},
      {QUALITY::badLastKnownValue, LIMIT::constant,
       "<Quality QualityField=\"badLastKnownValue\" LimitField=\"constant\"/>"},
  };
  const std::string sp = "Units/U1/Functions/Temp/SP";
  // This subscription returns no values; only its handle is used, for the polls.
  const Reply subscribed = answer("<Subscribe " + DA + " ReturnValuesOnReply=\"false\" SubscriptionPingRate=\"60000\">"
                                  "<ItemList><Items ItemName=\"" + sp + "\"/></ItemList></Subscribe>");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(subscribed.body, match, std::regex("ServerSubHandle=\"(\\d+)\""))) << subscribed.body;
  const std::string handle = match[1];
  const std::string read = "<Read " + DA + "><ItemList><Items ItemName=\"" + sp + "\"/></ItemList></Read>";
  const std::string poll = "<SubscriptionPolledRefresh " + DA + " ReturnAllItems=\"true\"><ServerSubHandles>" +
                           handle + "</ServerSubHandles></SubscriptionPolledRefresh>";
  // Each run of this request makes a new subscription that answers values at once, covering the
  // Subscribe reply itself.
  const std::string subscribe = "<Subscribe " + DA + " ReturnValuesOnReply=\"true\"><ItemList><Items ItemName=\"" +
                                sp + "\"/></ItemList></Subscribe>";
  struct Operation {
    const char* response;
    std::string request;  // a comment in front sends it to the full parser and the reply document
    const char* item_end;
  };
  // A Subscribe reply closes each item with ItemValue, Read and polls with Items; item_end lets
  // the search below require the Quality element directly before that end.
  const std::vector<Operation> operations{
      {"ReadResponse", read, "</Items>"},
      {"ReadResponse", "<!-- full -->" + read, "</Items>"},
      {"SubscribeResponse", subscribe, "</ItemValue>"},
      {"SubscriptionPolledRefreshResponse", poll, "</Items>"},
      {"SubscriptionPolledRefreshResponse", "<!-- full -->" + poll, "</Items>"},
  };
  // The values are set while the tree's lock is held, and the block releases it before the
  // requests that read the same tree.
  for (const Case& c : cases) {
    {
      Domain& tree = model->get_information_tree();
      const std::unique_lock<Domain> lock(tree);
      Variable& variable = tree.get_variable(sp);
      variable.set_quality(c.quality);
      variable.set_limit(c.limit);
    }
    for (const Operation& operation : operations) {
      const Reply reply = answer(operation.request);
      SCOPED_TRACE(operation.request + "\n" + reply.body);
      ASSERT_EQ(reply.kind, Reply::Kind::OK);
      EXPECT_EQ(check(reply, operation.response), "");
      // For a good value without a limit the element is empty, so "</Value>" must be followed
      // directly by the item's end.
      EXPECT_NE(reply.body.find("</Value>" + c.element + operation.item_end), std::string::npos);
    }
  }
}

// The first four are meant to be refused by XML-DA, the last is an envelope without a Body; each
// must come back as a fault that the envelope schema accepts.
TEST_F(ReplySchemaTest, FaultsAreValidFaultEnvelopes) {
  for (const std::string& request :
       {"<Browse " + DA + " ItemName=\"Nope\"/>", "<Browse " + DA + " BrowseFilter=\"odd\"/>",
        "<SubscriptionCancel " + DA + " ServerSubHandle=\"nope\"/>",
        "<SubscriptionPolledRefresh " + DA + " HoldTime=\"2200-01-01T00:00:00Z\"/>", std::string()}) {
    // The empty request stands for an envelope without a body.
    const Reply reply = request.empty()
                            ? answer_request(model, registry, "<soap:Envelope xmlns:soap=\"" +
                                                                  std::string(SOAP_NAMESPACE_URI) + "\"/>")
                            : answer(request);
    EXPECT_EQ(reply.kind, Reply::Kind::FAULT) << request << "\n" << reply.body;
    EXPECT_EQ(check(reply, "Fault"), "") << request << "\n" << reply.body;
    // The code, read as a qualified name where it stands: OPC XML-DA codes in that namespace, the
    // envelope's own in the envelope's.
    EXPECT_EQ(fault_code_namespace(reply), request.empty() ? SOAP_NAMESPACE_URI : XMLDA_NAMESPACE) << reply.body;
  }
}

}  // namespace
