/*
 * Runs the openssl command to write a short-lived self-signed certificate and its key, reporting
 * failure through empty paths and a reason, and reads files back as raw bytes.
 */
#include "support/Certificates.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "harness/ServerProcess.h"

namespace velmira::support {

CertificateFiles MakeCertificate(const std::string& directory, const std::string& name,
                                 std::string& why) {
  const char* openssl = ::access("/usr/bin/openssl", X_OK) == 0 ? "/usr/bin/openssl" : nullptr;
  if (openssl == nullptr) {
    why = "openssl is not installed";
    return {};
  }
  // Name "a" in "/tmp/t" gives /tmp/t/a-certificate.pem and /tmp/t/a-key.pem, so pairs sharing a
  // directory need different names.
  CertificateFiles files{directory + "/" + name + "-certificate.pem",
                         directory + "/" + name + "-key.pem"};
  const harness::RunResult made =
      harness::RunToEnd({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         files.privateKey, "-out", files.certificate, "-days", "2", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                        std::chrono::seconds(30));
  if (made.exitStatus != 0) {
    why = "openssl req failed: " + made.err;
    return {};
  }
  return files;
}

std::string FileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  // A file that is missing or empty inserts no characters, which only sets failbit on the string
  // stream, so the result is an empty string either way.
  bytes << file.rdbuf();
  return bytes.str();
}

}  // namespace velmira::support
