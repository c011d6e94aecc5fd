#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kx/gateway/utils/clock.hpp"
#include "kx/information_model/event/event_dao_exception.hpp"
#include "kx/information_model/event/ievent_dao.hpp"

namespace kx::information_model::event {

/// The event store on an in-memory SQLite database, with an optional backup file.
///
/// add_event numbers the event and queues a copy (at most 100 wait); the thread
/// "event_processing" inserts the queued events under their numbers. The stored state (the id
/// counter and the delivered number, then a trim to the newest max_events rows and a copy to the
/// file) is written at construction, whenever the ids reserved ahead (buffer_size) are used up,
/// and every backup_interval by the thread "event_backup" when something changed. The file is
/// replaced whole and atomically ("<file>.tmp", then a rename). Queries first wait until every
/// queued event is inserted.
///
/// Destruction stops accepting, waits up to 5 s until the accepted events are inserted, then
/// writes the last number and copies the file once more.
class EventDAO : public IEventDAO {
public:
  /// Absent arguments: no file (memory only); no ids reserved ahead; no backup thread; no trim.
  /// Throws std::invalid_argument for a backup interval that is not positive and
  /// EventDAOException for a failure of the database. An unusable backup file is moved aside to
  /// "<file>.corrupt" (logged) and the store starts empty. The destructor's wait runs on the
  /// drain clock (the real one when none is given).
  EventDAO(std::optional<std::string> database_file, std::optional<std::uint32_t> buffer_size,
           std::optional<std::chrono::seconds> backup_interval, std::optional<std::uint32_t> max_events,
           std::shared_ptr<kx::utils::Clock> drain_clock = nullptr);
  EventDAO(EventDAO&& other) noexcept;
  /// Takes over the other store, then shuts its own previous store down.
  EventDAO& operator=(EventDAO&& other) noexcept;
  EventDAO(const EventDAO&) = delete;
  EventDAO& operator=(const EventDAO&) = delete;
  ~EventDAO() override;

  /// Failures of the database raise EventDAOException; stored texts that do not convert back raise
  /// their converter's exception; a store that is shutting down raises QueueDestroyedException.
  std::vector<Event> get_events(const std::string& statement,
                                const std::vector<QueryParameter>& parameters = {}) const override;
  std::uint32_t count_events(const std::string& statement,
                             const std::vector<QueryParameter>& parameters = {}) const override;
  bool add_event(const Event& event) override;
  void set_highest_event_id_delivered(std::int64_t id) override;
  std::int64_t get_highest_event_id_delivered() override;
  void clear() override;

protected:
  /// Numbers the event and queues a copy under that number; the number, or nothing when the
  /// queue is full or the store is ending. Numbers are handed out in order and never reused.
  std::optional<std::int64_t> queue_event(const Event& event);

private:
  class Implementation;
  std::unique_ptr<Implementation> implementation_;
};

} // namespace kx::information_model::event
