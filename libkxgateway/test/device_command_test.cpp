/*
 * Checks the exact JSON texts that DeviceCommand::to_json writes for start, shutdown and
 * set_nickname commands, and that parse_device_command reads each text back into the same verb,
 * ports and nickname.
 */
#include "kx/gateway/device_command.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using kx::gateway::DeviceCommand;

// The payloads the device programs read: exact texts, and what the reader makes of them again.
TEST(DeviceCommandWriteTest, WrittenPayloadsAndReadingThemBack) {
  const struct {
    DeviceCommand command;
    std::string text;
  } cases[] = {
      {DeviceCommand::start(9100, 9101), R"({"command":"start","parameter":{"opc_port":9100,"rest_port":9101}})"},
      {DeviceCommand::start(0, 65535), R"({"command":"start","parameter":{"opc_port":0,"rest_port":65535}})"},
      {DeviceCommand::shutdown(), R"({"command":"shutdown"})"},
      {DeviceCommand::set_nickname("Inkubator \"2\" ü"),
       R"({"command":"set_nickname","parameter":{"nickname":"Inkubator \"2\" ü"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const nlohmann::json written = c.command.to_json();
    // Comparing the dump() output pins the exact bytes, so the quoted, non-ASCII nickname must
    // come out in just this form.
    EXPECT_EQ(written.dump(), c.text);
    const DeviceCommand read = kx::gateway::parse_device_command(written);
    EXPECT_EQ(read.verb, c.command.verb);
    EXPECT_EQ(read.opc_port, c.command.opc_port);
    EXPECT_EQ(read.rest_port, c.command.rest_port);
    EXPECT_EQ(read.nickname, c.command.nickname);
  }
  // A default-constructed command must not produce a payload: to_json throws std::logic_error.
  EXPECT_THROW(DeviceCommand().to_json(), std::logic_error);
}

}  // namespace
