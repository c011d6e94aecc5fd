// The OPC XML-DA request handling behind HTTP: any body is answered with a reply, a fault or
// "Bad request", never a crash; every reply and fault is a well-formed document.

#include <memory>

#include "fuzz_check.hpp"
#include "soap_request.hpp"
#include "kx/information_model/testing/sample_model.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kx::information_model::opc;
  static const auto model = kx::information_model::testing::make_sample_model();
  static const auto registry = std::make_shared<SubscriptionHandler>();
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
