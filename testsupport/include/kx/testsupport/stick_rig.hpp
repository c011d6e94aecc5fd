#pragma once

// Fixtures of the tests around USB sticks (the mounter's and the updater's): a udev testbed with
// USB sticks, loop devices holding ext2 stick images, and a private mount namespace.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <umockdev.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kx/testsupport/child_process.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace kx::gateway::test {

/// sysfs directory of a stick's SCSI device on the given USB port (bus 1).
inline std::string scsi_path(const std::string& port, const std::string& interface_port = "") {
  const std::string p = interface_port.empty() ? port : interface_port;
  std::string path = "/devices/platform/soc/xhci/usb1/1-1";
  if (port != "1-1") {
    path += "/" + port;
  }
  return path + "/" + p + ":1.0/host0/target0:0:0/0:0:0:0";
}

/// The udev testbed of this process (libumockdev). Needs the preload library (umockdev-wrapper).
/// Adding a device also sends its "add" uevent.
class Testbed {
 public:
  Testbed() : bed(umockdev_testbed_new()) {}
  ~Testbed() { g_object_unref(bed); }
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  static bool preloaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "umockdev-preload") != nullptr;
  }

  /// Adds the block device below the parent sysfs directory; returns its full sysfs path.
  std::string add_block(const std::string& parent, const std::string& name,
                        const std::string& type = "disk") {
    const std::string path = parent + "/block/" + name;
    add(path, name, type);
    return "/sys" + path;
  }
  /// Adds a partition below a whole disk added before (its full sysfs path).
  std::string add_partition(const std::string& disk, const std::string& name) {
    const std::string path = disk.substr(4) + "/" + name;
    add(path, name, "partition");
    return "/sys" + path;
  }
  void uevent(const std::string& sysfs_path, const std::string& action) {
    umockdev_testbed_uevent(bed, sysfs_path.c_str(), action.c_str());
  }

 private:
  void add(const std::string& path, const std::string& name, const std::string& type) {
    const std::string record = "P: " + path + "\nN: " + name + "\nE: SUBSYSTEM=block\nE: DEVTYPE=" +
                               type + "\nE: DEVNAME=/dev/" + name + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed, record.c_str(), &error)) {
      const std::string text = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("testbed: " + text);
    }
  }

  UMockdevTestbed* bed;
};

/// Once started, sends "change" uevents of one device of the testbed until it is destroyed. A USB
/// monitor ignores them, but each ends its thread's wait on the udev socket (up to 5 s a pass),
/// so that a monitor destroyed meanwhile stops at once instead of at the end of that wait.
/// Declare it before the monitor (or the mounter that owns one), so that it outlives it, and start
/// it once the test no longer uses the testbed (which is not for two threads at a time).
class ChangeEvents {
 public:
  ChangeEvents(Testbed& bed, std::string sysfs_path) : bed(bed), path(std::move(sysfs_path)) {}
  ~ChangeEvents() {
    done = true;
    if (sender.joinable()) {
      sender.join();
    }
  }
  ChangeEvents(const ChangeEvents&) = delete;
  ChangeEvents& operator=(const ChangeEvents&) = delete;

  void start() {
    sender = std::thread([this] {
      while (!done) {
        bed.uevent(path, "change");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }

 private:
  Testbed& bed;
  std::string path;
  std::atomic<bool> done{false};
  std::thread sender;
};

/// Runs the program to its end, outside the udev testbed; its exit code and output.
inline std::pair<int, std::string> run_tool(const std::vector<std::string>& argv) {
  kx::testsupport::ChildProcess tool(argv, {{"LD_PRELOAD", ""}, {"UMOCKDEV_DIR", ""}});
  const int code = tool.wait(std::chrono::seconds(30)).value_or(-1);
  return {code, tool.output()};
}

/// An ext2 image on a free loop device, detached again on destruction; the image holds the given
/// files (name, content) in its root directory.
class LoopStick {
 public:
  explicit LoopStick(const std::map<std::string, std::string>& files = {}) {
    const std::string image = dir.file("stick.img");
    { std::ofstream create(image); }
    std::filesystem::resize_file(image, 4 * 1024 * 1024);
    std::vector<std::string> mkfs{"mkfs.ext2", "-q", "-F"};
    if (!files.empty()) {
      for (const auto& [name, content] : files) {
        dir.write("content/" + name, content);
      }
      mkfs.insert(mkfs.end(), {"-d", dir.file("content")});
    }
    mkfs.push_back(image);
    const auto format = run_tool(mkfs);
    if (format.first != 0) {
      error = "mkfs.ext2 failed: " + format.second;
      return;
    }
    const auto attach = run_tool({"losetup", "-f", "--show", image});
    if (attach.first != 0) {
      error = "losetup failed: " + attach.second;
      return;
    }
    device = attach.second.substr(0, attach.second.find('\n'));
  }
  ~LoopStick() {
    if (!device.empty()) {
      run_tool({"losetup", "-d", device});
    }
  }
  LoopStick(const LoopStick&) = delete;
  LoopStick& operator=(const LoopStick&) = delete;

  kx::testsupport::TempDir dir;
  std::string device;
  std::string error;
};

struct Mount {
  std::string mount_point;
  std::set<std::string> options;
};

inline std::string unescape_mount_point(const std::string& field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      text.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      text.push_back(field[i]);
    }
  }
  return text;
}

/// The mounts of this thread's mount namespace whose mount point starts with the prefix.
inline std::vector<Mount> mounts_below(const std::string& prefix) {
  std::vector<Mount> found;
  std::ifstream in("/proc/thread-self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point, options;
    fields >> id >> parent >> numbers >> root >> point >> options;
    point = unescape_mount_point(point);
    if (point.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    Mount mount{point, {}};
    std::istringstream list(options);
    std::string option;
    while (std::getline(list, option, ',')) {
      mount.options.insert(option);
    }
    found.push_back(mount);
  }
  return found;
}

inline std::size_t mount_count(const std::string& mount_point) {
  std::size_t count = 0;
  for (const auto& m : mounts_below(mount_point)) {
    count += m.mount_point == mount_point ? 1 : 0;
  }
  return count;
}

/// Moves the calling thread (and every thread and child it starts later) into a private mount
/// namespace; its mounts vanish with the test process.
inline void enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw std::runtime_error(std::string("private mount namespace: ") + std::strerror(errno));
  }
}

/// Why real stick mounts cannot be tested here; empty when they can.
inline std::string mount_tests_unavailable() {
  if (::geteuid() != 0) {
    return "needs root for loop devices and mounts";
  }
  std::ifstream filesystems("/proc/filesystems");
  std::string all((std::istreambuf_iterator<char>(filesystems)), std::istreambuf_iterator<char>());
  if (all.find("\text2\n") == std::string::npos) {
    return "this kernel cannot mount ext2";
  }
  if (!Testbed::preloaded()) {
    return "not running under umockdev-wrapper";
  }
  return "";
}

}  // namespace kx::gateway::test
