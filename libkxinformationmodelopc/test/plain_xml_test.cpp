/*
 * Checks that the plain-markup builder reached through plain() either returns a tree with the same
 * outline the full parser builds, or returns null and leaves the text to the full parser. It then
 * checks that Read and SubscriptionPolledRefresh requests answered through answer_request give the
 * same replies whichever parser handles them. A leading "<!-- full -->" comment takes a request
 * out of plain markup, so the same request can be sent down both paths. Timestamps are replaced by
 * "T" before replies are compared, because two answers never share a clock reading. Polls are also
 * compared with a reply built directly from the full parser's document.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include <Poco/DOM/Element.h>

#include "kx/information_model/opc/names.hpp"
#include "kx/information_model/opc/subscription.hpp"
#include "kx/information_model/structure/domain.hpp"
#include "kx/information_model/structure/variable.hpp"
#include "kx/information_model/testing/sample_model.hpp"
#include "plain_xml.hpp"
#include "soap_request.hpp"

namespace {

using namespace kx::information_model::opc;

// Returns a null AutoPtr when the text lies outside plain markup, whether it is well-formed or
// not; MAX_ELEMENT_DEPTH is the deepest nesting it will build.
Poco::AutoPtr<Poco::XML::Document> plain(const std::string& text) {
  return parse_plain_xml(text.data(), text.size(), MAX_ELEMENT_DEPTH);
}

// Builds depth empty elements nested inside each other, for example nested(2) is "<e><e></e></e>",
// to probe the depth limit exactly at MAX_ELEMENT_DEPTH and one past it.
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
  // The cases cover prefixed and default namespaces, single-quoted values, whitespace inside tags,
  // '>' in text and in attribute values, and nesting at exactly the depth limit.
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
    // ASSERT rather than EXPECT, so the next line never dereferences a null tree.
    ASSERT_TRUE(direct) << text;
    EXPECT_EQ(outline(*direct), outline(*parse_request_fully(text.data(), text.size()))) << text;
  }
}

// Anything else is left to the full parser, which takes the well-formed and refuses the rest.
TEST(PlainXml, LeavesEverythingElseToTheFullParser) {
  // Every one of these is well-formed XML but uses something plain markup does not take:
  // references, comments, CDATA, other declaration attributes, non-ASCII or CR bytes, a tab in a
  // value, the xml prefix, an empty default namespace, a processing instruction, or trailing
  // content.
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
    // The plain builder declines, yet parse_request is expected to accept the text, so declining
    // must not count as an error.
    EXPECT_FALSE(plain(text)) << text;
    EXPECT_NO_THROW(parse_request(text.data(), text.size())) << text;
  }
  // Each text breaks XML in one way, including two attribute names that only clash after their
  // prefixes expand to the same URI, a missing space between attributes, undeclared or empty
  // prefixes, a second root, "]]>" in content, and one level past the depth limit.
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
    // Both builders must refuse, so the plain builder never accepts what the full parser rejects.
    EXPECT_ANY_THROW(parse_request(text.data(), text.size())) << text;
  }
}

// Attribute values are scanned several bytes at a time: a byte that spoils a value is found at
// every place of the value, in a whole word or in the short rest before the end of the text.
TEST(PlainXml, FindsTheFirstByteThatSpoilsAnAttributeValueAnywhere) {
  // plain says whether the direct builder must accept the value, and well_formed says whether the
  // full parser must.
  struct Special {
    std::string text;
    bool plain;
    bool well_formed;
  };
  // An apostrophe inside a double-quoted value is plain; a reference, a tab or two non-ASCII bytes
  // are well-formed but not plain; '<', a lone '&' and a control byte spoil the value for both.
  const Special specials[] = {
      {"", true, true},          {"'", true, true},           {"<", false, false},
      {"&", false, false},       {"&amp;", false, true},      {"\t", false, true},
      {"\x01", false, false},    {"\xc3\xa4", false, true},
  };
  for (const Special& special : specials) {
    // Moving the special bytes through eighteen leading positions, with either nothing or nine
    // bytes after them, puts them at each offset of the several-byte scan, both inside a whole
    // step and in the short rest before the closing quote.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::size_t after : {0, 9}) {
        const std::string text =
            "<a b=\"" + std::string(before, 'x') + special.text + std::string(after, 'y') + "\"/>";
        const Poco::AutoPtr<Poco::XML::Document> direct = plain(text);
        // The plain builder must accept exactly the values marked plain; only then are the two
        // outlines compared.
        ASSERT_EQ(static_cast<bool>(direct), special.plain) << text;
        if (direct) {
          EXPECT_EQ(outline(*direct), outline(*parse_request_fully(text.data(), text.size()))) << text;
        } else if (special.well_formed) {
          EXPECT_NO_THROW(parse_request(text.data(), text.size())) << text;
        } else {
          EXPECT_ANY_THROW(parse_request(text.data(), text.size())) << text;
        }
      }
    }
  }
}

// A Read of plain markup is answered from the text itself; the reply is the one the document of the
// full parser gives (a comment sends the same request there).
TEST(PlainXml, ReadsAreAnsweredAsFromTheDocument) {
  // Each Read in this test uses the same model and a fresh, empty subscription registry.
  const auto model = kx::information_model::testing::make_sample_model();
  const auto registry = std::make_shared<SubscriptionHandler>();
  const std::string da = "xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"";
  // The o prefix is bound to the same URI as the default namespace, so o: attributes are DA
  // attributes written with a qualified name, while x: names belong to another namespace.
  const std::string read = "<Read " + da + " xmlns:o=\"http://opcfoundation.org/webservices/XMLDA/1.0/\" "
                           "xmlns:x=\"urn:other\">";
  // The bodies cover a character reference, a qualified and a plain copy of the same attribute,
  // foreign-namespace elements, an unknown item, Items without ItemName, two ItemLists, repeated
  // Options, a bad boolean, an empty path step, a second operation after Read, and a foreign Read
  // before the real one.
  const std::string bodies[] = {
      read + "<Options ReturnItemTime=\"true\" o:ClientRequestHandle=\"c&#55;\"/><ItemList>\n"
             "<Items ItemName=\"Types/b\" ClientItemHandle=\"h1\"/> <Items ItemName=\"/Units/U1\" "
             "o:ClientItemHandle=\"h2\" ClientItemHandle=\"h3\"/><Items ItemName=\"Types/d\" x:ClientItemHandle=\"h4\"/>"
             "<x:Items ItemName=\"Types/s\"/><Items ItemName=\"Nope/x\"/><Items/><Items ItemName=\"Types/aub\"/>"
             "</ItemList><ItemList><Items ItemName=\"Types/i\"/></ItemList></Read>",
      read + "<x:Options ReturnItemTime=\"true\"/><Options/><Options ReturnItemTime=\"true\"/>"
             "<ItemList><Items ItemName=\"Types/i\"/></ItemList></Read>",
      read + "</Read>",
      read + "<Options ReturnItemTime=\"maybe\"/></Read>",
      read + "<ItemList><Items ItemName=\"Units//U1\"/></ItemList></Read>",
      read + "</Read><Write " + da + "/>",
      read + "</Read><GetStatus " + da + "/>",
      "<x:Read xmlns:x=\"urn:other\"/>" + read + "<ItemList><Items ItemName=\"Types/i\"/></ItemList></Read>",
  };
  // Matches xsd:dateTime values, fractional seconds included, so each one can be replaced with
  // "T".
  const std::regex time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d+Z?");
  // Wraps the body in a SOAP envelope, puts the comment just before the body, and returns the
  // reply kind as a number followed by the time-normalised body, so kind and text are compared
  // together.
  const auto answer = [&](const std::string& body, const std::string& comment) {
    const std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
                             "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
                             comment + body + "</soap:Body></soap:Envelope>";
    const Reply reply = answer_request(model, registry, text);
    return std::to_string(static_cast<int>(reply.kind)) + " " + std::regex_replace(reply.body, time, "T");
  };
  ::testing::internal::CaptureStderr();
  // Taken by value because the reference in the first body is replaced in place below.
  for (std::string body : bodies) {
    // References are outside plain markup: the first case goes to the full parser as it is.
    const std::size_t reference = body.find("&#55;");
    if (reference != std::string::npos) {
      const std::string full = answer(body, "");
      // 5 is the length of "&#55;".
      body.replace(reference, 5, "7");
      EXPECT_EQ(answer(body, ""), full) << body;
    }
    // Every body, once the reference is gone, has to be plain markup, so the comparison on the
    // next line really sets the plain path against the full one.
    ASSERT_TRUE(plain("<soap:Body xmlns:soap=\"s\">" + body + "</soap:Body>")) << body;
    // The comment moves the request to the full parser, so both paths must give the same kind and
    // bytes.
    EXPECT_EQ(answer(body, ""), answer(body, "<!-- full -->")) << body;
  }
  // Qualified attributes win over plain ones, other namespaces are not looked at.
  const std::string first = answer(bodies[0], "");
  // The unknown item Nope/x is reported on stderr, not in the reply body that is compared.
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(errors.find("error not found: Nope/x"), std::string::npos) << errors;
  // o:ClientRequestHandle counts as the DA attribute, and the reference has become "c7".
  EXPECT_NE(first.find("<ReadResult ClientRequestHandle=\"c7\""), std::string::npos) << first;
  // This item carries both o:ClientItemHandle="h2" and ClientItemHandle="h3"; the qualified h2 is
  // echoed.
  EXPECT_NE(first.find("<Items ItemName=\"/Units/U1\" ClientItemHandle=\"h2\""), std::string::npos) << first;
  // x:ClientItemHandle is in another namespace, so no handle is echoed, and the name comes back
  // with a leading slash.
  EXPECT_NE(first.find("<Items ItemName=\"/Types/d\" Timestamp"), std::string::npos) << first;
}

// Polls of plain markup are answered from the text and written without a document: three equal
// subscriptions, polled alike through the text, the full parser and the reply document, answer
// the same bytes (but for times) at every step.
TEST(PlainXml, PollsAreAnsweredAsFromTheDocument) {
  using kx::information_model::Domain;
  const auto model = kx::information_model::testing::make_sample_model();
  const auto registry = std::make_shared<SubscriptionHandler>();
  const std::string da = "xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\"";
  const std::string envelope = "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
                               "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>";
  // Subscribes to four items, one with '>' in its handle, one with an empty handle and one
  // unknown, and pulls the ServerSubHandle out of the reply.
  const auto handle_of = [&] {
    const Reply reply = answer_request(
        model, registry,
        envelope + "<Subscribe " + da + " ReturnValuesOnReply=\"false\" SubscriptionPingRate=\"60000\"><ItemList>"
                   "<Items ItemName=\"Units/U1/Functions/Temp/SP\" ClientItemHandle=\"h>1\"/>"
                   "<Items ItemName=\"/Units/U1\"/><Items ItemName=\"Types/s\" ClientItemHandle=\"\"/>"
                   "<Items ItemName=\"Nope\"/></ItemList></Subscribe></soap:Body></soap:Envelope>");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(reply.body, match, std::regex("ServerSubHandle=\"(\\d+)\""))) << reply.body;
    return std::string(match[1]);
  };
  ::testing::internal::CaptureStderr();
  // Three equal subscriptions, so the plain path, the full parser and the reply document each poll
  // their own, and "changed since the last poll" stays in step across all three.
  const std::string handles[] = {handle_of(), handle_of(), handle_of()};
  // Builds a SubscriptionPolledRefresh in the DA namespace with the given attributes and content.
  const auto poll = [&](const std::string& attributes, const std::string& content) {
    return "<SubscriptionPolledRefresh " + da + " " + attributes + ">" + content + "</SubscriptionPolledRefresh>";
  };
  // H stands for the handle; it is swapped for each subscription's own handle before posting.
  const std::string own = "<ServerSubHandles>H</ServerSubHandles>";
  // Steps in order: a poll with options and '>' in the request handle, a plain poll, a write of
  // SP, a poll naming the same handle twice, ReturnAllItems with invalid and foreign-namespace
  // handles, an empty poll between a foreign element and a cancel, and far-future and unreadable
  // HoldTime values.
  const std::vector<std::string> steps{
      poll("", "<Options ReturnItemTime=\"true\" ClientRequestHandle=\"c>\"/>" + own),
      poll("", own),
      "write",
      poll("WaitTime=\"100\"", "<Options/>" + own + own),
      poll("ReturnAllItems=\"true\"",
           "<ServerSubHandles>nope</ServerSubHandles><ServerSubHandles/><ServerSubHandles>a<x>b</x></ServerSubHandles>" +
               own + "<o:ServerSubHandles xmlns:o=\"urn:other\">H</o:ServerSubHandles>"),
      "<x:SubscriptionPolledRefresh xmlns:x=\"urn:other\"/>" + poll("", "") + "<SubscriptionCancel " + da + "/>",
      poll("HoldTime=\"2200-01-01T00:00:00Z\"", own),
      poll("HoldTime=\"tomorrow\"", own),
  };
  const std::regex time("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d+Z?");
  // Turns a reply into its kind number and its body with every time replaced by "T".
  const auto normal = [&](const Reply& reply) {
    return std::to_string(static_cast<int>(reply.kind)) + " " + std::regex_replace(reply.body, time, "T");
  };
  // The reply document of the same request, serialised.
  const auto from_document = [&](const std::string& text) {
    // A thrown Error is serialised as a SOAP fault, and any other exception leaves a default
    // Reply; the test expects these to match what answer_request gives for the same request.
    Reply reply;
    try {
      const Poco::AutoPtr<Poco::XML::Document> document = parse_request_fully(text.data(), text.size());
      // Takes the first DA SubscriptionPolledRefresh child of the SOAP Body.
      const Poco::XML::Element* operation =
          document->documentElement()->getChildElementNS(SOAP_NAMESPACE, "Body")->getChildElementNS(
              XMLDA_NAMESPACE, "SubscriptionPolledRefresh");
      Poco::XML::NamespaceSupport namespaces;
      // Presumably makes the request's namespaces known to the reply, as answer_request does.
      declare_request_namespaces(namespaces);
      reply.body = serialize(*SubscriptionPolledRefresh(model, operation, namespaces, *registry).generate());
      reply.kind = Reply::Kind::OK;
    } catch (const Error& error) {
      reply.body = serialize(*generate_fault(error));
      reply.kind = Reply::Kind::FAULT;
    } catch (const std::exception&) {
      reply = Reply();
    }
    return reply;
  };
  for (const std::string& step : steps) {
    // The write step polls nothing; it only changes SP, so the next poll must report the new
    // value.
    if (step == "write") {
      Domain& tree = model->get_information_tree();
      // The tree is locked for the whole change, through the lock interface of Domain.
      const std::unique_lock<Domain> lock(tree);
      tree.get_variable("Units/U1/Functions/Temp/SP").set_value(
          kx::information_model::Value(31.5), kx::information_model::CALLBACK_RESTRAIN::ALL, false);
      continue;
    }
    std::string answers[3];
    for (int i = 0; i < 3; ++i) {
      // Only text content ">H<" is replaced, so an H elsewhere in the markup is left alone; the
      // foreign-namespace ServerSubHandles gets a handle too.
      const std::string body = std::regex_replace(step, std::regex(">H<"), ">" + handles[i] + "<");
      // Index 0 goes through plain markup, index 1 through the full parser because of the comment,
      // and index 2 through from_document.
      const std::string text = envelope + (i == 1 ? "<!-- full -->" : "") + body + "</soap:Body></soap:Envelope>";
      if (i == 0) {
        // Only the first copy has to be plain; the other two deliberately are not.
        ASSERT_TRUE(plain(text)) << text;
      }
      // Each of the three answers is normalised in the same way before comparison.
      answers[i] = normal(i == 2 ? from_document(text) : answer_request(model, registry, text));
    }
    // All three replies must be byte-equal once times are normalised.
    EXPECT_EQ(answers[0], answers[1]) << step;
    EXPECT_EQ(answers[0], answers[2]) << step;
    SCOPED_TRACE(answers[0]);
    if (step == steps[0]) {
      // The '>' in the request handle comes back escaped as &gt;.
      EXPECT_NE(answers[0].find("<SubscriptionPolledRefreshResult ClientRequestHandle=\"c&gt;\""), std::string::npos);
      // SP starts at 30, and its '>' in the client handle is escaped the same way.
      EXPECT_NE(answers[0].find("<Items ItemName=\"/Units/U1/Functions/Temp/SP\" ClientItemHandle=\"h&gt;1\" "
                                "Timestamp=\"T\"><Value xsi:type=\"xsd:double\">30.000000</Value></Items>"),
                std::string::npos);
      // The string item's value is escaped in the reply text.
      EXPECT_NE(answers[0].find(">a&lt;b&amp;c</Value>"), std::string::npos);
    } else if (step == steps[1]) {
      // The second poll lists /Units/U1 without a value.
      EXPECT_NE(answers[0].find("/><RItemList><Items ItemName=\"/Units/U1\"/></RItemList>"), std::string::npos);
    } else if (step == steps[3]) {
      // The same subscription twice: the second time nothing changed since the first.
      EXPECT_NE(answers[0].find("31.500000</Value></Items><Items ItemName=\"/Units/U1\"/>"
                                "<Items ItemName=\"/Units/U1\"/></RItemList>"),
                std::string::npos);
    } else if (step == steps[4]) {
      // Handles that cannot be used are echoed as InvalidServerSubHandles with their inner text,
      // so "a<x>b</x>" becomes "ab"; the foreign-namespace one is not echoed.
      EXPECT_NE(answers[0].find("/><InvalidServerSubHandles>nope</InvalidServerSubHandles><InvalidServerSubHandles>"
                                "</InvalidServerSubHandles><InvalidServerSubHandles>ab</InvalidServerSubHandles>"
                                "<RItemList>"),
                std::string::npos);
    } else if (step == steps[5]) {
      // The foreign element before the poll and the cancel after it leave the empty poll with an
      // empty RItemList.
      EXPECT_NE(answers[0].find("/><RItemList/></SubscriptionPolledRefreshResponse>"), std::string::npos);
    }
  }
  // The unknown item Nope from the subscriptions is reported on stderr.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("error not found Path not found"), std::string::npos);
}

} // namespace
