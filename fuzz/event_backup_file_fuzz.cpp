// The event store's backup file as outside input: whatever the file holds, the store starts
// (loading it or moving it aside, at most max_events rows) or fails with an exception, the rows it
// loaded convert back or fail with an exception, and an event it takes is stored.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "fuzz_check.hpp"
#include "kx/information_model/event/event_dao.hpp"

namespace event_backup_file_fuzz {

namespace {

std::string scratch_file() {
  static const std::string path = [] {
    char dir[] = "/tmp/event_backup_file_fuzz.XXXXXX";
    const char* made = ::mkdtemp(dir);
    return std::string(made != nullptr ? made : "/tmp") + "/events.sqlite";
  }();
  return path;
}

} // namespace

KX_FUZZ_TARGET(event_backup_file) {
  const std::string file = scratch_file();
  std::remove((file + ".corrupt").c_str());
  if (std::FILE* out = std::fopen(file.c_str(), "wb")) {
    std::fwrite(data, 1, size, out);
    std::fclose(out);
  }
  try {
    kx::information_model::event::EventDAO store(file, 10u, std::nullopt, 100u);
    try {
      store.get_events(
          "SELECT id, timestamp, priority, kind, message, context, proceduralContext, subclass, typeId FROM Event");
    } catch (const std::exception&) {
    }
    const std::uint32_t loaded = store.count_events("SELECT COUNT(id) FROM Event");
    kx::fuzz::check(loaded <= 100u, "a started store holds at most max_events rows");
    const bool added = store.add_event(kx::information_model::event::Event{kx::information_model::AbsolutePath(
        "solvanta:///afa99b48-2059-5109-97f9-8fb274bdd08c/v2/items/common.Device/")});
    if (added) {
      // A trim may follow the insert when the ids reserved ahead are used up.
      const std::uint32_t stored = store.count_events("SELECT COUNT(id) FROM Event");
      kx::fuzz::check(stored == loaded + 1 || (loaded + 1 > 100u && stored == 100u), "an added event is stored");
    }
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace event_backup_file_fuzz
