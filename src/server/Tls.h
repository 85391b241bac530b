// The chat page's certificate and private key, read and checked once at start: PEM files, the
// key the one that belongs to the certificate. Any doubt stops the start with a message naming
// the file and what is wrong, as the setting file's errors do; no message ever shows the key.
#pragma once

#include <string>

#include "server/Setting.h"

namespace velmira {

struct TlsFiles {
  std::string certificatePem;  // the certificate, then any chain that follows it in the file
  std::string privateKeyPem;
};

// Reads both files and checks them. Throws SettingError.
TlsFiles LoadTlsFiles(const std::string& certificatePath, const std::string& privateKeyPath);

}  // namespace velmira
