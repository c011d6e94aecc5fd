// The JSON form of item trees read into a tree: no crash on any document; a tree that is read
// writes a document that reads into a tree again, which writes the same document.

#include <exception>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/information_model/pattern/pattern_type.hpp"
#include "kx/information_model/serialization/serialization_handler.hpp"
#include "kx/information_model/structure/domain.hpp"

namespace tree_json_fuzz {

namespace {

using namespace kx::information_model;
using serialization::PROPERTIES;
using serialization::SerializationHandler;

std::string written(const Domain& root) {
  SerializationHandler handler;
  handler.serialize(root, PROPERTIES::ALL, std::nullopt);
  // The entry of the root itself is no item to build.
  nlohmann::json document = handler.get_json();
  document.erase("/");
  handler.set_json(document);
  std::ostringstream out;
  handler.write(out);
  return out.str();
}

}  // namespace

KX_FUZZ_TARGET(tree_json) {
  std::istringstream in(kx::fuzz::text_of(data, size));
  SerializationHandler handler;
  if (!handler.read(in)) {
    return 0;
  }
  Domain root(pattern_type::ANY, "", std::nullopt);
  try {
    handler.deserialize_whole_tree(root);
  } catch (const std::exception&) {
    return 0;  // refused, with a clear exception
  }
  const std::string first = written(root);
  std::istringstream again_in(first);
  SerializationHandler again;
  kx::fuzz::check(again.read(again_in), "written document parses");
  Domain copy(pattern_type::ANY, "", std::nullopt);
  try {
    again.deserialize_whole_tree(copy);
  } catch (const std::exception& e) {
    kx::fuzz::check(false, e.what());
  }
  kx::fuzz::check(written(copy) == first, "written tree reads back to the same document");
  return 0;
}

}  // namespace tree_json_fuzz
