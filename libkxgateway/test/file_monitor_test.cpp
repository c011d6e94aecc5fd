/*
 * Tests FileMonitor, which watches a file or directory through inotify and calls a callback on its
 * own thread for each event whose kind is in the watch mask, and FILE_EVENT_TEXTS, the table
 * naming those kinds. A Recorder collects the callback's calls under a mutex, so the test thread
 * can wait for them with wait_for and then inspect their masks, names and threads. Tests stop the
 * monitor before reading the events. The failing-callback test needs a local MQTT broker, since
 * callback errors are reported through the process logger.
 */
#include "kx/gateway/file_monitor.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kx/gateway/exceptions.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/program_status.hpp"
#include "kx/testsupport/connect_beside.hpp"
#include "kx/testsupport/mosquitto_broker.hpp"
#include "kx/testsupport/temp_dir.hpp"
#include "kx/testsupport/wait.hpp"
#include "kx/testsupport/mqtt_probe.hpp"

namespace {

namespace fs = std::filesystem;
using kx::gateway::FILE_EVENT_TEXTS;
using kx::gateway::FileEvent;
using kx::gateway::FileMonitor;
using kx::testsupport::wait_for;

// One recorded callback call: the kernel mask as delivered, the file name if the event had one,
// and the thread the call ran on.
struct Seen {
  std::uint32_t mask;
  std::optional<std::string> name;
  std::thread::id thread;
};

// Collects the callback's calls across threads.
class Recorder {
 public:
  // The returned callable captures this, so the Recorder must outlive the monitor that calls it;
  // each test declares the recorder before the monitor so the monitor is destroyed first.
  FileMonitor::Callback callback() {
    return [this](const FileEvent& event, const std::optional<std::string>& name) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back({event.mask, name, std::this_thread::get_id()});
    };
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the monitor thread
  // keeps appending.
  std::vector<Seen> events() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
  }
  bool has(std::size_t count) { return events().size() >= count; }

 private:
  std::mutex mutex;
  std::vector<Seen> seen;
};

// The text of an event kind, for the bits the watch asked for.
std::string text_of(std::uint32_t mask, std::uint32_t watch_mask) {
  // Masking keeps only the kinds asked for and drops flags such as IN_ISDIR: IN_CREATE | IN_ISDIR
  // under the mask IN_CREATE | IN_CLOSE_WRITE | IN_DELETE looks up IN_CREATE.
  const auto found = FILE_EVENT_TEXTS.find(mask & watch_mask);
  return found == FILE_EVENT_TEXTS.end() ? "?" : found->second;
}

// flags is O_TRUNC to replace the content or O_APPEND to add to it; opening a file for writing and
// closing it raises IN_CLOSE_WRITE in a watched directory.
void write_file(const std::string& path, const std::string& text, int flags = O_TRUNC) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// The table is keyed by exact masks, so combined constants such as IN_CLOSE and IN_MOVE have
// entries of their own, while a flag-carrying mask like IN_ISDIR | IN_CREATE and the value 4096
// have none.
TEST(FileEventTextsTest, SpecificAndCombinedKinds) {
  const struct {
    std::uint32_t mask;
    const char* text;  // nullptr: no entry
  } cases[] = {
      {IN_ACCESS, "File was accessed."},
      {IN_CLOSE_WRITE, "Writtable file was closed."},
      {IN_CLOSE_NOWRITE, "Unwrittable file closed."},
      {IN_CLOSE, "Close."},
      {IN_MOVED_FROM, "File was moved from X."},
      {IN_MOVED_TO, "File was moved to Y."},
      {IN_MOVE, "Moves."},
      {IN_CREATE, "Subfile was created."},
      {IN_DELETE_SELF, "Self was deleted."},
      {IN_MOVE_SELF, "Self was moved."},
      {4096, nullptr},
      {IN_ISDIR | IN_CREATE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    const auto found = FILE_EVENT_TEXTS.find(c.mask);
    if (c.text == nullptr) {
      EXPECT_EQ(found, FILE_EVENT_TEXTS.end());
    } else {
      ASSERT_NE(found, FILE_EVENT_TEXTS.end());
      EXPECT_EQ(found->second, c.text);
    }
  }
}

TEST(FileMonitorTest, DirectoryEventsCarryTheFileNameOnTheMonitorThread) {
  kx::testsupport::TempDir dir;
  const std::uint32_t watch_mask = IN_CREATE | IN_CLOSE_WRITE | IN_DELETE;
  Recorder recorder;
  FileMonitor monitor(dir.path(), watch_mask, recorder.callback());

  // The write also raises IN_MODIFY (and the open IN_OPEN), which the mask does not ask for.
  write_file(dir.file("a"), "text");
  fs::remove(dir.file("a"));
  fs::create_directory(dir.file("sub"));
  // Four events: the create and close-write of a, its deletion and the creation of sub; any
  // unrequested IN_MODIFY or IN_OPEN delivered would make the size check below fail.
  ASSERT_TRUE(wait_for([&] { return recorder.has(4); }));
  monitor.stop();

  const auto events = recorder.events();
  const struct {
    const char* text;
    const char* name;
    bool directory;
  } expected[] = {
      {"Subfile was created.", "a", false},
      {"Writtable file was closed.", "a", false},
      {"Subfile was deleted.", "a", false},
      {"Subfile was created.", "sub", true},
  };
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text_of(events[i].mask, watch_mask), expected[i].text);
    EXPECT_EQ(events[i].name, std::optional<std::string>(expected[i].name));
    // The whole kernel mask is handed on, flags included.
    EXPECT_EQ((events[i].mask & IN_ISDIR) != 0, expected[i].directory);
    EXPECT_NE(events[i].thread, std::this_thread::get_id());
    EXPECT_EQ(events[i].thread, events[0].thread);
  }
}

TEST(FileMonitorTest, EventsOnTheWatchedFileHaveNoName) {
  kx::testsupport::TempDir dir;
  const std::string file = dir.write("watched", "one");
  const std::uint32_t watch_mask = IN_MODIFY | IN_DELETE_SELF;
  Recorder recorder;
  FileMonitor monitor(file, watch_mask, recorder.callback());

  // Appending raises IN_MODIFY on the watched file itself; removing it raises IN_DELETE_SELF.
  write_file(file, "two", O_APPEND);
  fs::remove(file);
  ASSERT_TRUE(wait_for([&] { return recorder.has(2); }));
  // The kernel's IN_IGNORED after the removal is not asked for and must not be delivered.
  monitor.stop();

  const auto events = recorder.events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(text_of(events[0].mask, watch_mask), "File was modified.");
  EXPECT_EQ(text_of(events[1].mask, watch_mask), "Self was deleted.");
  for (const auto& event : events) {
    EXPECT_FALSE(event.name.has_value());
  }
}

TEST(FileMonitorTest, MovesIntoTheDirectoryInOrderWithLongestName) {
  kx::testsupport::TempDir dir;
  const std::string watched = dir.file("w");
  fs::create_directory(watched);
  Recorder recorder;
  FileMonitor monitor(watched, IN_MOVED_TO, recorder.callback());

  // 255 characters is the longest file name Linux allows, so the monitor must read events whose
  // name field is that long.
  const std::string longest(255, 'n');
  write_file(dir.file("x"), "");
  write_file(dir.file(longest), "");
  fs::rename(dir.file("x"), watched + "/x");
  write_file(watched + "/y", "");  // created and moved out under another name: no IN_MOVED_TO
  fs::rename(watched + "/y", watched + "/z");
  fs::rename(dir.file(longest), watched + "/" + longest);
  ASSERT_TRUE(wait_for([&] { return recorder.has(3); }));
  monitor.stop();

  const auto events = recorder.events();
  // The rename inside the directory yields IN_MOVED_TO under the new name z, between the two moves
  // in from outside.
  const std::vector<std::string> expected = {"x", "z", longest};
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].mask, static_cast<std::uint32_t>(IN_MOVED_TO));
    EXPECT_EQ(events[i].name, expected[i]);
  }
}

TEST(FileMonitorTest, PathThatCannotBeWatchedThrows) {
  kx::testsupport::TempDir dir;
  const std::string missing = dir.file("missing");
  try {
    // Construction fails at once for a missing path; the message joins the path and the system's
    // error text.
    FileMonitor monitor(missing, IN_CREATE, [](const FileEvent&, const auto&) {});
    FAIL() << "no exception";
  } catch (const kx::gateway::FileMonitorException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error monitoring file " + missing + ": No such file or directory");
  }
}

TEST(FileMonitorTest, FailingCallbackDoesNotStopTheMonitor) {
  kx::testsupport::MosquittoBroker broker;
  broker.use_as_root();  // failures are logged through the process logger
  kx::testsupport::MqttProbe listener(broker, {"com/korvalune/gateway/log/live/error/#"});
  // The process logger, whose connection is made here rather than on the first failure.
  kx::testsupport::connect_beside(listener, [] { return kx::gateway::MqttLogger::get(); });
  const struct {
    const char* name;
    std::function<void()> fail;
    std::string logged;
  } cases[] = {
      {"standard exception", [] { throw std::runtime_error("callback failed"); },
       "callback failed"},
      {"other exception", [] { throw 42; }, "unknown exception"},
      {"empty callable", [] { std::function<void()>()(); }, "bad_function_call"},
  };
  std::size_t records = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kx::testsupport::TempDir dir;
    Recorder recorder;
    auto record = recorder.callback();
    int calls = 0;
    FileMonitor monitor(dir.path(), IN_CREATE, [&](const FileEvent& event, const auto& name) {
      // Only the first call fails, so the event for second must still reach the recorder through
      // the same monitor thread.
      if (++calls == 1) {
        c.fail();
      }
      record(event, name);
    });

    write_file(dir.file("first"), "");
    write_file(dir.file("second"), "");
    ASSERT_TRUE(wait_for([&] { return recorder.has(1); }));
    monitor.stop();
    // The first event's call threw before recording, so the first recorded name is second.
    EXPECT_EQ(recorder.events().at(0).name, std::optional<std::string>("second"));
    ASSERT_TRUE(listener.wait_for_count(++records));
    // The logged text names the watched path and the failure: the what() text, "unknown exception"
    // for a non-standard throw, or text containing bad_function_call.
    EXPECT_NE(listener.messages().back().payload.find("file monitor on " + dir.path() +
                                                      " failed: " + c.logged),
              std::string::npos)
        << listener.messages().back().payload;
  }
}

TEST(FileMonitorTest, StopEndsTheMonitorAndIsRepeatable) {
  kx::testsupport::TempDir dir;
  Recorder recorder;
  {
    FileMonitor monitor(dir.path(), IN_CREATE, recorder.callback());
    // A second stop() must do nothing, and the file written after stopping must not reach the
    // callback, even though the destructor runs next.
    monitor.stop();
    monitor.stop();
    write_file(dir.file("after-stop"), "");
  }  // destroyed after stop()
  EXPECT_TRUE(recorder.events().empty());
}

TEST(FileMonitorTest, EndsWhenTheProgramEnds) {
  kx::testsupport::TempDir dir;
  Recorder recorder;
  FileMonitor monitor(dir.path(), IN_CREATE, recorder.callback());
  write_file(dir.file("a"), "");
  ASSERT_TRUE(wait_for([&] { return recorder.has(1); }));
  // Ending the program status lets the monitor loop leave by itself; the later stop() must still
  // return, and only the one event is recorded.
  kx::gateway::ProgramStatus::get_instance().end();
  monitor.stop();  // joins a thread that has left its loop by itself
  EXPECT_EQ(recorder.events().size(), 1U);
}

}  // namespace
