// The network discovery's store file: any text either reads (what has no entry's shape set aside)
// or raises a JSON exception, never a crash; what is read writes a file that reads back the same.

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/kxdisnetwork/resource_entry.hpp"

KX_FUZZ_TARGET(network_store_file) {
  using namespace kx::gateway;
  StoreFileContent content;
  try {
    content = read_store_file(kx::fuzz::text_of(data, size));
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  const StoreFileContent again = read_store_file(write_store_file(content.resources));
  kx::fuzz::check(again.skipped.empty(), "a written file has only entries");
  kx::fuzz::check(again.resources == content.resources, "store file reads back");
  return 0;
}
