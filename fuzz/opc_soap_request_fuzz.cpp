// The OPC XML-DA request handling behind HTTP: any body is answered with a reply, a fault or
// "Bad request", never a crash; every reply and fault is a well-formed document. A body the plain
// markup parser takes is taken alike by the full parser, with the same tree.

#include <memory>

#include "fuzz_check.hpp"
#include "plain_xml.hpp"
#include "soap_request.hpp"
#include "kx/information_model/testing/sample_model.hpp"

KX_FUZZ_TARGET(opc_soap_request) {
  using namespace kx::information_model::opc;
  static const auto model = kx::information_model::testing::make_sample_model();
  static const auto registry = std::make_shared<SubscriptionHandler>();
  const char* const text = reinterpret_cast<const char*>(data);
  if (const Poco::AutoPtr<Poco::XML::Document> plain = parse_plain_xml(text, size, MAX_ELEMENT_DEPTH)) {
    Poco::AutoPtr<Poco::XML::Document> full;
    try {
      full = parse_request_fully(text, size);
    } catch (...) {
      kx::fuzz::check(false, "plain markup is well-formed");
    }
    kx::fuzz::check(outline(*plain) == outline(*full), "plain and full parse agree");
  }
  const Reply reply = answer_request(model, registry, kx::fuzz::text_of(data, size));
  if (reply.kind == Reply::Kind::BAD_REQUEST) {
    kx::fuzz::check(reply.body == "Bad request", "plain refusal");
    return 0;
  }
  try {
    parse_request(reply.body.data(), reply.body.size());
  } catch (...) {
    kx::fuzz::check(false, "reply is well-formed XML");
  }
  return 0;
}
