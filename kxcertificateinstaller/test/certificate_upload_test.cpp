/*
 * Unit tests for the upload helpers. They cover multipart parsing with duplicate and malformed
 * parts, and password and prefix rules using temporary settings files. They also cover chain
 * checking against a certificate made by the openssl command, and run_program's stdin, captured
 * output, exit status and umask.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "kx/kxcertificateinstaller/certificate_upload.hpp"
#include "kx/gateway/utils/process.hpp"
#include "kx/testsupport/temp_dir.hpp"

namespace {

using kx::gateway::read_multipart;

// Builds one part delimited by the boundary XyZ: boundary line, headers, a blank line, the
// content, then CRLF.
std::string part(const std::string& headers, const std::string& content) {
  return "--XyZ\r\n" + headers + "\r\n\r\n" + content + "\r\n";
}
const std::string END = "--XyZ--\r\n";

// "key" appears twice. The first content, "A\r\nB", is kept and the later "second" is dropped,
// giving two entries. The chain part has an unquoted name and empty content.
TEST(MultipartTest, PartsByNameFirstOneKept) {
  const auto parts = read_multipart(part(R"(Content-Disposition: form-data; name="key"; filename="c.pem")", "A\r\nB") +
                                    part("Content-Disposition: form-data; name=chain", "") +
                                    part(R"(Content-Disposition: form-data; name="key")", "second") + END);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->size(), 2u);
  EXPECT_EQ(parts->at("key"), "A\r\nB");
  EXPECT_EQ(parts->at("chain"), "");
}

TEST(MultipartTest, MalformedBodiesAreRefused) {
  // Index 4 is a well-formed control body. The others are: empty, preamble-led, without
  // Content-Disposition, without a name, a header lacking a colon, a bare "--" line with no part,
  // and 100000 dashes.
  const std::string cases[] = {
      "",
      "preamble\r\n" + part(R"(Content-Disposition: form-data; name="key")", "x") + END,
      part("Content-Type: text/plain", "x") + END,
      part("Content-Disposition: form-data; filename=\"a\"", "x") + END,
      part(R"(Content-Disposition: form-data; name="key")", "x") + END + "",
      "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n" + END,
      "--\r\n\r\n",
      std::string(100000, '-'),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The control case is skipped in the loop and asserted as accepted afterwards.
    if (i == 4) {
      continue;  // the valid control case below
    }
    EXPECT_FALSE(read_multipart(cases[i])) << i;
  }
  EXPECT_TRUE(read_multipart(cases[4]));
}

TEST(PasswordRulesTest, PasswordsAndPrefixes) {
  // Blanks, quotes and shell characters are allowed; only the length and CR, LF and NUL matter.
  EXPECT_TRUE(kx::gateway::is_acceptable_password("a b;\"'$(x)"));
  EXPECT_TRUE(kx::gateway::is_acceptable_password(std::string(1024, 'a')));
  EXPECT_FALSE(kx::gateway::is_acceptable_password(std::string(1025, 'a')));
  EXPECT_FALSE(kx::gateway::is_acceptable_password("a\nb"));
  EXPECT_FALSE(kx::gateway::is_acceptable_password("a\rb"));
  EXPECT_FALSE(kx::gateway::is_acceptable_password(std::string("a\0b", 3)));

  kx::testsupport::TempDir dir;
  // Each text overwrites the same p.conf in turn. Only the first has both string fields with
  // exactly 6 and 9 characters and no forbidden character.
  const std::pair<std::string, bool> cases[] = {
      {R"({"develop_password_prefix":"abcdef","service_password_prefix":"123456789"})", true},
      {R"({"develop_password_prefix":"abcde","service_password_prefix":"123456789"})", false},
      {R"({"develop_password_prefix":"abcdef","service_password_prefix":"1234567890"})", false},
      {R"({"develop_password_prefix":"abcdef"})", false},
      {R"({"develop_password_prefix":"abcd\nf","service_password_prefix":"123456789"})", false},
      {R"({"develop_password_prefix":123456,"service_password_prefix":"123456789"})", false},
      {"not json", false},
  };
  for (const auto& [text, valid] : cases) {
    const auto prefixes = kx::gateway::read_password_prefixes(dir.write("p.conf", text));
    EXPECT_EQ(prefixes.has_value(), valid) << text;
  }
  // Rewrites the valid settings to confirm that the service prefix is the pair's second element.
  dir.write("p.conf", cases[0].first);
  EXPECT_EQ(kx::gateway::read_password_prefixes(dir.file("p.conf"))->second, "123456789");
  EXPECT_FALSE(kx::gateway::read_password_prefixes(dir.file("missing.conf")));
}

TEST(ChainTest, OnlyCertificatesAreAChain) {
  kx::testsupport::TempDir dir;
  // A one-day self-signed EC certificate. Its key file supplies a PEM block that is not a
  // certificate.
  const auto made = kx::utils::get_process_output(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
       "/CN=ca", "-days", "1", "-keyout", dir.file("ca.key"), "-out", dir.file("ca.pem")});
  ASSERT_EQ(made.first, 0);
  const std::string certificate = kx::testsupport::read_file(dir.file("ca.pem"));
  const std::string key = kx::testsupport::read_file(dir.file("ca.key"));
  EXPECT_TRUE(kx::gateway::is_pem_certificate_chain(certificate));
  // Two certificates back to back, surrounded by newlines, still form a chain.
  EXPECT_TRUE(kx::gateway::is_pem_certificate_chain("\n" + certificate + certificate + "\n"));
  EXPECT_FALSE(kx::gateway::is_pem_certificate_chain(""));
  EXPECT_FALSE(kx::gateway::is_pem_certificate_chain("junk\n" + certificate));
  // The key block after the certificate is neither a certificate nor whitespace.
  EXPECT_FALSE(kx::gateway::is_pem_certificate_chain(certificate + key));
  std::string broken = certificate;
  // Inserts "!!" into the base64 body on the second line. The markers stay, but OpenSSL can no
  // longer parse the block.
  broken.insert(certificate.find('\n') + 5, "!!");
  EXPECT_FALSE(kx::gateway::is_pem_certificate_chain(broken));
}

TEST(RunProgramTest, InputOutputAndStatus) {
  // 200000 bytes sent through cat check that the whole input arrives and the whole output is
  // captured.
  const auto echo = kx::gateway::run_program({"cat"}, std::string(200000, 'x'), true);
  EXPECT_TRUE(echo.started);
  EXPECT_EQ(echo.exit_status, 0);
  EXPECT_EQ(echo.output.size(), 200000u);
  // A child that reads nothing and ends does not take this process down with SIGPIPE.
  const auto early = kx::gateway::run_program({"true"}, std::string(1 << 20, 'x'), false);
  EXPECT_EQ(early.exit_status, 0);
  // A non-zero exit code is passed through unchanged.
  EXPECT_EQ(kx::gateway::run_program({"sh", "-c", "exit 3"}, "", false).exit_status, 3);
  // A path that cannot be executed is reported as status 127.
  EXPECT_EQ(kx::gateway::run_program({"/nonexistent/tool"}, "", false).exit_status, 127);
  // The umask 077 reaches the child, whose shell prints it as "0077".
  EXPECT_EQ(kx::gateway::run_program({"sh", "-c", "umask"}, "", true, 077).output, "0077\n");
}

}  // namespace
