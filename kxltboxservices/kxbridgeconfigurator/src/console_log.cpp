/*
 * Filters log lines by module and prints them. init_from_environment turns the comma-separated
 * KX_LOG setting into directives held in a function-local static list. log asks threshold for the
 * module's level before writing a timestamped line to standard output. Until init_from_environment
 * runs, and whenever KX_LOG is unset, every module logs at Info and above.
 */
#include "kxbridgeconfigurator/console_log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

namespace kxbridgeconfigurator::console {

namespace {

// An empty module makes the directive general; otherwise it applies to that module and to its "::"
// submodules.
struct Directive {
  std::string module;  // empty: every module
  Level level;
};

std::vector<Directive>& directives() {
  static std::vector<Directive> list;
  return list;
}

std::optional<Level> parse_level(std::string_view text) {
  static const std::pair<std::string_view, Level> LEVELS[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off}};
  for (const auto& [name, level] : LEVELS) {
    if (text == name) {
      return level;
    }
  }
  return std::nullopt;
}

// True for the same name, or for a name that continues with "::" and more text. Example:
// "kxbridgeconfigurator::config_file" matches "kxbridgeconfigurator", while
// "kxbridgeconfiguratorX" and "kxbridgeconfigurator::" do not.
bool matches(std::string_view module, std::string_view directive) {
  return module == directive ||
         (module.size() > directive.size() + 2 && module.substr(0, directive.size()) == directive &&
          module.substr(directive.size(), 2) == "::");
}

// Example: with KX_LOG "warn,kxbridgeconfigurator=debug", the module
// "kxbridgeconfigurator::config_file" gets Debug and unrelated modules get Warn. A general
// directive that follows a matching specific one is ignored. Among specific directives, the longer
// name wins, and at equal length the later one wins.
Level threshold(std::string_view module) {
  // The longest matching module directive wins over the general ones; the last general one counts.
  Level level = Level::Info;
  std::size_t best = 0;
  bool specific = false;
  for (const auto& directive : directives()) {
    if (directive.module.empty()) {
      if (!specific) {
        level = directive.level;
      }
    } else if (matches(module, directive.module) && (!specific || directive.module.size() >= best)) {
      level = directive.level;
      best = directive.module.size();
      specific = true;
    }
  }
  return level;
}

// Padded to five characters so that messages line up.
const char* level_text(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    default: return "ERROR";
  }
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// UTC in the form YYYY-MM-DDTHH:MM:SS.ffffffZ. The microseconds come from the part of the epoch
// time below one whole second.
std::string timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  const auto seconds = duration_cast<std::chrono::seconds>(now);
  const auto micros = duration_cast<microseconds>(now - seconds).count();
  const std::time_t calendar = static_cast<std::time_t>(seconds.count());
  std::tm parts{};
  ::gmtime_r(&calendar, &parts);
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(text + length, sizeof text - length, ".%06lldZ", static_cast<long long>(micros));
  return text;
}

}  // namespace

// Each item is one of three forms. A bare level sets the general level, "module=level" sets a
// module's level, and a bare word that is not a level enables Trace for that module. Empty items
// from doubled or trailing commas are skipped. "=debug" or an unknown level is reported on
// standard error and skipped. Calling again replaces the earlier directives.
void init_from_environment() {
  directives().clear();
  const char* setting = std::getenv("KX_LOG");
  if (setting == nullptr) {
    return;
  }
  const std::string_view text(setting);
  std::size_t start = 0;
  // Runs one step past the last comma so that the final item is read. When end equals the size,
  // start moves beyond the text and the loop ends.
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) {
      continue;
    }
    const auto equals = item.find('=');
    std::optional<Level> level;
    std::string module;
    if (equals == std::string_view::npos) {
      level = parse_level(item);
      if (!level) {  // a bare module name enables every level for it
        module = std::string(item);
        level = Level::Trace;
      }
    } else {
      module = std::string(item.substr(0, equals));
      level = parse_level(item.substr(equals + 1));
    }
    if (!level || (equals != std::string_view::npos && module.empty())) {
      std::fprintf(stderr, "ignoring invalid log directive '%.*s'\n", static_cast<int>(item.size()), item.data());
      continue;
    }
    directives().push_back({module, *level});
  }
}

void log(Level level, std::string_view module, std::string_view text) {
  // Off is never printed. Messages below the module's threshold, by the declared order of Level,
  // are dropped.
  if (level == Level::Off || level < threshold(module)) {
    return;
  }
  const char* no_color = std::getenv("NO_COLOR");
  // Colour is used unless NO_COLOR is set to a non-empty value.
  const bool colour = no_color == nullptr || *no_color == '\0';
  std::string line = timestamp() + " ";
  if (colour) {
    line += std::string(level_colour(level)) + level_text(level) + "\x1b[0m";
  } else {
    line += level_text(level);
  }
  line += " ";
  line += module;
  line += ": ";
  line += text;
  line += "\n";
  // The whole line is written in one call and flushed at once.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kxbridgeconfigurator::console
