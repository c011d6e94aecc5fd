/*
 * Carries out the update steps shared by the update sources. run_update cleans the staging
 * directory, lets the subclass fetch the package, then verifies, installs and asks for a reboot,
 * stopping at the first false step and cleaning again. Verification runs in three stages: the
 * manifest against the staged files, its signature against the package certificate's key, and that
 * certificate against the CA file. clean_staging records the hidden entries it kept, and
 * integrity_ok hands them to the tree check. Progress goes retained to the update status topic.
 */
#include "kx/kxupdater/a_updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kx/gateway/connection.hpp"
#include "kx/gateway/hardware.hpp"
#include "kx/gateway/mqtt_logger.hpp"
#include "kx/gateway/system_path.hpp"
#include "kx/gateway/topics.hpp"
#include "kx/gateway/utils/file.hpp"
#include "update_tools.hpp"

namespace kx::gateway {

namespace fs = std::filesystem;

namespace {

Connection& connection() { return Connection::get_instance("", system_path(MQTT_CONFIG_PATH)); }

const char* const MANIFEST = "update.manifest";
const char* const SIGNATURE = "update.manifest.sig";
const char* const CERTIFICATE = "update.cert.pem";
// install_package creates the links in this order, and the "boot" directory link must come last.
const char* const LINKS[] = {"version", "boot.scr", "boot"};

// The file's text; empty when it cannot be read or is larger than max_bytes.
std::string read_text(const fs::path& file, std::size_t max_bytes) {
  // Any read error, including a file larger than max_bytes, becomes empty text, which
  // parse_manifest has to refuse.
  try {
    return utils::read_file(file.string(), max_bytes);
  } catch (const std::exception&) {
    return "";
  }
}

// A 0600 file outside the staging directory holding the text, removed with the object.
class TemporaryFile {
 public:
  // Uses TMPDIR when set and non-empty, otherwise /tmp. If mkstemp fails, path stays empty and ok
  // false, so the destructor removes nothing.
  explicit TemporaryFile(const std::string& text) {
    const char* directory = std::getenv("TMPDIR");
    std::string pattern = std::string(directory != nullptr && *directory != '\0' ? directory : "/tmp") +
                          "/kxupdater-key-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
      return;
    }
    path = pattern;
    ::fchmod(fd, 0600);
    std::size_t written = 0;
    // write may write less than asked, so the loop continues from the written offset; an error or
    // zero-length write leaves ok false.
    while (written < text.size()) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n <= 0) {
        break;
      }
      written += static_cast<std::size_t>(n);
    }
    ok = written == text.size();
    ::close(fd);
  }
  ~TemporaryFile() {
    if (!path.empty()) {
      ::unlink(path.c_str());
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  bool ok = false;
  std::string path;
};

// Output is captured and discarded; only the exit status counts.
int run_quietly(const std::vector<std::string>& argv, const std::string& cwd = "") {
  std::string ignored;
  return update_tools::run_tool(argv, cwd, -1, &ignored);
}

}  // namespace

// For a device type id X the package lies at Korvalune/X/X-update-v2.
AUpdater::AUpdater(const std::shared_ptr<IUpdateController>& controller)
    : update_controller(controller),
      package_path(fs::path("Korvalune") / get_device_type_id() / (get_device_type_id() + "-update-v2")) {}

fs::path AUpdater::staging_directory() { return system_path(UPDATE_STAGING_PATH); }

std::string AUpdater::update_file_name() { return get_device_type_id() + "-update.000"; }

Version AUpdater::get_update_version() {
  std::lock_guard<std::mutex> lock(version_mutex);
  return update_version;
}

void AUpdater::set_update_version(const Version& version) {
  std::lock_guard<std::mutex> lock(version_mutex);
  update_version = version;
}

bool AUpdater::publish_progress(const std::string& message, double progress) {
  return connection().publish_retained(std::string(TOPIC_UPDATE_STATUS),
                                       nlohmann::json{{"message", message}, {"progress", progress}});
}

bool AUpdater::clear_progress() {
  return connection().publish_retained(std::string(TOPIC_UPDATE_STATUS), nlohmann::json());
}

// Refreshes kept_entries, which integrity_ok relies on, so a clean-up must come before
// verification, as run_update does.
bool AUpdater::clean_staging() { return update_tools::clean_directory(staging_directory(), &kept_entries); }

// The manifest is read up to 1 MiB and must list this device's update file. The staged tree must
// pass check_staged_tree, ignoring entries the clean-up kept. sha256sum then runs in the staging
// directory so the manifest's relative names resolve.
bool AUpdater::integrity_ok() {
  const fs::path staging = staging_directory();
  const std::string text = read_text(staging / MANIFEST, 1024 * 1024);
  const auto manifest = update_tools::parse_manifest(text);
  if (!manifest) {
    MqttLogger::get()->debug("update manifest missing or malformed");
    return false;
  }
  const std::string required = update_file_name();
  bool listed = false;
  for (const auto& entry : *manifest) {
    listed = listed || entry.name == required;
  }
  if (!listed) {
    MqttLogger::get()->debug("update manifest does not list {}", required);
    return false;
  }
  const std::string refused = update_tools::check_staged_tree(staging, *manifest, kept_entries);
  if (!refused.empty()) {
    MqttLogger::get()->debug("update package refused: {}", refused);
    return false;
  }
  return run_quietly({"sha256sum", "--strict", "-c", MANIFEST}, staging.string()) == 0;
}

bool AUpdater::authenticity_ok() {
  const fs::path staging = staging_directory();
  std::string key;
  // Extracts the certificate's public key as PEM text into key.
  if (update_tools::run_tool({"openssl", "x509", "-in", (staging / CERTIFICATE).string(), "-pubkey", "-noout"}, "",
                             -1, &key) != 0) {
    return false;
  }
  // openssl needs the key as a file; it is written outside the staging directory and removed when
  // this function returns.
  TemporaryFile key_file(key);
  if (!key_file.ok) {
    return false;
  }
  return run_quietly({"openssl", "dgst", "-sha256", "-verify", key_file.path, "-signature",
                      (staging / SIGNATURE).string(), (staging / MANIFEST).string()}) == 0;
}

bool AUpdater::certificate_ok() {
  return run_quietly({"openssl", "verify", "-CAfile", system_path(UPDATE_CA_PATH),
                      (staging_directory() / CERTIFICATE).string()}) == 0;
}

bool AUpdater::verify_package() {
  const auto logger = MqttLogger::get();
  // sync flushes the fetched files to disk before they are read and checked.
  publish_progress("settings.update.status.verifying", 50);
  ::sync();
  // Each failing stage logs its own error and clears the progress, so no stale "verifying" status
  // stays retained.
  if (!integrity_ok()) {
    logger->error("Software update integrity check failed.");
    clear_progress();
    return false;
  }
  logger->trace("Software update integrity successfully validated.");
  if (!authenticity_ok()) {
    logger->error("Software update authenticity check failed.");
    clear_progress();
    return false;
  }
  logger->trace("Software update authenticity successfully validated.");
  if (!certificate_ok()) {
    logger->error("Update certificate check failed.");
    clear_progress();
    return false;
  }
  logger->trace("Software update certificate successfully validated.");
  return true;
}

// "version" and "boot.scr" are relative links to the update file; "boot" is a directory link to
// the staging directory itself. If any link fails, the ones already made are removed, so no
// partial set is left.
bool AUpdater::install_package() {
  const fs::path staging = staging_directory();
  const std::string target = update_file_name();
  std::vector<fs::path> made;
  std::error_code error;
  ::sync();
  for (const char* name : {LINKS[0], LINKS[1], LINKS[2]}) {
    const fs::path link = staging / name;
    if (std::string(name) == "boot") {
      // The directory link comes last and only after the other two are on disk.
      ::sync();
      fs::create_directory_symlink(".", link, error);
    } else {
      fs::create_symlink(target, link, error);
    }
    if (error) {
      MqttLogger::get()->error("could not install software update: {}", error.message());
      for (const auto& path : made) {
        std::error_code ignored;
        fs::remove(path, ignored);
      }
      return false;
    }
    made.push_back(link);
  }
  ::sync();
  return true;
}

// Publishes "installing" at 62 before the command; the result reflects only the command's
// publication.
bool AUpdater::request_reboot() {
  publish_progress("settings.update.status.installing", 62);
  return connection().publish(std::string(TOPIC_SYSTEM_CMD), nlohmann::json{{"command", "reboot"}});
}

// If the first clean-up fails, nothing is fetched. The && chain runs each step only after the
// previous one succeeded.
bool AUpdater::run_update() {
  if (!clean_staging()) {
    return false;
  }
  const bool done = fetch_package() && verify_package() && install_package() && request_reboot();
  if (!done) {
    // Nothing unverified and no partial link set stays behind.
    clean_staging();
  }
  return done;
}

// Counts which of the three link names exist as symbolic links; a missing name counts as none.
// Zero links means no installation, and three means a complete one waiting for reboot. Only one or
// two lead to clearing the whole staging directory.
void AUpdater::remove_incomplete_installation() {
  const fs::path staging = staging_directory();
  int present = 0;
  for (const char* name : LINKS) {
    std::error_code error;
    present += fs::is_symlink(fs::symlink_status(staging / name, error)) ? 1 : 0;
  }
  if (present > 0 && present < 3) {
    MqttLogger::get()->warn("removed an incomplete software update installation");
    update_tools::clean_directory(staging, nullptr);
  }
}

}  // namespace kx::gateway
