/*
 * Exercises EventDAO through its public calls: how events are numbered, how many numbers the
 * EventID table reserves ahead, trimming to a row cap, the queue's limit of waiting events,
 * draining and shutdown, bound query values, conversion of stored texts, and how the backup file
 * is written, retried, created and moved aside. NumberingStore records the number queue_event
 * hands out for each event, and LongQuery uses QueryGate to hold the store's database so that
 * added events pile up in the queue. Tests with a backup file read it back through SqliteFile or
 * read_file_state after the store has ended or while it runs. The LogRecorder tests check the
 * logger's warnings and errors by their exact text.
 */
#include "kx/information_model/event/event_dao.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "event_store_support.hpp"
#include "kx/gateway/exceptions.hpp"
#include "kx/information_model/exceptions.hpp"
#include "kx/testsupport/error_text.hpp"
#include "kx/testsupport/simulated_clock.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"

namespace kx::information_model::event {
namespace {

using namespace std::chrono_literals;
using kx::testsupport::error_of;
using kx::testsupport::TempDir;
using kx::testsupport::wait_for;
using symbol_list::KIND;
using symbol_list::PRIORITY;
using test::ALL_COLUMNS;
using test::DEVICE;
using test::make_event;
using test::read_file_state;
using test::SqliteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// count_events returns the first column of the first row, so these queries read a count or a
// stored number directly.
const std::string COUNT_ALL = "SELECT COUNT(*) FROM Event";
const std::string STORED_EVENT_ID = "SELECT event_id FROM EventID";
const std::string PROGRAM =
    "solvanta:///afa99b48-2059-5109-97f9-8fb274bdd08c/v2/items/common.Device/Units/U1/Programming/ActiveProgram";

// Keeps the order of the events, so comparing against ElementsAre also checks their order.
std::vector<std::int64_t> ids_of(const std::vector<Event>& events) {
  std::vector<std::int64_t> ids;
  for (const auto& event : events) {
    ids.push_back(event.id);
  }
  return ids;
}

// Sorted by id, so the trim and numbering tests can compare the result against a fixed list.
std::vector<std::int64_t> stored_ids(const IEventDAO& store) {
  return ids_of(store.get_events(ALL_COLUMNS + " ORDER BY id"));
}

// A store derived like the cloud-forwarding one: it learns each event's number as it adds it.
class NumberingStore : public EventDAO {
public:
  using EventDAO::EventDAO;

  // Returns false only when queue_event gives no number. The refused event is recorded as -1, so a
  // test can see where in the sequence the refusal happened.
  bool add_event(const Event& event) override {
    const auto number = queue_event(event);
    numbers.push_back(number.value_or(-1));
    return number.has_value();
  }

  // Filled only from the thread that calls add_event in these tests, in call order.
  std::vector<std::int64_t> numbers;
};

// Runs a query on its own thread that holds the store's database until the gate opens.
class LongQuery {
public:
  // The query runs on its own thread and blocks inside the gate. Waiting until it has entered
  // ensures the database is held before the test adds any events.
  LongQuery(const IEventDAO& store, test::QueryGate& gate)
      : gate(gate), thread([&store] { store.count_events(test::QueryGate::QUERY); }) {
    EXPECT_TRUE(gate.wait_until_entered());
  }
  ~LongQuery() {
    // The gate must open before the join. Otherwise the thread stays blocked for up to the gate's
    // one-minute limit.
    gate.open();
    thread.join();
  }

private:
  test::QueryGate& gate;
  std::thread thread;
};

TEST(EventStoreTest, NumbersEventsInOrderAndReadsEveryFieldBack) {
  // With no file, the store works in memory only. With a buffer size of 10, EventID reserves the
  // numbers up to 10.
  NumberingStore store(std::nullopt, 10u, std::nullopt, std::nullopt);
  EXPECT_EQ(store.count_events(STORED_EVENT_ID), 10u);
  EXPECT_EQ(store.get_highest_event_id_delivered(), -1);
  // DeliveredEventID starts at -1, so adding 1 gives 0.
  EXPECT_EQ(store.count_events("SELECT event_id + 1 FROM DeliveredEventID"), 0u);

  Event first = make_event("Speed above warning limit 150 rpm.", PRIORITY::Warn);
  first.id = 77;  // the record's own number plays no part
  first.kind = KIND::coming;
  first.subclass = SUBCLASS_VALUE_ALARM;
  first.type_id = "1111000.4";
  first.procedural_context = AbsolutePath(PROGRAM);
  // The nanoseconds are stored with millisecond precision, so 1600000000123456789 reads back as
  // 1600000000123000000.
  first.timestamp = TimePoint(std::chrono::nanoseconds(1600000000123456789));
  Event second = make_event("second", PRIORITY::Error);
  second.kind = KIND::going;

  // Each add goes to the queue first. The count that follows still sees both events.
  EXPECT_TRUE(store.add_event(first));
  EXPECT_TRUE(store.add_event(second));
  EXPECT_EQ(store.count_events(COUNT_ALL), 2u);  // counts what was just added
  // Numbering starts at 1, whatever id the Event record carried.
  EXPECT_THAT(store.numbers, ElementsAre(1, 2));

  const auto events = store.get_events(ALL_COLUMNS + " ORDER BY id");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, 1);
  EXPECT_EQ(events[0].timestamp, TimePoint(std::chrono::nanoseconds(1600000000123000000)));
  EXPECT_EQ(events[0].priority, PRIORITY::Warn);
  EXPECT_EQ(events[0].kind, KIND::coming);
  EXPECT_EQ(events[0].message, "Speed above warning limit 150 rpm.");
  EXPECT_EQ(events[0].get_context(), AbsolutePath(DEVICE));
  EXPECT_EQ(events[0].procedural_context, AbsolutePath(PROGRAM));
  EXPECT_EQ(events[0].subclass, "value-alarm");
  EXPECT_EQ(events[0].type_id, "1111000.4");
  EXPECT_EQ(events[1].id, 2);
  EXPECT_EQ(events[1].priority, PRIORITY::Error);
  EXPECT_EQ(events[1].kind, KIND::going);
  EXPECT_FALSE(events[1].procedural_context.has_value());
  // An event left with the default subclass is stored as "unspecific".
  EXPECT_EQ(events[1].subclass, "unspecific");

  // The value is bound to the ?, not written into the SQL text.
  const auto texts = store.get_events(ALL_COLUMNS + " WHERE id = ?", {std::int64_t{1}});
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].message, first.message);
}

TEST(EventStoreTest, ReservesNumbersAheadInTheFileAndKeepsTheLastOneOverAnOrderlyEnd) {
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  {
    // With a buffer size of 10, the file holds EventID 10 while the store runs. A crash therefore
    // cannot cause numbers 1 to 10 to be handed out again.
    EventDAO store(file, 10u, std::nullopt, std::nullopt);
    for (const char* message : {"one", "two", "three"}) {
      EXPECT_TRUE(store.add_event(make_event(message)));
    }
    EXPECT_EQ(store.count_events(COUNT_ALL), 3u);
    const auto running = read_file_state(file);
    // Only three numbers are used, but the reservation of 10 is what the file holds.
    EXPECT_EQ(running.event_id, 10);
    EXPECT_EQ(running.delivered, -1);
    store.set_highest_event_id_delivered(2);
    EXPECT_EQ(store.get_highest_event_id_delivered(), 2);
  }
  auto ended = read_file_state(file);
  EXPECT_THAT(ended.ids, ElementsAre(1, 2, 3));
  // An orderly end writes the last number actually used, 3, in place of the reservation.
  EXPECT_EQ(ended.event_id, 3);
  EXPECT_EQ(ended.delivered, 2);
  EXPECT_EQ(SqliteFile(file).rows("SELECT priority, kind, message, proceduralContext, subclass, typeId "
                                  "FROM Event WHERE id = 3"),
            (std::vector<std::vector<std::string>>{{"Info", "single", "three", "", "unspecific", ""}}));
  // The temporary copy used for writing the file is gone after the store ends.
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  EventDAO restarted(file, 10u, std::nullopt, std::nullopt);
  EXPECT_EQ(restarted.get_highest_event_id_delivered(), 2);
  // The restarted store continues after the stored 3, so the new event gets 4.
  EXPECT_TRUE(restarted.add_event(make_event("four")));
  EXPECT_THAT(stored_ids(restarted), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(restarted.get_events(ALL_COLUMNS + " WHERE message = ?", {std::string("four")}).at(0).id, 4);
}

TEST(EventStoreTest, TrimsToTheNewestRowsAtWrites) {
  {
    // Without a buffer size, every add is a write, so the cap of 3 is applied after each event.
    // Five events leave ids 3, 4 and 5.
    EventDAO store(std::nullopt, std::nullopt, std::nullopt, 3u);
    for (int i = 1; i <= 5; ++i) {
      EXPECT_TRUE(store.add_event(make_event("e" + std::to_string(i))));
    }
    EXPECT_THAT(stored_ids(store), ElementsAre(3, 4, 5));
  }
  // Fed one event at a time, the reservation is used up at the tenth event.
  EventDAO store(std::nullopt, 10u, std::nullopt, 3u);
  // Until the tenth event nothing is written, so the rows grow past the cap of 3, up to 9.
  for (int i = 1; i <= 9; ++i) {
    EXPECT_TRUE(store.add_event(make_event("e" + std::to_string(i))));
    EXPECT_EQ(store.count_events(COUNT_ALL), static_cast<std::uint32_t>(i));
  }
  // The reservation still stands at 10 after nine events.
  EXPECT_EQ(store.count_events(STORED_EVENT_ID), 10u);
  EXPECT_TRUE(store.add_event(make_event("e10")));
  // The tenth event triggers a write: the cap keeps the newest three, and EventID moves to the
  // next reservation, 20.
  EXPECT_THAT(stored_ids(store), ElementsAre(8, 9, 10));
  EXPECT_EQ(store.count_events(STORED_EVENT_ID), 20u);
}

// The trim keeps exactly the newest max_events rows, also when many events arrive at once and when
// the ids have gaps (numbers reserved ahead and lost with a crash), and numbering rises across
// restarts: a new event's number is above every number before it.
TEST(EventStoreTest, TrimKeepsExactlyTheNewestEventsAtTheCapAndIdsRiseAcrossRestarts) {
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  constexpr std::size_t CAP = 5;
  std::vector<std::int64_t> accepted;  // every number handed out, in order
  std::vector<std::string> messages;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    {
      // No buffer size is given, so every add is a write, and the cap of 5 applies from the first
      // event.
      NumberingStore store(file, std::nullopt, std::nullopt, static_cast<std::uint32_t>(CAP));
      // Round 0 and 2 one event at a time, the others in bursts far over the cap.
      const int count = round % 2 == 0 ? 7 : 60;
      // Rows left by earlier rounds count toward the cap. For example, round 2 starts with 5 rows,
      // so its count stays at 5, while round 0 counts 1 to 5 and then stays at 5.
      const std::size_t before = std::min(messages.size(), CAP);
      for (int i = 0; i < count; ++i) {
        messages.push_back("r" + std::to_string(round) + "e" + std::to_string(i));
        ASSERT_TRUE(store.add_event(make_event(messages.back())));
        if (round % 2 == 0) {
          // In the rounds that add one event at a time, each add must leave exactly min(earlier
          // rows + added, 5) rows.
          EXPECT_EQ(store.count_events(COUNT_ALL), std::min(before + static_cast<std::size_t>(i) + 1, CAP));
        }
      }
      // Each number must be above every number handed out in earlier rounds, including the gap
      // made after round 1.
      for (const std::int64_t number : store.numbers) {
        EXPECT_GT(number, accepted.empty() ? 0 : accepted.back());
        accepted.push_back(number);
      }
      const auto events = store.get_events(ALL_COLUMNS + " ORDER BY id");
      ASSERT_EQ(events.size(), CAP);
      for (std::size_t i = 0; i < CAP; ++i) {
        // The rows kept are the last five numbers and messages, which also checks that trimming
        // goes by id and not by row position.
        EXPECT_EQ(events[i].id, accepted[accepted.size() - CAP + i]);
        EXPECT_EQ(events[i].message, messages[messages.size() - CAP + i]);
      }
    }
    const auto state = read_file_state(file);
    // After an orderly end, the file holds the same five ids.
    EXPECT_EQ(state.ids, std::vector<std::int64_t>(accepted.end() - CAP, accepted.end()));
    // EventID equals the last number handed out, so the orderly end does not leave a reservation
    // behind.
    EXPECT_EQ(state.event_id, accepted.back());
    // Numbers reserved ahead and lost: the next run goes on after them and leaves a gap.
    if (round == 1) {
      // Raising EventID by 10 simulates a reservation lost in a crash. The next run must start
      // above it.
      SqliteFile(file).exec("UPDATE EventID SET event_id = event_id + 10");
      accepted.push_back(accepted.back() + 10);
    }
  }
}

TEST(EventStoreTest, RefusesTheHundredAndFirstWaitingEventAndStoresTheHundredAtTheEnd) {
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  std::vector<std::int64_t> expected;
  for (int i = 1; i <= 100; ++i) {
    expected.push_back(i);
  }
  {
    test::QueryGate gate;
    // With a file, the events can be checked after the store ends.
    auto store = std::make_unique<NumberingStore>(file, 10u, std::nullopt, std::nullopt);
    {
      // While the query holds the database, nothing drains from the queue, so all 101 events are
      // waiting at the same time.
      LongQuery query(*store, gate);
      for (int i = 1; i <= 101; ++i) {
        store->add_event(make_event("e" + std::to_string(i)));
      }
    }
    auto numbers = store->numbers;
    // The 101st event is refused and gets no number, so the numbers stay 1 to 100 without a hole.
    EXPECT_EQ(numbers.back(), -1);
    numbers.pop_back();
    EXPECT_EQ(numbers, expected);
    // The store ends while the gate is already open, so the drain can write all 100 waiting
    // events.
    store.reset();
  }
  const auto state = read_file_state(file);
  EXPECT_EQ(state.ids, expected);
  // The hundred events were written as one batch, yet EventID ends at the last number used.
  EXPECT_EQ(state.event_id, 100);
}

TEST(EventStoreTest, OrderlyEndStoresEveryAcceptedEvent) {
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  {
    // The buffer of 10 does not hold back events at the end: the destructor writes all 50.
    EventDAO store(file, 10u, std::nullopt, std::nullopt);
    for (int i = 1; i <= 50; ++i) {
      ASSERT_TRUE(store.add_event(make_event("m" + std::to_string(i))));
    }
  }
  const auto state = read_file_state(file);
  EXPECT_EQ(state.ids.size(), 50u);
  EXPECT_EQ(state.event_id, 50);
}

TEST(EventStoreTest, EventsStillWaitingAfterFiveSecondsAreDroppedWithAWarning) {
  test::LogRecorder log;
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  test::QueryGate gate;
  // The simulated clock lets the test step through the drain's five-second limit without real
  // waiting.
  auto clock = std::make_shared<kx::testsupport::SimulatedClock>();
  auto store = std::make_unique<EventDAO>(file, 10u, std::nullopt, std::nullopt, clock);
  // The query holds the database, so the five events below cannot be written.
  std::thread query([&store] { store->count_events(test::QueryGate::QUERY); });
  ASSERT_TRUE(gate.wait_until_entered());
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(store->add_event(make_event("e" + std::to_string(i))));
  }
  // The store is destroyed on its own thread because its drain blocks while the gate is closed.
  std::thread destroyer([&] { store.reset(); });
  // The query is held while the store's draining waits, past its five seconds.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // After 4 simulated seconds, the drain is still waiting.
  clock->advance(4s);
  EXPECT_EQ(clock->sleepers(), 1);
  // At 7 seconds the five-second limit has passed, so the drain stops waiting and gives up the
  // events.
  clock->advance(3s);
  ASSERT_TRUE(wait_for([&] { return clock->sleepers() == 0; }));
  // The gate opens only after the drain has stopped, so the events must be dropped, not written.
  gate.open();
  query.join();
  destroyer.join();
  ASSERT_TRUE(log.wait_for("warning", 1));
  EXPECT_THAT(log.messages("warning"), ElementsAre("event store closed with 5 events not stored"));
  const auto state = read_file_state(file);
  EXPECT_TRUE(state.ids.empty());
  // The numbers 1 to 5 were handed out, so EventID keeps 5 even though no row was stored.
  EXPECT_EQ(state.event_id, 5);  // their numbers may have been handed on: never reused
}

TEST(EventStoreTest, QueriesAndClearRaiseQueueDestroyedOnceShutdownHasBegun) {
  test::QueryGate gate;
  // The store is allocated with new so that one thread can delete it while this thread still calls
  // into it.
  auto* store = new EventDAO(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  std::atomic<bool> destroying{false};
  std::thread query([store] { store->count_events(test::QueryGate::QUERY); });
  ASSERT_TRUE(gate.wait_until_entered());
  // This waiting event, with the database held, keeps the destructor in its drain. The store
  // object therefore stays alive for the calls below.
  ASSERT_TRUE(store->add_event(make_event("waiting")));
  std::thread destroyer([&] {
    destroying = true;
    delete store;
  });
  ASSERT_TRUE(wait_for([&] { return destroying.load(); }));
  using gateway::QueueDestroyedException;
  // Once shutdown has begun, each call fails with this exception instead of blocking until the
  // drain ends.
  EXPECT_EQ(error_of<QueueDestroyedException>([&] { store->count_events(COUNT_ALL); }), "Queue destroyed");
  EXPECT_EQ(error_of<QueueDestroyedException>([&] { store->get_events(ALL_COLUMNS); }), "Queue destroyed");
  EXPECT_EQ(error_of<QueueDestroyedException>([&] { store->clear(); }), "Queue destroyed");
  // Opening the gate lets the query return and lets the destructor finish.
  gate.open();
  query.join();
  destroyer.join();
}

TEST(EventStoreTest, RequestValuesAreBoundNeverPasted) {
  EventDAO store(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(store.add_event(make_event("plain")));
  // A message built to look like an SQL condition. As a bound value it must match only itself.
  ASSERT_TRUE(store.add_event(make_event("x' OR '1'='1")));
  const std::string by_message = ALL_COLUMNS + " WHERE message = ?";
  for (const char* value : {"x' OR '1'='1", "plain"}) {
    SCOPED_TRACE(value);
    const auto events = store.get_events(by_message, {std::string(value)});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, value);
  }
  // These values contain quote tricks. Bound as plain text, they match no row and delete nothing.
  EXPECT_TRUE(store.get_events(by_message, {std::string("nothing' OR '1'='1")}).empty());
  EXPECT_TRUE(store.get_events(by_message, {std::string("'; DELETE FROM Event; --")}).empty());
  EXPECT_EQ(store.count_events(COUNT_ALL), 2u);

  // Parameters can mix integer and floating types. Here id > 1 and id < 2.5 leaves only id 2, so
  // the count is 1.
  EXPECT_EQ(store.count_events("SELECT COUNT(*) FROM Event WHERE id > ? AND id < ?", {std::int64_t{1}, 2.5}), 1u);
  // Ids in descending order are 2, 1. LIMIT 1 OFFSET 1 skips 2 and leaves 1.
  EXPECT_THAT(ids_of(store.get_events(ALL_COLUMNS + " ORDER BY id DESC LIMIT ? OFFSET ?",
                                      {std::int64_t{1}, std::int64_t{1}})),
              ElementsAre(1));
  // When the query returns no row, count_events gives 0 instead of failing.
  EXPECT_EQ(store.count_events("SELECT id FROM Event WHERE id > 5"), 0u);  // no row

  // Failures of the database: a count of values that does not match, a statement that does not compile.
  const std::vector<std::vector<QueryParameter>> wrong_counts = {{}, {std::string("a"), std::string("b")}};
  // One placeholder with zero or two values is rejected, and so is a value given for a query
  // without any placeholder.
  for (const auto& parameters : wrong_counts) {
    EXPECT_THAT(error_of<EventDAOException>([&] { store.get_events(by_message, parameters); }),
                StartsWith("Parameter count mismatch"));
  }
  EXPECT_THAT(error_of<EventDAOException>([&] { store.count_events(COUNT_ALL, {std::int64_t{1}}); }),
              StartsWith("Parameter count mismatch"));
  // For statements that do not compile, only the exception type is checked, not its text.
  EXPECT_NE(error_of<EventDAOException>([&] { store.count_events("SELEC nothing"); }), "<no exception>");
  EXPECT_NE(error_of<EventDAOException>([&] { store.get_events("SELECT id FROM Nowhere"); }), "<no exception>");
  EXPECT_EQ(store.count_events(COUNT_ALL), 2u);  // the store goes on
}

TEST(EventStoreTest, StoredTextsThatDoNotConvertBackRaiseTheConvertersError) {
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  { EventDAO store(file, std::nullopt, std::nullopt, std::nullopt); }
  {
    // The rows are written straight into the file. Each row breaks exactly one conversion, apart
    // from row 5.
    SqliteFile db(file);
    db.exec("INSERT INTO Event VALUES (1, '2026-12-15T01:47:12.345Z', 'warn', 'single', 'm', '" + DEVICE +
            "', '', 'unspecific', '');"
            "INSERT INTO Event VALUES (2, '2026-12-15T01:47:12.345Z', 'Warn', 'Single', 'm', '" + DEVICE +
            "', '', 'unspecific', '');"
            "INSERT INTO Event VALUES (3, 'yesterday', 'Warn', 'single', 'm', '" + DEVICE +
            "', '', 'unspecific', '');"
            "INSERT INTO Event VALUES (4, '2026-12-15T01:47:12.345Z', 'Warn', 'single', 'm', 'nowhere', '', "
            "'unspecific', '');"
            "INSERT INTO Event VALUES (5, '2026-12-15T01:47:12.345Z', 'Alarm', 'going', 'ok', '" + DEVICE +
            "', '', 'value-alarm', '1111000.4');"
            "UPDATE EventID SET event_id = 5;");
  }
  // Opening the file succeeds because its tables are in order. The bad texts fail only when a row
  // is read.
  EventDAO store(file, std::nullopt, std::nullopt, std::nullopt);
  const std::string by_id = ALL_COLUMNS + " WHERE id = ?";
  // Symbol names are case-sensitive: "warn" in row 1 and "Single" in row 2 are both unknown.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { store.get_events(by_id, {std::int64_t{1}}); }),
            "Unknown symbol name.");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { store.get_events(by_id, {std::int64_t{2}}); }),
            "Unknown symbol name.");
  EXPECT_EQ(error_of<std::invalid_argument>([&] { store.get_events(by_id, {std::int64_t{3}}); }),
            "Unknown ISO8601 time point.");
  // Row 4's context is not a valid path, so the path's own exception passes through unchanged.
  EXPECT_EQ(error_of<InvalidPathException>([&] { store.get_events(by_id, {std::int64_t{4}}); }),
            "Invalid path: nowhere");
  const auto good = store.get_events(by_id, {std::int64_t{5}});
  ASSERT_EQ(good.size(), 1u);
  EXPECT_EQ(good[0].priority, PRIORITY::Alarm);
  EXPECT_EQ(good[0].kind, KIND::going);
  // An empty stored procedural context reads back as no value.
  EXPECT_FALSE(good[0].procedural_context.has_value());
  EXPECT_EQ(to_iso8601_string(good[0].timestamp), "2026-12-15T01:47:12.345Z");
  EXPECT_TRUE(store.add_event(make_event("next")));
  // EventID was set to 5 by hand, so the next number is 6.
  EXPECT_EQ(store.get_events(ALL_COLUMNS + " WHERE message = ?", {std::string("next")}).at(0).id, 6);
}

TEST(EventStoreTest, ClearEmptiesTheTableTheNumberingGoesOnAndTheFileFollows) {
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  // A one-second backup interval writes the file periodically, without waiting for new events.
  EventDAO store(file, std::nullopt, std::chrono::seconds(1), std::nullopt);
  ASSERT_TRUE(store.add_event(make_event("a")));
  ASSERT_TRUE(store.add_event(make_event("b")));
  ASSERT_TRUE(wait_for([&] { return read_file_state(file).ids.size() == 2; }));

  // Clear removes every row but leaves the numbering as it was.
  store.clear();
  EXPECT_EQ(store.count_events(COUNT_ALL), 0u);
  // Without any new event the emptied table reaches the file with the next periodic write.
  EXPECT_TRUE(wait_for([&] { return read_file_state(file).ids.empty(); }));
  ASSERT_TRUE(store.add_event(make_event("c")));
  // After clear, the numbering continues at 3; ids 1 and 2 are not reused.
  EXPECT_THAT(stored_ids(store), ElementsAre(3));
}

TEST(EventStoreTest, BackupThreadWritesChangesEveryInterval) {
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  EventDAO store(file, std::nullopt, std::chrono::seconds(1), std::nullopt);
  EXPECT_TRUE(read_file_state(file).ids.empty());
  ASSERT_TRUE(store.add_event(make_event("a")));
  // The delivered value also reaches the file through the periodic write.
  store.set_highest_event_id_delivered(1);
  EXPECT_TRUE(wait_for([&] {
    const auto state = read_file_state(file);
    return state.ids.size() == 1 && state.event_id == 1 && state.delivered == 1;
  }));
}

TEST(EventStoreTest, BackupIntervalMustBePositive) {
  for (const auto interval : {std::chrono::seconds(0), std::chrono::seconds(-1)}) {
    // Both zero and a negative interval are rejected in the constructor.
    EXPECT_EQ(error_of<std::invalid_argument>([&] { EventDAO(std::nullopt, 10u, interval, std::nullopt); }),
              "Backup interval must be positive.");
  }
}

TEST(EventStoreTest, MissingFileIsCreatedAndALeftoverCopyRemoved) {
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  // A leftover temporary copy from a crash must not stop the store from creating its file.
  dir.write("events.sqlite.tmp", "left by a crash");
  {
    EventDAO store(file, 10u, std::nullopt, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
    const auto state = read_file_state(file);
    EXPECT_TRUE(state.ids.empty());
    // A new file starts with the full reservation of 10 and the delivered value -1.
    EXPECT_EQ(state.event_id, 10);
    EXPECT_EQ(state.delivered, -1);
  }
  EXPECT_FALSE(std::filesystem::exists(file + ".corrupt"));
}

TEST(EventStoreTest, UnusableBackupFilesAreMovedAsideAndTheStoreStartsEmpty) {
  test::LogRecorder log;
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  std::string valid;
  {
    { EventDAO store(file, std::nullopt, std::nullopt, std::nullopt); store.add_event(make_event("x")); }
    // The bytes of a good file holding one event. The truncated case below cuts this file in half.
    valid = kx::testsupport::read_file(file);
    std::filesystem::remove(file);
  }
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;  // empty: any
  };
  // Each case first creates a good file through a store and then damages it with one SQL
  // statement.
  auto sql = [&](const std::string& text) {
    return [&, text] {
      { EventDAO store(file, std::nullopt, std::nullopt, std::nullopt); }
      SqliteFile(file).exec(text);
    };
  };
  // Writes the given bytes over the file in place of a database.
  auto bytes = [&](const std::string& content) { return [&, content] { dir.write("events.sqlite", content); }; };
  const std::vector<Case> cases = {
      {"empty", bytes(""), "no such table: Event"},
      {"not a database", bytes(std::string(4096, 'x')), "file is not a database"},
      {"truncated", bytes(valid.substr(0, valid.size() / 2)), ""},
      {"no EventID", sql("DROP TABLE EventID"), "no such table: EventID"},
      {"no Event", sql("DROP TABLE Event"), "no such table: Event"},
      {"EventID empty", sql("DELETE FROM EventID"), "table EventID does not hold one integer row"},
      {"two rows", sql("INSERT INTO DeliveredEventID VALUES(3)"), "table DeliveredEventID does not hold one integer row"},
      {"text row", sql("UPDATE EventID SET event_id = 'abc'"), "table EventID does not hold one integer row"},
      {"missing column", sql("ALTER TABLE Event DROP COLUMN typeId"), "no such column: typeId"},
  };
  // An older .corrupt file exists, so each case checks that it is replaced, not appended to.
  dir.write("events.sqlite.corrupt", "older");
  // The recorder keeps every message, so each case must raise the error count by exactly one.
  std::size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string damaged = kx::testsupport::read_file(file);
    {
      EventDAO store(file, 10u, std::nullopt, std::nullopt);
      // The damaged bytes are moved aside unchanged before the store starts empty.
      EXPECT_EQ(kx::testsupport::read_file(file + ".corrupt"), damaged);  // replaces the older one
      EXPECT_EQ(store.count_events(COUNT_ALL), 0u);
      EXPECT_TRUE(store.add_event(make_event("fresh")));
      // The fresh store numbers from 1, because nothing from the damaged file is kept.
      EXPECT_THAT(stored_ids(store), ElementsAre(1));
    }
    EXPECT_THAT(read_file_state(file).ids, ElementsAre(1));
    ASSERT_TRUE(log.wait_for("error", ++logged));
    const std::string message = log.messages("error").back();
    const std::string head = "event backup file '" + file + "' is unusable (";
    const std::string tail = "); moved to '" + file + ".corrupt', starting an empty event log";
    EXPECT_THAT(message, StartsWith(head));
    // The text between head and tail varies with the SQLite error, so it is checked only where a
    // case names one.
    EXPECT_TRUE(message.size() > tail.size() && message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
        << message;
    if (*c.reason != '\0') {
      EXPECT_EQ(message, head + c.reason + tail);
    }
    // Removing the file lets the next case build its damage from scratch.
    std::filesystem::remove(file);
  }
}

// The store's insert is compiled once: a file whose event table it does not fit is unusable,
// not a store whose every insert fails.
TEST(EventStoreTest, AFileWhoseEventTableTakesNoInsertIsMovedAside) {
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  { EventDAO store(file, std::nullopt, std::nullopt, std::nullopt); }
  // An extra column makes the store's insert fail to compile against this table.
  SqliteFile(file).exec("ALTER TABLE Event ADD COLUMN extra VARCHAR");
  const std::string damaged = kx::testsupport::read_file(file);
  EventDAO store(file, std::nullopt, std::nullopt, std::nullopt);
  // The file is moved aside at construction, before any insert fails.
  EXPECT_EQ(kx::testsupport::read_file(file + ".corrupt"), damaged);
  EXPECT_TRUE(store.add_event(make_event("fresh")));
  EXPECT_THAT(stored_ids(store), ElementsAre(1));
}

TEST(EventStoreTest, AnUnusableFileThatCannotBeMovedFailsTheConstruction) {
  TempDir dir;
  const std::string file = dir.write("events.sqlite", "not a database");
  // A directory at the .corrupt path means the file cannot be moved there.
  dir.write("events.sqlite.corrupt/keep", "a directory in the way");
  EXPECT_THAT(error_of<EventDAOException>([&] { EventDAO(file, 10u, std::nullopt, std::nullopt); }),
              StartsWith("event backup file '" + file + "' is unusable (file is not a database) and cannot be moved"));
  // When the move fails, the damaged file is left as it was.
  EXPECT_EQ(kx::testsupport::read_file(file), "not a database");
}

TEST(EventStoreTest, AFailedInsertIsLoggedAndUsesUpItsNumber) {
  test::LogRecorder log;
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  { EventDAO store(file, std::nullopt, std::nullopt, std::nullopt); }
  // This row takes id 1 without raising EventID, so the store hands out 1 again.
  SqliteFile(file).exec("INSERT INTO Event VALUES (1, '2026-12-15T01:47:12.345Z', 'Info', 'single', 'old', '" +
                        DEVICE + "', '', 'unspecific', '')");
  EventDAO store(file, std::nullopt, std::nullopt, std::nullopt);
  Event clash = make_event("clash");
  clash.type_id = "1111000.4";
  // The insert fails only when it is written, so add_event still accepts the event.
  ASSERT_TRUE(store.add_event(clash));
  ASSERT_TRUE(store.add_event(make_event("next")));
  const auto events = store.get_events(ALL_COLUMNS + " ORDER BY id");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "old");
  EXPECT_EQ(events[1].message, "next");
  // The failed insert used up number 1, so the next event gets 2.
  EXPECT_EQ(events[1].id, 2);
  ASSERT_TRUE(log.wait_for("error", 1));
  // The error names the event by its type id.
  EXPECT_THAT(log.messages("error").at(0), StartsWith("failed to store event '1111000.4': "));
  EXPECT_THAT(log.messages("error").at(0), HasSubstr("UNIQUE constraint failed"));
}

TEST(EventStoreTest, AFailedCopyIsLoggedOnceAndRetriedUntilItSucceeds) {
  test::LogRecorder log;
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  // A directory in place of the temporary copy makes every copy fail.
  dir.write("events.sqlite.tmp/keep", "");
  // Without a buffer size, each add tries a write, and each of those writes fails here.
  auto store = std::make_unique<EventDAO>(file, std::nullopt, std::nullopt, std::nullopt);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store->add_event(make_event("e")));
  }
  EXPECT_EQ(store->count_events(COUNT_ALL), 3u);
  ASSERT_TRUE(log.wait_for("warning", 1));
  // The file is never created while every copy fails, but the events stay in memory.
  EXPECT_FALSE(std::filesystem::exists(file));
  std::filesystem::remove_all(dir.file("events.sqlite.tmp"));
  ASSERT_TRUE(store->add_event(make_event("e")));
  EXPECT_EQ(store->count_events(COUNT_ALL), 4u);
  // The first copy after the directory is removed writes all four events together.
  EXPECT_EQ(read_file_state(file).ids.size(), 4u);
  dir.write("events.sqlite.tmp/keep", "");
  ASSERT_TRUE(store->add_event(make_event("e")));
  EXPECT_EQ(store->count_events(COUNT_ALL), 5u);
  // The final write at the end fails again, so the file keeps the four events from the last
  // successful copy.
  store.reset();
  ASSERT_TRUE(log.wait_for("warning", 2));
  const auto warnings = log.messages("warning");
  // Three failed copies in the first run and the final one in the second run make exactly two
  // warnings.
  ASSERT_EQ(warnings.size(), 2u);  // one per run of failures
  for (const auto& warning : warnings) {
    EXPECT_THAT(warning, StartsWith("failed to write event backup '" + file + "': "));
  }
  EXPECT_EQ(read_file_state(file).ids.size(), 4u);
}

TEST(EventStoreTest, AFailedCopyIsRetriedByTheBackupThreadWithoutNewEvents) {
  TempDir dir;
  const std::string file = dir.file("events.sqlite");
  dir.write("events.sqlite.tmp/keep", "");
  EventDAO store(file, std::nullopt, std::chrono::seconds(1), std::nullopt);
  ASSERT_TRUE(store.add_event(make_event("e")));
  EXPECT_EQ(store.count_events(COUNT_ALL), 1u);
  // No event is added after this, so only the backup thread can write the file.
  std::filesystem::remove_all(dir.file("events.sqlite.tmp"));
  EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(file) && read_file_state(file).ids.size() == 1; }));
}

TEST(EventStoreTest, ALoggerThatCannotBeBuiltDoesNotAffectTheStore) {
  // Pointing KX_ROOT at an empty directory makes the logger fail when it reports the unusable
  // file.
  TempDir root;  // no broker settings file: every log record fails
  const char* previous = std::getenv("KX_ROOT");
  const std::string saved = previous != nullptr ? previous : "";
  ::setenv("KX_ROOT", root.path().c_str(), 1);
  TempDir dir;
  const std::string file = dir.write("events.sqlite", "not a database");
  {
    EventDAO store(file, 10u, std::nullopt, std::nullopt);
    // The file is moved aside even though the error about it cannot be logged.
    EXPECT_TRUE(std::filesystem::exists(file + ".corrupt"));
    EXPECT_TRUE(store.add_event(make_event("e")));
    EXPECT_EQ(store.count_events(COUNT_ALL), 1u);
  }
  EXPECT_THAT(read_file_state(file).ids, ElementsAre(1));
  // The environment is restored because the other tests in this process read KX_ROOT.
  if (previous != nullptr) {
    ::setenv("KX_ROOT", saved.c_str(), 1);
  } else {
    ::unsetenv("KX_ROOT");
  }
}

TEST(EventStoreTest, MovingHandsTheStoreOverAndAssignmentEndsThePreviousOne) {
  TempDir dir;
  const std::string first_file = dir.file("first.sqlite");
  const std::string second_file = dir.file("second.sqlite");
  EventDAO first(first_file, 10u, std::nullopt, std::nullopt);
  ASSERT_TRUE(first.add_event(make_event("a")));
  // The moved-to store continues with the same numbering, so "b" gets 2.
  EventDAO moved(std::move(first));
  ASSERT_TRUE(moved.add_event(make_event("b")));
  EXPECT_THAT(stored_ids(moved), ElementsAre(1, 2));

  EventDAO second(second_file, 10u, std::nullopt, std::nullopt);
  ASSERT_TRUE(second.add_event(make_event("c")));
  // The assignment ends the first store in an orderly way, which writes its file with EventID at
  // the last number used.
  moved = std::move(second);
  const auto ended = read_file_state(first_file);
  EXPECT_THAT(ended.ids, ElementsAre(1, 2));
  EXPECT_EQ(ended.event_id, 2);
  // After the assignment, the store holds only the second store's event.
  EXPECT_THAT(stored_ids(moved), ElementsAre(1));
  EXPECT_EQ(moved.get_events(ALL_COLUMNS).at(0).message, "c");
}

TEST(EventStoreTest, ManyProducersAndReadersAtOnce) {
  TempDir dir;
  // The cap of 200 is below the up to 400 events, but trimming keeps the highest id.
  EventDAO store(dir.file("events.sqlite"), 10u, std::chrono::seconds(1), 200u);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (store.add_event(make_event("p"))) {
          ++accepted;
        }
        if (i % 10 == 0) {
          // Delivered values are set from several threads in any order. The test only requires
          // that this causes no failure.
          store.set_highest_event_id_delivered(i);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      store.count_events(COUNT_ALL);
      store.get_events(ALL_COLUMNS + " ORDER BY id DESC LIMIT ?", {std::int64_t{10}});
    }
  });
  for (auto& thread : threads) {
    thread.join();
  }
  // Refused events get no number, and accepted numbers run from 1 without gaps. The highest stored
  // id therefore equals the number of accepted events.
  EXPECT_EQ(store.count_events("SELECT MAX(id) FROM Event"), static_cast<std::uint32_t>(accepted.load()));
}

} // namespace
} // namespace kx::information_model::event
