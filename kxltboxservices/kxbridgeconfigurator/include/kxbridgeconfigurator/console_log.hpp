#pragma once

#include <string>
#include <string_view>

/// Console log of the configurator: "<UTC time> <LEVEL> <module>: <text>" on standard output.
namespace kxbridgeconfigurator::console {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

/// Reads the threshold directives from $KX_LOG ("level" or "module=level", comma-separated);
/// directives that cannot be parsed are reported on standard error and ignored.
void init_from_environment();

void log(Level level, std::string_view module, std::string_view text);
inline void info(std::string_view module, std::string_view text) { log(Level::Info, module, text); }
inline void error(std::string_view module, std::string_view text) { log(Level::Error, module, text); }

}  // namespace kxbridgeconfigurator::console
