#include <gtest/gtest.h>

#include <string>

#include "plain_xml.hpp"
#include "soap_request.hpp"

namespace {

using namespace kx::information_model::opc;

Poco::AutoPtr<Poco::XML::Document> plain(const std::string& text) {
  return parse_plain_xml(text.data(), text.size(), MAX_ELEMENT_DEPTH);
}

std::string nested(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) {
    text += "<e>";
  }
  for (int i = 0; i < depth; ++i) {
    text += "</e>";
  }
  return text;
}

// Plain markup is built directly, into the very tree the full parser builds.
TEST(PlainXml, BuildsTheTreeOfTheFullParser) {
  const std::string cases[] = {
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Read xmlns=\"urn:da\"><ItemList>"
      "<Items ItemName=\"Bench/v1\"/><Items ItemName='a/b' ClientItemHandle=\"h\"/></ItemList></Read>"
      "</soap:Body></soap:Envelope>",
      "<?xml version='1.0'?>\n<a>\n  <b x=\"1\" >t\tx\ny > z</b >\n</a>\n",
      "<p:a xmlns:p=\"u\" xmlns:q=\"v\" q:x=\"1\" y=\"2\"><q:b/><c xmlns=\"w\" p:z=\"3\" q:z='4'/><p:d/></p:a>",
      "<a xmlns=\"u\"><b xmlns=\"v\"><c/></b><c/>]] ></a>",
      "<a b='>\"'/>",
      nested(MAX_ELEMENT_DEPTH),
  };
  for (const std::string& text : cases) {
    const Poco::AutoPtr<Poco::XML::Document> direct = plain(text);
    ASSERT_TRUE(direct) << text;
    EXPECT_EQ(outline(*direct), outline(*parse_request_fully(text.data(), text.size()))) << text;
  }
}

// Anything else is left to the full parser, which takes the well-formed and refuses the rest.
TEST(PlainXml, LeavesEverythingElseToTheFullParser) {
  const std::string well_formed[] = {
      "<a>x &amp; y</a>",
      "<a b=\"&lt;\"/>",
      "<a><!-- c --></a>",
      "<a><![CDATA[x]]></a>",
      "<?xml version=\"1.0\" standalone=\"yes\"?><a/>",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a/>",
      "<a>\xc3\xa4</a>",
      "<a>x\r\ny</a>",
      "<a b=\"x\ty\"/>",
      "<a xml:lang=\"en\"/>",
      "<a xmlns=\"\"/>",
      "<?pi x?><a/>",
      "<a/><!-- c -->",
  };
  for (const std::string& text : well_formed) {
    EXPECT_FALSE(plain(text)) << text;
    EXPECT_NO_THROW(parse_request(text.data(), text.size())) << text;
  }
  const std::string malformed[] = {
      "",
      "text",
      "<a>",
      "<a></b>",
      "<a b=\"1\" b=\"2\"/>",
      "<a xmlns:p=\"u\" xmlns:q=\"u\" p:x=\"1\" q:x=\"2\"/>",
      "<a b=\"1\"c=\"2\"/>",
      "<p:a/>",
      "<a p:b=\"1\"/>",
      "<a xmlns:p=\"\"/>",
      "<a/><b/>",
      "<a/>text",
      "<a>]]></a>",
      "<a b=\"<\"/>",
      "<a>\x01</a>",
      "< a/>",
      "<a:b:c xmlns:a=\"u\"/>",
      "<?xml version=\"1.0\"?><?xml version=\"1.0\"?><a/>",
      " <?xml version=\"1.0\"?><a/>",
      nested(MAX_ELEMENT_DEPTH + 1),
  };
  for (const std::string& text : malformed) {
    EXPECT_FALSE(plain(text)) << text;
    EXPECT_ANY_THROW(parse_request(text.data(), text.size())) << text;
  }
}

} // namespace
