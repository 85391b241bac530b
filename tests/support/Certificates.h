// Certificates made at test time with Debian's openssl command, in a directory of the test's own:
// a self-signed one for 127.0.0.1 and its key, and a second pair to mismatch them with.
#pragma once

#include <string>

namespace velmira::support {

struct CertificateFiles {
  std::string certificate;  // PEM
  std::string privateKey;   // PEM, unencrypted
};

// Makes a pair named `name` in `directory`; empty paths when openssl is missing or fails, with
// `why` saying so.
CertificateFiles MakeCertificate(const std::string& directory, const std::string& name,
                                 std::string& why);

// The whole of a file, or empty.
std::string FileBytes(const std::string& path);

}  // namespace velmira::support
