// Test tool: one event store built from the options, driven by commands on stdin, one JSON line
// per answer.
//
//   event_store_probe [--db FILE] [--buffer N] [--interval S] [--max N]
//
//   add <Priority> <message...>   {"queued":true|false}
//   count                         {"count":N}
//   find <message...>             the events with exactly this message, as a JSON array
//   delivered <n>                 {"delivered":n}
//   clear                         {"cleared":true}
//   quit                          orderly end of the store
//   crash                         ends the process at once, without destructors

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "kx/gateway/utils/exception_text.hpp"
#include "kx/information_model/event/event_dao.hpp"
#include "kx/testsupport/sim_program.hpp"

namespace {

using namespace kx::information_model;
using namespace kx::information_model::event;

// Every added event is attributed to this one absolute path; no command changes it.
const std::string DEVICE = "solvanta:///afa99b48-2059-5109-97f9-8fb274bdd08c/v2/items/common.Device/";

// Priority and kind are stored as enum values and are turned into their symbol names through the
// symbol lists. A missing procedural context becomes an empty string.
nlohmann::json to_json(const Event& event) {
  return {{"id", event.id},
          {"timestamp", to_iso8601_string(event.timestamp)},
          {"priority", std::string(symbol_list::symbol_name<symbol_list::PRIORITY>(static_cast<std::size_t>(event.priority)))},
          {"kind", std::string(symbol_list::symbol_name<symbol_list::KIND>(static_cast<std::size_t>(event.kind)))},
          {"message", event.message},
          {"context", event.get_context().as_string()},
          {"proceduralContext", event.procedural_context ? event.procedural_context->as_string() : ""},
          {"subclass", event.subclass},
          {"typeId", event.type_id}};
}

// Skips leading whitespace and returns the rest of the line, so the messages of add and find may
// contain spaces; the result is empty when nothing is left.
std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in >> std::ws, rest);
  return rest;
}

} // namespace

int main(int argc, char** argv) {
  std::optional<std::string> db;
  std::optional<std::uint32_t> buffer;
  std::optional<std::chrono::seconds> interval;
  std::optional<std::uint32_t> max;
  // Options come in name and value pairs, so the index advances by two. An unknown name or a
  // missing value ends the program with exit code 2 before any store is built, and options not
  // given stay empty when passed to EventDAO.
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option != "--db" && option != "--buffer" && option != "--interval" && option != "--max") {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
    if (i + 1 >= argc) {
      std::cerr << "option " << option << " needs a value\n";
      return 2;
    }
    const std::string value = argv[i + 1];
    try {
      using kx::testsupport::whole_number;
      if (option == "--db") {
        db = value;
      } else if (option == "--buffer") {
        // whole_number checks the text against the given range; refused values throw
        // std::invalid_argument, which is reported below with exit code 2.
        buffer = static_cast<std::uint32_t>(whole_number(value, 0, UINT32_MAX));
      } else if (option == "--interval") {
        // The interval is bounded by INT32_MAX seconds rather than UINT32_MAX.
        interval = std::chrono::seconds(whole_number(value, 0, INT32_MAX));
      } else {
        max = static_cast<std::uint32_t>(whole_number(value, 0, UINT32_MAX));
      }
    } catch (const std::invalid_argument& e) {
      std::cerr << option << ": " << e.what() << "\n";
      return 2;
    }
  }
  try {
    // A failure while building the store, or any exception escaping the loop, is printed as a JSON
    // error line and ends with exit code 1.
    EventDAO store(db, buffer, interval, max);
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string command;
      in >> command;
      // An error inside one command becomes a JSON error line, and the loop goes on with the next
      // input line.
      try {
        if (command == "add") {
          std::string priority;
          in >> priority;
          Event event{AbsolutePath(DEVICE)};
          // The priority word is mapped through the symbol list, and the timestamp is the time of
          // the command.
          event.priority = symbol_list::symbol_from_name<symbol_list::PRIORITY>(priority);
          event.message = rest_of(in);
          event.timestamp = std::chrono::system_clock::now();
          std::cout << nlohmann::json{{"queued", store.add_event(event)}}.dump() << std::endl;
        } else if (command == "count") {
          std::cout << nlohmann::json{{"count", store.count_events("SELECT COUNT(*) FROM Event")}}.dump() << std::endl;
        } else if (command == "find") {
          nlohmann::json events = nlohmann::json::array();
          // The message is bound as the query's single parameter instead of being pasted into the
          // SQL text.
          for (const auto& event : store.get_events("SELECT id, timestamp, priority, kind, message, context, "
                                                    "proceduralContext, subclass, typeId FROM Event WHERE message == ?",
                                                    {rest_of(in)})) {
            events.push_back(to_json(event));
          }
          std::cout << events.dump() << std::endl;
        } else if (command == "delivered") {
          // The id must be a whole number from 0 up to INT64_MAX; anything else is caught below as
          // an error line.
          const std::int64_t id = kx::testsupport::whole_number(rest_of(in), 0, INT64_MAX);
          store.set_highest_event_id_delivered(id);
          std::cout << nlohmann::json{{"delivered", id}}.dump() << std::endl;
        } else if (command == "clear") {
          store.clear();
          std::cout << nlohmann::json{{"cleared", true}}.dump() << std::endl;
        } else if (command == "quit") {
          // Leaving the loop lets the store be destroyed normally before exit code 0.
          break;
        } else if (command == "crash") {
          // Output is flushed by hand because _Exit runs no destructors or atexit handlers, so the
          // store is left as an abruptly ended process leaves it.
          std::cout.flush();
          std::_Exit(137);
        } else if (!command.empty()) {
          std::cout << nlohmann::json{{"error", "unknown command " + command}}.dump() << std::endl;
        }
      } catch (...) {
        std::cout << nlohmann::json{{"error", kx::utils::current_exception_text()}}.dump() << std::endl;
      }
    }
  } catch (...) {
    std::cout << nlohmann::json{{"error", kx::utils::current_exception_text()}}.dump() << std::endl;
    return 1;
  }
  return 0;
}
