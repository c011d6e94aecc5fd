// The program kxlogger as a child of the test, against a real broker, with real curl uploading to
// a PUT server of the test.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"
#include "program_support.hpp"

namespace kx::gateway {
namespace {

using kx::testsupport::MosquittoBroker;
using kx::testsupport::read_file;
using kx::testsupport::wait_for;
using nlohmann::json;
using kx::testsupport::ChildProcess;
using kx::testsupport::MqttProbe;
using kx::testsupport::NotifySocket;
using test::PutServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Topic root under which the program takes live records, commands and system info and publishes
// its history.
const std::string ROOT = "com/korvalune/gateway";
// Name prefix of the temporary directories that upload_dirs looks for under /tmp.
const std::string UPLOAD_DIR_PREFIX = "kxlogger-upload-";

// Counts non-overlapping occurrences: each search resumes after the end of the last match, so "aa"
// is found once in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
    ++count;
  }
  return count;
}

// A trailing newline adds no empty last element, but empty lines in between are kept, e.g.
// "a\n\nb\n" gives a, an empty line, b.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Builds a live record as JSON; with the defaults its file line starts "[2024-01-01 00:00:00.000]
// [test] [info] ".
std::string record(const std::string& message, const std::string& origin = "test",
                   const std::string& severity = "info",
                   const std::string& timestamp = "2024-01-01 00:00:00.000") {
  return json{{"message", message}, {"origin", origin}, {"severity", severity}, {"timestamp", timestamp}}
      .dump();
}

// lstat does not follow links, so a dangling link or a directory also counts as existing.
bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Upload directories under /tmp that hold this serial's upload file.
std::vector<std::string> upload_dirs(const std::string& serial) {
  // A missing or unreadable /tmp yields an empty list, which the checks waiting for upload
  // directories to vanish accept.
  std::vector<std::string> found;
  DIR* tmp = ::opendir("/tmp");
  if (tmp == nullptr) {
    return found;
  }
  while (const dirent* entry = ::readdir(tmp)) {
    const std::string name = entry->d_name;
    if (name.rfind(UPLOAD_DIR_PREFIX, 0) == 0 &&
        exists("/tmp/" + name + "/kxdevice" + serial + ".log")) {
      found.push_back("/tmp/" + name);
    }
  }
  ::closedir(tmp);
  return found;
}

class KxloggerProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own broker whose directory is the program's root, so log files, outputs
    // and sockets live under broker.root().
    broker.use_as_root();
    // The process id makes the serial number, and so the upload directory names, differ between
    // test processes running at once.
    serial = "QX" + std::to_string(::getpid());
    // The first client of the test: the further probes connect while it keeps the client library awake.
    history = std::make_unique<MqttProbe>(broker, std::vector<std::string>{ROOT + "/log/history"});
  }

  // The program ends as it would be stopped, not killed.
  void TearDown() override {
    // Tests that never call start leave program null.
    if (program) {
      program->stop(SIGTERM, std::chrono::seconds(5));
    }
  }

  std::string root_file(const std::string& relative) const { return broker.root() + "/" + relative; }
  // Index 0 is the current file and 1 to 5 are the rotated ones, the same naming the sink uses.
  std::string log_file(int index) const {
    return root_file(index == 0 ? "data/log/gateway.log"
                                : "data/log/gateway." + std::to_string(index) + ".log");
  }
  // Reads only the current file, so lines moved away by rotation are not seen here.
  std::string gateway_log() const { return read_file(log_file(0)); }
  std::string program_output() const { return read_file(root_file("kxlogger.out")); }

  /// Starts the program and waits for its readiness and its first line.
  void start() {
    // The child reports readiness over this socket.
    notify = std::make_unique<NotifySocket>(root_file("notify"));
    program = std::make_unique<ChildProcess>(
        std::vector<std::string>{KX_LOGGER_PROGRAM},
        test::without_proxies({{"KX_ROOT", broker.root()}, {"NOTIFY_SOCKET", notify->path()}}),
        root_file("kxlogger.out"));
    // The child's output is attached so a failed start shows what it printed.
    ASSERT_EQ(notify->receive(), "READY=1") << program_output();
  }

  void wait_for_start_line() {
    ASSERT_TRUE(wait_for([this] {
      // The program logs this line after constructing the Logger, so the line in the file shows
      // live records are being taken.
      return gateway_log().find("] [logger] [info] starting logger service\n") != std::string::npos;
    })) << gateway_log();
  }

  bool wait_for_log(const std::string& part, std::size_t count = 1,
                    std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
    // Counts only in the current file; callers that expect a text again pass the running total as
    // count.
    return wait_for([&] { return count_of(gateway_log(), part) >= count; }, deadline);
  }

  void publish(const std::string& topic, const std::string& payload, bool retained = false) {
    // QoS 1 through mosquitto_pub; a retained message reaches the program when it subscribes, even
    // if published before start.
    std::vector<std::string> argv = {"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                     std::to_string(broker.port()), "-q", "1", "-t", topic,
                                     "-m", payload};
    if (retained) {
      argv.push_back("-r");
    }
    ASSERT_EQ(test::run(argv), 0) << topic;
  }

  // Every record goes to the same topic; the severity in the file comes from the payload, as the
  // capital-severity and error cases show.
  void publish_record(const std::string& payload) { publish(ROOT + "/log/live/info/test", payload); }

  void publish_system_info(const std::string& serial_number, bool retained = false) {
    // The Info payload is an array of one-key objects; the logger uses only serial_number.
    const json info = json::array({{{"device_model", "Solvanta box 2"}},
                                   {{"serial_number", serial_number}},
                                   {{"software_version", "1.2.0.0"}},
                                   {{"mac_address_ethernet", "00:11:22:33:44:55"}}});
    publish(ROOT + "/system/info", info.dump(), retained);
  }

  /// A history round trip seen by the probe (of ROOT/log/history) that the test reads next: every
  /// message published before it has been handled, and the probe has every answer sent before.
  /// A record written to the log just before the query marks the query's own answer, since
  /// another answer may still be on its way to the probe.
  void barrier(const MqttProbe& reader) {
    // Each barrier has its own number, so its record and answer cannot be mistaken for an earlier
    // barrier's.
    const std::string mark = "barrier " + std::to_string(++barriers);
    publish_record(record(mark));
    // Waiting for the mark in the file before the query makes sure the history answer contains it.
    ASSERT_TRUE(wait_for_log("] [test] [info] " + mark + "\n"));
    publish(ROOT + "/log/cmd", R"({"command":"get_history"})");
    ASSERT_TRUE(reader.wait_for_text(ROOT + "/log/history", "\"message\":\"" + mark + "\""));
  }
  // The default reads from the history probe made in SetUp.
  void barrier() { barrier(*history); }

  /// A further probe, connected while the history probe keeps the client library's receive thread
  /// awake.
  MqttProbe probe_of(const std::vector<std::string>& filters) {
    return kx::testsupport::connect_beside(*history, [&] { return MqttProbe(broker, filters); });
  }

  std::string upload_topic(const std::string& serial_number) const {
    // Topic on which the program takes upload requests once it has learnt this serial number.
    return "korvalune/cmd/" + serial_number + "/deviceLogUpload/req";
  }

  void request_upload(const std::string& serial_number, const json& request) {
    publish(upload_topic(serial_number), request.dump());
  }

  /// Publishes the bulk records "bulk <n>" (n from 1) with mosquitto_pub -l and waits for the last.
  /// Sent in batches of 500, each once the previous one is written: the broker drops messages
  /// beyond 1000 queued for a slow subscriber (a sanitizer build).
  void publish_bulk(int count) {
    // At most 500 lines go into each mosquitto_pub run, and the next batch waits until the last
    // line of this one is in the file.
    constexpr int BATCH = 500;
    const kx::testsupport::TempDir input;
    for (int first = 1; first <= count; first += BATCH) {
      std::string lines;
      std::string last;
      for (int n = first; n < first + BATCH && n <= count; ++n) {
        char number[16];
        // Five digits with leading zeros give every line the same length and match the \d{5} in
        // stored_bulk_numbers.
        std::snprintf(number, sizeof(number), "%05d", n);
        last = number;
        // Each such line is 162 bytes in the file: 51 bytes of prefix and number, 110 fill bytes
        // and the newline.
        lines += record("bulk " + last + " " + std::string(110, 'x'), "bulk") + "\n";
      }
      const std::string file = input.write("records", lines);
      ASSERT_EQ(test::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.port()),
                           "-q", "1", "-t", ROOT + "/log/live/info/bulk", "-l"},
                          file),
                0);
      // Sixty seconds leaves room for a slow build writing a whole batch.
      ASSERT_TRUE(wait_for_log("[bulk] [info] bulk " + last + " ", 1, std::chrono::seconds(60)));
    }
  }

  /// The numbers of the bulk records in file order, oldest file first.
  std::vector<int> stored_bulk_numbers() const {
    std::vector<int> numbers;
    // Only whole bulk lines match; the start line and other records are skipped.
    const std::regex bulk(R"(^\[2024-01-01 00:00:00\.000\] \[bulk\] \[info\] bulk (\d{5}) x{110}$)");
    // Index 5 is the oldest rotated file and 0 the current one, so the numbers come out in write
    // order.
    for (int index = 5; index >= 0; --index) {
      for (const auto& line : split_lines(read_file(log_file(index)))) {
        std::smatch match;
        if (std::regex_match(line, match, bulk)) {
          numbers.push_back(std::stoi(match[1]));
        }
      }
    }
    return numbers;
  }

  MosquittoBroker broker;
  std::string serial;
  std::unique_ptr<NotifySocket> notify;
  std::unique_ptr<ChildProcess> program;
  std::unique_ptr<MqttProbe> history;
  // Counter that gives each barrier a distinct mark.
  int barriers = 0;
};

TEST_F(KxloggerProgramTest, ReportsReadinessAndWritesCheckedRecords) {
  start();
  wait_for_start_line();
  EXPECT_TRUE(std::regex_search(
      gateway_log(), std::regex(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[logger\] \[info\] starting logger service\n)")))
      << gateway_log();

  const std::string malformed = "] [logger] [error] log message malformed\n";
  const std::string empty = "] [logger] [error] empty log message\n";
  // Texts of the record are copied byte for byte; the message is cut at a character boundary.
  const std::string long_message = "x" + [] {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
      text += "\xC3\xA9";
    }
    return text;
  }();
  // 32767 bytes hold the first byte and 16383 whole pairs, so the cut falls between pairs before
  // the marker is appended.
  const std::string cut_message = long_message.substr(0, 32767) + " [truncated]";
  struct Case {
    const char* name;
    std::string payload;
    std::string expected;  // the line part that appears once more
  };
  const Case cases[] = {
      {"accepted", record("hello"), "[2024-01-01 00:00:00.000] [test] [info] hello\n"},
      {"capital severity", record("hello", "test", "Info"),
       "] [logger] [error] invalid severity 'Info' (send from 'test')\n"},
      {"empty message", record(""), malformed},
      {"numeric timestamp",
       R"({"message":"m","origin":"test","severity":"info","timestamp":5})", malformed},
      {"non-empty array", "[1]", malformed},
      {"origin over 256 bytes", record("m", std::string(257, 'o')), malformed},
      {"missing origin", R"({"message":"m","severity":"info","timestamp":"t"})", malformed},
      {"null", "null", empty},
      {"empty object", "{}", empty},
      {"off level", record("off record", "test", "off", "t"), "[t] [test] [off] off record\n"},
      {"percent and braces", record("100% {} done", "a%sb{}", "warning", "%Y-%m"),
       "[%Y-%m] [a%sb{}] [warning] 100% {} done\n"},
      {"newline continues", record("first\nsecond", "test", "error"),
       "[2024-01-01 00:00:00.000] [test] [error] first\nsecond\n"},
      {"long message", record(long_message, "long"), "[long] [info] " + cut_message + "\n"},
  };
  // Several cases produce the same expected text, such as the malformed line, so each case waits
  // for one occurrence more than before.
  std::map<std::string, std::size_t> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish_record(c.payload);
    EXPECT_TRUE(wait_for_log(c.expected, ++seen[c.expected])) << gateway_log();
  }
  // Debug and trace are below the file logger's level; once "last" is in the file, both had their
  // turn and must not appear.
  publish_record(record("not written", "test", "debug"));
  publish_record(record("not written either", "test", "trace"));
  publish_record(record("last"));
  ASSERT_TRUE(wait_for_log("[test] [info] last\n"));
  EXPECT_THAT(gateway_log(), Not(HasSubstr("not written")));
  // A cut inside a pair would leave the cut prefix followed by the first byte of the next pair; no
  // line may contain that.
  EXPECT_EQ(count_of(gateway_log(), long_message.substr(0, 32767) + "\xC3"), 0U);
  EXPECT_EQ(program->wait(std::chrono::milliseconds(0)), std::nullopt);  // still running
}

TEST_F(KxloggerProgramTest, RotatesIntoFiveFilesInPublishOrderWithoutGaps) {
  start();
  wait_for_start_line();
  // 5000 lines of 162 bytes, about 810 kB, are far more than six files of 102400 bytes can hold,
  // so the oldest lines are dropped.
  publish_bulk(5000);

  for (int index = 0; index <= 5; ++index) {
    SCOPED_TRACE(index);
    struct stat status {};
    ASSERT_EQ(::stat(log_file(index).c_str(), &status), 0);
    // No file passes max_size, because every line fits into an emptied file.
    EXPECT_LE(status.st_size, 102400);
    if (index > 0) {
      // A rotated file ends within one line of max_size, since it rotated only when the next
      // 162-byte line did not fit.
      EXPECT_GT(status.st_size, 102400 - 200);  // rotated when the next line did not fit
    }
  }
  EXPECT_FALSE(exists(log_file(6)));
  const auto numbers = stored_bulk_numbers();
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), 5000);
  // Consecutive numbers show no line was lost or reordered across the file boundaries.
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "at " << i;
  }
  // Six files of about 100 kB keep most of 5000 lines of about 160 bytes, but not all.
  EXPECT_GT(numbers.size(), 3500U);
  // The first records have been rotated out of the oldest file.
  EXPECT_GT(numbers.front(), 1);
}

TEST_F(KxloggerProgramTest, LosesNothingWhenTheOldestFileCannotBeReplaced) {
  const std::string blocker = log_file(5);
  ASSERT_EQ(::mkdir(root_file("data").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root_file("data/log").c_str(), 0755), 0);
  // A directory at the oldest index makes renaming gateway.4.log onto it fail; the first four
  // rotations still succeed.
  ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);
  std::ofstream(blocker + "/keep") << "x";
  start();
  wait_for_start_line();
  publish_bulk(5000);

  const auto numbers = stored_bulk_numbers();
  // Every line is kept: once rotation fails, the current file grows instead of anything being
  // overwritten.
  ASSERT_EQ(numbers.size(), 5000U);
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    ASSERT_EQ(numbers[i], static_cast<int>(i) + 1);
  }
  struct stat status {};
  ASSERT_EQ(::stat(blocker.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  for (int index = 1; index <= 4; ++index) {
    EXPECT_TRUE(exists(log_file(index))) << index;
  }
  // The sink reports the rotation failure once, not for every line that follows.
  EXPECT_EQ(count_of(program_output(), "could not rotate log files: "), 1U) << program_output();
  EXPECT_THAT(program_output(), HasSubstr("gateway.5.log"));
}

TEST_F(KxloggerProgramTest, AnswersHistoryQueriesOldestFirst) {
  // gateway.3.log and gateway.2.log are larger than a rotated file can get: only the lines that
  // start within their last 102400 bytes are read.
  const auto oversized = [](char fill, std::size_t length) {
    std::string text;
    // Lines are appended until the text reaches 150000 bytes, well over 102400.
    for (int n = 0; text.size() < 150000; ++n) {
      const std::string head = "[old] [" + std::string(1, fill) + "] [info] " + std::to_string(n) + " ";
      // Each line is exactly length bytes: head, fill and newline.
      text += head + std::string(length - head.size() - 1, fill) + "\n";
    }
    return text;
  };
  const std::string third = oversized('c', 99);
  const std::string second = oversized('b', 100);
  std::filesystem::create_directories(root_file("data/log"));
  std::ofstream(log_file(3)) << third;
  std::ofstream(log_file(2)) << second;
  std::ofstream(log_file(1)) << "[t1] [one] [info] first entry\n"
                                "not an entry\n"
                                "[t2] [one] [warning] second ] entry\n"
                                "[] [empty] [info] group one empty\n";
  std::ofstream(log_file(0)) << "[t3] [current] [error] third entry\n";
  start();
  wait_for_start_line();

  MqttProbe listener = probe_of({ROOT + "/log/history"});
  publish(ROOT + "/log/cmd", R"({"command":"GET_HISTORY"})");
  publish(ROOT + "/log/cmd", R"("get_history")");
  publish(ROOT + "/log/cmd", R"({"command":["get_history"]})");
  publish(ROOT + "/log/cmd", R"({"command":"get_history","x":1})");
  ASSERT_TRUE(listener.wait_for_count(1));
  // Commands are handled in order: the three before the answered one gave nothing.
  barrier(listener);
  const auto messages = listener.messages();
  ASSERT_EQ(messages.size(), 2U);
  const json entries = json::parse(messages[0].payload);
  ASSERT_TRUE(entries.is_array());

  std::vector<json> expected;
  for (const std::string* text : {&third, &second}) {
    // Bytes before this offset lie outside the last 102400; a line belongs to the answer when it
    // starts at or after it.
    const std::size_t window = text->size() - 102400;
    std::size_t start = 0;
    for (const auto& line : split_lines(*text)) {
      if (start >= window) {
        // "[old] [" is 7 bytes, so the origin starts at 7; the message starts 9 bytes after its
        // closing bracket, past "] [info] ".
        const auto close = line.find("] ", 7);
        expected.push_back({{"timestamp", "old"},
                            {"origin", line.substr(7, close - 7)},
                            {"severity", "info"},
                            {"message", line.substr(close + 9)}});
      }
      start += line.size() + 1;
    }
  }
  // Of the hand-written rotated file, "not an entry" and the line with an empty timestamp are
  // expected to be left out as malformed.
  expected.push_back({{"timestamp", "t1"}, {"origin", "one"}, {"severity", "info"}, {"message", "first entry"}});
  expected.push_back({{"timestamp", "t2"}, {"origin", "one"}, {"severity", "warning"}, {"message", "second ] entry"}});
  expected.push_back({{"timestamp", "t3"}, {"origin", "current"}, {"severity", "error"}, {"message", "third entry"}});
  // Strictly more entries are expected, since the program's own start line follows the stored
  // ones.
  ASSERT_GT(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(entries[i], expected[i]) << i;
  }
  EXPECT_EQ(entries[expected.size()],
            json({{"message", "starting logger service"}, {"origin", "logger"}, {"severity", "info"},
                  {"timestamp", entries[expected.size()]["timestamp"]}}));
  // The raw payload has its keys in alphabetical order, as nlohmann::json serializes its default
  // object type.
  EXPECT_THAT(messages[0].payload, HasSubstr(R"({"message":"first entry","origin":"one","severity":"info","timestamp":"t1"})"));

  // Only the first malformed line is quoted; the rest are only counted.
  EXPECT_TRUE(wait_for_log("[error] could not load malformed log entry 'not an entry'\n"));
  EXPECT_TRUE(wait_for_log("[error] 1 more malformed log entries left out\n"));
  EXPECT_TRUE(wait_for_log("[warning] log file 'gateway.3.log' exceeds 102400 bytes; older lines left out\n"));
  EXPECT_TRUE(wait_for_log("[warning] log file 'gateway.2.log' exceeds 102400 bytes; older lines left out\n"));
  // One quoted line per query (the answered one and the barrier's), never one per malformed line.
  EXPECT_TRUE(wait_for_log("[error] 1 more malformed log entries left out\n", 2));
  EXPECT_EQ(count_of(gateway_log(), "could not load malformed log entry"), 2U);
}

TEST_F(KxloggerProgramTest, UploadsEveryStoredLineOnceTheSerialNumberIsKnown) {
  std::vector<std::pair<std::string, mode_t>> seen;  // upload directory and file during the request
  // The callback runs while a request is being served, so it sees the upload directory and file as
  // they are during the upload.
  PutServer server([&] {
    for (const auto& dir : upload_dirs(serial)) {
      struct stat dir_status {};
      struct stat file_status {};
      ::lstat(dir.c_str(), &dir_status);
      ::lstat((dir + "/kxdevice" + serial + ".log").c_str(), &file_status);
      // Packs the directory's permission bits 12 bits above the file's, so one value checks both
      // modes.
      seen.emplace_back(dir, ((dir_status.st_mode & 07777) << 12) | (file_status.st_mode & 07777));
    }
  });
  std::filesystem::create_directories(root_file("data/log"));
  const std::string older = "[t1] [one] [info] stored before\nnot an entry\n";
  std::ofstream(log_file(1)) << older;
  // Retained, so the program learns the serial number as soon as it subscribes after start.
  publish_system_info(serial, true);
  start();
  wait_for_start_line();
  barrier();

  MqttProbe responses = probe_of({"korvalune/cmd/#"});
  const std::string url = server.url("/ok/log?X-Signature=SECRET123");
  // The extra key does not stop the upload: the response below reports success.
  request_upload(serial, {{"commandId", "c1"}, {"uploadUrl", url}, {"other", 1}});
  // The probe's filter also matches the request topic, so the request itself is the first message.
  ASSERT_TRUE(responses.wait_for_count(2));  // the request and the response
  const auto messages = responses.messages();
  ASSERT_EQ(messages[1].topic, "korvalune/cmd/" + serial + "/commandResponse/c1/resp");
  const json response = json::parse(messages[1].payload);
  // The response holds exactly commandId, result and sentAt.
  EXPECT_EQ(response.size(), 3U);
  EXPECT_EQ(response.value("commandId", ""), "c1");
  EXPECT_EQ(response.value("result", ""), "success");
  EXPECT_TRUE(std::regex_match(response.value("sentAt", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << response;

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/ok/log?X-Signature=SECRET123");
  const std::string& body = requests[0].body;
  // The body starts with the rotated file byte for byte, malformed line included, and continues
  // with the current file.
  ASSERT_EQ(body.substr(0, older.size()), older);
  const std::string current = body.substr(older.size());
  // The current file may have grown since the upload, so only its prefix is compared.
  EXPECT_EQ(gateway_log().substr(0, current.size()), current);
  EXPECT_THAT(current, HasSubstr("] [logger] [info] starting logger service\n"));

  ASSERT_EQ(seen.size(), 1U);
  // During the upload the directory has mode 0700 and the file 0600.
  EXPECT_EQ(seen[0].second, (0700U << 12) | 0600U);
  // The upload directory is removed after the request.
  EXPECT_TRUE(wait_for([&] { return !exists(seen[0].first); })) << seen[0].first;
  EXPECT_TRUE(wait_for_log("] [logger] [info] log file upload successfully\n"));
  barrier();
  // The query string of the upload URL appears neither in the log nor in the program's output.
  EXPECT_THAT(gateway_log(), Not(HasSubstr("SECRET123")));
  EXPECT_THAT(program_output(), Not(HasSubstr("SECRET123")));
}

TEST_F(KxloggerProgramTest, ReportsFailureForEveryAnswerButOkAndNeverLeavesHttp) {
  PutServer server;
  publish_system_info(serial, true);
  start();
  wait_for_start_line();
  barrier();
  // A curl configuration that would fetch into a local file if it were read.
  const std::string config = root_file("curl.cfg");
  // If this file were read as a curl config, curl would fetch into "fetched"; the checks at the
  // end expect that file never to appear.
  std::ofstream(config) << "url = \"" << server.url("/ok/config") << "\"\noutput = \""
                        << root_file("fetched") << "\"\n";

  struct Case {
    std::string url;
    std::string result;
    std::vector<std::string> targets;  // what the server receives
  };
  // Only the /ok paths succeed. The braces and brackets of the fourth URL reach the server
  // literally, while the option-like and file URLs reach no server at all.
  const Case cases[] = {
      {server.url("/created"), "failure", {"/created"}},
      {server.url("/empty"), "failure", {"/empty"}},
      {server.url("/drop"), "failure", {"/drop"}},
      {server.url("/ok/{a,b}[1-2]"), "success", {"/ok/{a,b}[1-2]"}},
      {"-K" + config, "failure", {}},
      {"-h", "failure", {}},
      {"file://" + root_file("written"), "failure", {}},
  };
  MqttProbe responses = probe_of({"korvalune/cmd/" + serial + "/commandResponse/#"});
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The server keeps every request, so only those received during this case are compared.
    const auto before = server.requests().size();
    const std::string id = "f" + std::to_string(++number);
    request_upload(serial, {{"commandId", id}, {"uploadUrl", c.url}});
    ASSERT_TRUE(responses.wait_for_count(static_cast<std::size_t>(number), std::chrono::seconds(20)));
    const auto last = responses.messages().back();
    EXPECT_EQ(last.topic, "korvalune/cmd/" + serial + "/commandResponse/" + id + "/resp");
    EXPECT_EQ(json::parse(last.payload).value("result", ""), c.result);
    const auto requests = server.requests();
    std::vector<std::string> targets;
    for (std::size_t i = before; i < requests.size(); ++i) {
      targets.push_back(requests[i].target);
    }
    EXPECT_EQ(targets, c.targets);
  }
  // Six of the seven cases fail, each logging one failure line.
  EXPECT_TRUE(wait_for_log("] [logger] [error] log file uploaded failed\n", 6));
  EXPECT_FALSE(exists(root_file("written")));
  EXPECT_FALSE(exists(root_file("fetched")));
  // Upload directories are removed after failures too.
  EXPECT_TRUE(wait_for([&] { return upload_dirs(serial).empty(); }));
}

TEST_F(KxloggerProgramTest, RefusedUploadRequestsGetNoResponse) {
  PutServer server;
  publish_system_info(serial, true);
  start();
  wait_for_start_line();
  barrier();

  MqttProbe responses = probe_of({"korvalune/cmd/" + serial + "/commandResponse/#"});
  const std::string error = "] [logger] [error] error processing log file upload request: ";
  struct Case {
    json request;
    std::string logged;
  };
  // The first four requests lack a field or have a wrong type and log only the common prefix; the
  // command id rules refuse a slash, a plus and an empty id.
  const Case cases[] = {
      {{{"commandId", "c1"}}, error},
      {{{"uploadUrl", server.url("/ok")}}, error},
      {{{"commandId", 7}, {"uploadUrl", server.url("/ok")}}, error},
      {json::array({"c1", server.url("/ok")}), error},
      {{{"commandId", "a/b"}, {"uploadUrl", server.url("/ok")}}, error + "invalid command id 'a/b'\n"},
      {{{"commandId", "a+"}, {"uploadUrl", server.url("/ok")}}, error + "invalid command id 'a+'\n"},
      {{{"commandId", ""}, {"uploadUrl", server.url("/ok")}}, error + "invalid command id ''\n"},
      // Uploaded, but its response topic is longer than MQTT allows: no success is reported.
      {{{"commandId", std::string(70000, 'x')}, {"uploadUrl", server.url("/ok")}},
       error + "could not publish the response\n"},
  };
  // Several cases log the same text, so each waits for one occurrence more.
  std::map<std::string, std::size_t> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    request_upload(serial, c.request);
    EXPECT_TRUE(wait_for_log(c.logged, ++seen[c.logged]));
  }
  request_upload(serial, {{"commandId", "good"}, {"uploadUrl", server.url("/ok")}});
  ASSERT_TRUE(responses.wait_for_count(1));
  const auto messages = responses.messages();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].topic, "korvalune/cmd/" + serial + "/commandResponse/good/resp");
  // Two uploads reached the server: the one with the long command id and the good one.
  EXPECT_EQ(server.requests().size(), 2U);
  EXPECT_TRUE(wait_for_log("] [logger] [info] log file upload successfully\n"));
  EXPECT_EQ(count_of(gateway_log(), "log file upload successfully"), 1U);
  // Upload URLs carry the server address, and none is written to the log.
  EXPECT_THAT(gateway_log(), Not(HasSubstr("127.0.0.1:")));
  EXPECT_TRUE(wait_for([&] { return upload_dirs(serial).empty(); }));
}

TEST_F(KxloggerProgramTest, LearnsTheSerialNumberOnceAndRefusesWildcards) {
  PutServer server;
  start();
  wait_for_start_line();
  MqttProbe responses = probe_of({"korvalune/cmd/+/commandResponse/#"});

  // "+" would subscribe the upload requests of every box.
  publish_system_info("+");
  // A control byte is refused like the wildcard.
  publish_system_info("ab\x01");
  barrier();
  EXPECT_TRUE(wait_for_log("] [logger] [error] invalid serial number \"+\"\n"));
  EXPECT_TRUE(wait_for_log("] [logger] [error] invalid serial number \"ab\\u0001\"\n"));
  // A request under a serial number the program has not learnt is not handled, as the final server
  // count shows.
  request_upload("OTHER", {{"commandId", "c0"}, {"uploadUrl", server.url("/ok")}});

  // The subscription stayed: a usable record is still taken, then nothing changes it.
  publish_system_info(serial);
  barrier();
  // After a serial number has been taken the info subscription is gone, so this one is never seen.
  publish_system_info("SECOND");
  barrier();
  // SECOND was never taken, so this request gets neither a response nor an upload.
  request_upload("SECOND", {{"commandId", "c2"}, {"uploadUrl", server.url("/ok")}});
  request_upload(serial, {{"commandId", "c1"}, {"uploadUrl", server.url("/ok")}});
  ASSERT_TRUE(responses.wait_for_count(1));
  barrier();
  const auto messages = responses.messages();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].topic, "korvalune/cmd/" + serial + "/commandResponse/c1/resp");
  // Only the request under the learnt serial number was uploaded.
  EXPECT_EQ(server.requests().size(), 1U);
}

TEST_F(KxloggerProgramTest, RunsOnWhenTheLogFileCannotBeSetUp) {
  std::filesystem::create_directories(root_file("data"));
  // A regular file where the log directory should be makes creating the directory fail, so the
  // sink throws.
  std::ofstream(root_file("data/log")) << "not a directory";
  start();
  // The setup error is the first text the program prints.
  EXPECT_TRUE(wait_for([this] { return program_output().find("could not setup logger: ") == 0; }))
      << program_output();
  EXPECT_EQ(program->wait(std::chrono::milliseconds(0)), std::nullopt);  // still running
}

}  // namespace
}  // namespace kx::gateway
