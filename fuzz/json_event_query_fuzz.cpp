// The event query of the JSON server: any query text (parameters, paging and JSON filters) is
// answered or refused with a clear error, never a crash; every statement handed to the event
// store is made of fixed text with one bound value per placeholder.

#include <algorithm>
#include <cstring>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/information_model/json/event_json.hpp"

namespace json_event_query_fuzz {

namespace {

using namespace kx::information_model;

// Checks each statement instead of running it.
class CheckingStore : public event::IEventDAO {
public:
  std::vector<event::Event> get_events(const std::string& statement,
                                       const std::vector<event::QueryParameter>& parameters) const override {
    check(statement, parameters);
    return {};
  }
  std::uint32_t count_events(const std::string& statement,
                             const std::vector<event::QueryParameter>& parameters) const override {
    check(statement, parameters);
    return 0;
  }
  bool add_event(const event::Event&) override { return false; }
  void set_highest_event_id_delivered(std::int64_t) override {}
  std::int64_t get_highest_event_id_delivered() override { return -1; }
  void clear() override {}

private:
  static void check(const std::string& statement, const std::vector<event::QueryParameter>& parameters) {
    const auto placeholders = static_cast<std::size_t>(std::count(statement.begin(), statement.end(), '?'));
    kx::fuzz::check(placeholders == parameters.size(), "one bound value per placeholder");
    for (const char c : statement) {
      kx::fuzz::check(std::isalnum(static_cast<unsigned char>(c)) || std::strchr(" (),?=<>!*-", c) != nullptr,
                      "statement made of fixed text");
    }
  }
};

} // namespace

KX_FUZZ_TARGET(json_event_query) {
  // Requests are at most 2048 characters long.
  if (size > 2048) {
    return 0;
  }
  CheckingStore store;
  const std::string query = kx::fuzz::text_of(data, size);
  for (const Path& path : {Path(), Path("Units/U1")}) {
    try {
      const nlohmann::json reply = json::to_json(store, path, query);
      kx::fuzz::check(reply.contains("events"), "a reply holds events");
    } catch (const json::EventQueryException& e) {
      kx::fuzz::check(std::strlen(e.what()) > 0, "a refusal has a text");
    } catch (const nlohmann::json::exception&) {
    } catch (const InvalidPathException&) {
    }
  }
  return 0;
}

}  // namespace json_event_query_fuzz
