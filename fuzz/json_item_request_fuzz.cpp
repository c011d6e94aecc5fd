// The item request of the JSON server: any request target is read into an item path and a depth
// or refused with a clear error, never a crash; the reply text written for the item equals the
// JSON document of the item.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "item_query_handler.hpp"
#include "item_writer.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/json/item_json.hpp"
#include "kx/information_model/testing/sample_model.hpp"

KX_FUZZ_TARGET(json_item_request) {
  using namespace kx::information_model;
  // Longer targets are refused before they are read.
  if (size > 2048) {
    return 0;
  }
  static const auto model = testing::make_sample_model();
  const json::ItemRequest request = json::parse_item_request(kx::fuzz::text_of(data, size));
  if (request.status != Poco::Net::HTTPResponse::HTTP_OK) {
    kx::fuzz::check(request.plain_text ? request.refusal.empty() : !request.refusal.empty(), "a refusal text");
    return 0;
  }
  const Domain& tree = model->get_information_tree();
  const Item* item = nullptr;
  try {
    item = &tree.get_item(request.path, false);
  } catch (const PathNotFoundException&) {
    return 0;
  }
  const std::string text = json::detail::write_item(*item, request.depth);
  kx::fuzz::check(text == json::to_json(*item, request.depth)
                              .dump(1, '\t', false, nlohmann::json::error_handler_t::replace),
                  "reply text equals the document");
  return 0;
}
