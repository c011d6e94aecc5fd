#include "kx/gateway/process_state.hpp"

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/mqtt_probe.hpp"

namespace kx::gateway {
namespace {

using kx::testsupport::MosquittoBroker;
using kx::testsupport::MqttProbe;

// Two programs one after the other in one process, each with a broker of its own: after the
// reset the second one's logger and connection are built for it, on the root then in force, and
// the run state that the first one ended is running again. A copy of the first logger kept past
// the reset drops its records.
TEST(ProcessStateTest, AfterAResetTheNextProgramBuildsItsOwnLoggerAndConnection) {
  MosquittoBroker first;
  MosquittoBroker second;
  std::shared_ptr<spdlog::logger> kept;
  for (const auto& [broker, service] : {std::pair{&first, "first_service"}, std::pair{&second, "second_service"}}) {
    SCOPED_TRACE(service);
    broker->use_as_root();
    MqttProbe probe(*broker, {"com/korvalune/gateway/log/live/#"});
    const auto logger = kx::testsupport::connect_beside(probe, [&] { return MqttLogger::create(service); });
    EXPECT_TRUE(ProgramStatus::get_instance().is_running());
    logger->info("started");
    EXPECT_TRUE(probe.wait_for_text(std::string("com/korvalune/gateway/log/live/info/") + service, "started"));
    if (kept) {
      kept->info("late");
      kept->flush();
    }
    kept = logger;
    ProgramStatus::get_instance().end();
    reset_process_state();
  }
}

}  // namespace
}  // namespace kx::gateway
