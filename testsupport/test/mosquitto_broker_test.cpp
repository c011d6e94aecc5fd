#include "kx/testsupport/mosquitto_broker.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using kx::testsupport::MosquittoBroker;
using kx::testsupport::read_file;

std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[256];
  while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
    output += buffer;
  }
  ::pclose(pipe);
  return output;
}

TEST(MosquittoBrokerTest, ServesClientsAndWritesTheSettingsFile) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.running());
  EXPECT_EQ(read_file(broker.settings_file()),
            "host=127.0.0.1\nport=" + std::to_string(broker.port()) + "\nkeepalive=30\n");
  run("mosquitto_pub " + broker.client_args() + " -r -t fixture/t -m hello");
  EXPECT_EQ(run("mosquitto_sub " + broker.client_args() + " -t fixture/t -C 1 -W 5"), "hello\n");
}

TEST(MosquittoBrokerTest, RestartKeepsThePort) {
  MosquittoBroker broker;
  const auto port = broker.port();
  broker.restart();
  ASSERT_TRUE(broker.running());
  EXPECT_EQ(broker.port(), port);
  run("mosquitto_pub " + broker.client_args() + " -r -t fixture/t -m again");
  EXPECT_EQ(run("mosquitto_sub " + broker.client_args() + " -t fixture/t -C 1 -W 5"), "again\n");
  broker.stop();
  EXPECT_FALSE(broker.running());
}

}  // namespace
