/*
 * Builds signed update packages for the updater tests by running openssl, sha256sum, tar and
 * python3 through run, which fails the current test on any nonzero exit. Pki makes all of its keys
 * and certificates once, in its own temporary directory. make_package writes a payload and a
 * manifest into a fresh work directory and signs the manifest with a key chosen by the fault. It
 * then spoils the tree for the content faults and packs it. write_stick puts the resulting bytes
 * where a stick holds its package.
 */
#pragma once

// Update packages made by the tests: a test PKI from the openssl tool and packages of a header line
// and a bzip2 tar archive, correct or with one fault.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kx/gateway/utils/process.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace kx::gateway::test {

namespace fs = std::filesystem;
using kx::testsupport::TempDir;

// A non-empty cwd is applied by prefixing "env -C cwd", so the tool runs in that directory.
// ASSERT_EQ in a void helper only returns from run, so callers carry on after a failure, but the
// test is marked failed and the command and its output are printed.
inline void run(const std::vector<std::string>& argv, const std::string& cwd = "") {
  std::vector<std::string> command = argv;
  if (!cwd.empty()) {
    command = {"env", "-C", cwd};
    command.insert(command.end(), argv.begin(), argv.end());
  }
  const auto [status, output] = utils::get_process_output(command);
  ASSERT_EQ(status, 0) << utils::join(argv, " ") << "\n" << output;
}

inline std::string read_all(const std::string& path) { return kx::testsupport::read_file(path); }

// The test PKI: a CA with a package certificate, a second CA with one, and a foreign key.
class Pki {
 public:
  // Each CA must exist before certificate signs with its key. "other" chains to ca2 rather than
  // ca, and foreign.key has no certificate at all.
  Pki() {
    authority("ca");
    authority("ca2");
    certificate("pkg", "ca");
    certificate("other", "ca2");
    run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out",
         dir.file("foreign.key")});
  }
  std::string file(const std::string& name) const { return dir.file(name); }

 private:
  void authority(const std::string& name) {
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir.file(name + ".key"), "-out", dir.file(name + ".pem"), "-subj", "/CN=" + name, "-days", "2"});
  }
  // Two steps: a key and a CSR, then the CA signs the CSR. -CAcreateserial writes the serial file
  // beside the CA in the same directory.
  void certificate(const std::string& name, const std::string& ca) {
    run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir.file(name + ".key"), "-out", dir.file(name + ".csr"), "-subj", "/CN=" + name});
    run({"openssl", "x509", "-req", "-in", dir.file(name + ".csr"), "-CA", dir.file(ca + ".pem"), "-CAkey",
         dir.file(ca + ".key"), "-CAcreateserial", "-out", dir.file(name + ".pem"), "-days", "2"});
  }
  TempDir dir;
};

// Each fault spoils one property of an otherwise correct package; make_package shows where each
// one is applied.
enum class Fault { none, changed_content, foreign_key, other_ca, unlisted_file, unlisted_update_file,
                   escaping_link, dot_dot_member };

// A package file: header line and bzip2 tar archive.
inline std::string make_package(const Pki& pki, const std::string& version, Fault fault = Fault::none) {
  // The manifest is hashed and signed before the content faults are applied, so changed_content
  // and unlisted_file carry a valid signature over a manifest that no longer matches the tree.
  TempDir work;
  const std::string pkg = work.file("pkg");
  fs::create_directories(pkg);
  work.write("pkg/4770-update.000", "payload of " + version + "\n");
  work.write("pkg/lib/extra.bin", "extra\n");
  // unlisted_update_file keeps 4770-update.000 in the archive but leaves it out of the manifest.
  if (fault == Fault::unlisted_update_file) {
    run({"sh", "-c", "sha256sum lib/extra.bin > update.manifest"}, pkg);
  } else {
    run({"sh", "-c", "sha256sum 4770-update.000 lib/extra.bin > update.manifest"}, pkg);
  }
  // foreign_key signs with a key that no certificate belongs to. other_ca signs with "other" and
  // ships its certificate, so the signature matches the certificate but the certificate does not
  // chain to ca.
  const std::string key = pki.file(fault == Fault::foreign_key ? "foreign.key"
                                   : fault == Fault::other_ca  ? "other.key"
                                                               : "pkg.key");
  run({"openssl", "dgst", "-sha256", "-sign", key, "-out", pkg + "/update.manifest.sig", pkg + "/update.manifest"});
  fs::copy_file(pki.file(fault == Fault::other_ca ? "other.pem" : "pkg.pem"), pkg + "/update.cert.pem");
  if (fault == Fault::changed_content) {
    work.write("pkg/4770-update.000", "changed\n");
  } else if (fault == Fault::unlisted_file) {
    work.write("pkg/bonus", "unlisted\n");
  } else if (fault == Fault::escaping_link) {
    // The relative target points two levels above lib/, outside the package tree.
    fs::create_symlink("../../outside", pkg + "/lib/escape");
  }
  const std::string archive = work.file("archive.tar.bz2");
  // Python's tarfile stores the tree as "." and appends a member literally named "../escaped" with
  // its own content.
  if (fault == Fault::dot_dot_member) {
    run({"python3", "-c",
         "import tarfile,sys,io\n"
         "t=tarfile.open(sys.argv[1],'w:bz2')\n"
         "t.add(sys.argv[2],arcname='.')\n"
         "d=b'escaped\\n'\ni=tarfile.TarInfo('../escaped')\ni.size=len(d)\nt.addfile(i,io.BytesIO(d))\nt.close()\n",
         archive, pkg});
  } else {
    run({"tar", "cjf", archive, "-C", pkg, "."});
  }
  return version + "\n" + read_all(archive);
}

// The package goes to a fixed relative path below stick, written in binary and truncating any
// earlier package, so one stick directory can be rewritten between cases.
inline void write_stick(const std::string& stick, const std::string& package) {
  fs::create_directories(stick + "/Korvalune/4770");
  std::ofstream(stick + "/Korvalune/4770/4770-update-v2", std::ios::binary | std::ios::trunc) << package;
}

}  // namespace kx::gateway::test
