/*
 * Checks that each gateway exception class builds its what() text, mostly a fixed prefix joined to
 * the given detail, and that it can be caught both as GatewayException and as std::exception.
 */
#include "kx/gateway/exceptions.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kx::gateway {
namespace {

// One table row: a label for the trace, a callable that throws the exception under test, and the
// what() text expected from it.
struct ExceptionCase {
  const char* name;
  std::function<void()> raise;
  std::string text;
};

TEST(GatewayExceptionTest, EveryClassCarriesItsTextAndIsCaughtAsTheBase) {
  // The empty configuration case shows the prefix and its trailing blank are kept with no detail;
  // the file monitor case puts the path before the error text.
  const std::vector<ExceptionCase> cases = {
      {"configuration", [] { throw ConfigurationException("could not parse x"); },
       "Erroneous configuration: could not parse x"},
      {"configuration empty", [] { throw ConfigurationException(""); }, "Erroneous configuration: "},
      {"connection", [] { throw ConnectionException("could not connect to server h:1"); },
       "Connection error: could not connect to server h:1"},
      {"queue destroyed", [] { throw QueueDestroyedException(); }, "Queue destroyed"},
      {"queue timeout", [] { throw QueueTimeoutException(); },
       "Timeout when waiting for queue element"},
      {"retained timeout",
       [] { throw RetainedMessageTimeoutException("Timeout while trying to receive retained message (a/b)"); },
       "Timeout while trying to receive retained message (a/b)"},
      {"file monitor", [] { throw FileMonitorException("No such file or directory", "/x/y"); },
       "Error monitoring file /x/y: No such file or directory"},
      {"invalid message", [] { throw InvalidMessageException("invalid password hash"); },
       "Invalid message: invalid password hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
      ADD_FAILURE() << "nothing thrown";
    } catch (const GatewayException& e) {
      EXPECT_EQ(e.what(), c.text);
      // A copy keeps the text of the original.
      const GatewayException copy = e;
      EXPECT_EQ(copy.what(), c.text);
    }
    // Raising a fresh exception checks that it is also caught as std::exception with the same
    // text.
    try {
      c.raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

}  // namespace
}  // namespace kx::gateway
