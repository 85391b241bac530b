#include "server/Tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace velmira {
namespace {

// The most a PEM file of ours may hold: a certificate chain is a few KiB.
constexpr std::streamsize MostPemBytes = 1 << 20;

std::string ReadPemFile(const std::string& what, const std::string& path) {
  if (path.empty()) throw SettingError("the " + what + " file name is empty");
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    const int error = errno;
    if (error == ENOENT) throw SettingError("the " + what + " file " + path + " does not exist");
    throw SettingError("cannot read the " + what + " file " + path + ": " + std::strerror(error));
  }
  std::string bytes(static_cast<std::size_t>(MostPemBytes) + 1, '\0');
  file.read(bytes.data(), MostPemBytes + 1);
  if (file.bad()) throw SettingError("cannot read the " + what + " file " + path);
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (bytes.size() > static_cast<std::size_t>(MostPemBytes)) {
    throw SettingError("cannot read the " + what + " file " + path + ": larger than 1 MiB");
  }
  return bytes;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<BIO, BioFree> MemoryOf(const std::string& bytes) {
  return std::unique_ptr<BIO, BioFree>(
      BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// A passphrase is never asked for: a key that needs one cannot be served unattended.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

TlsFiles LoadTlsFiles(const std::string& certificatePath, const std::string& privateKeyPath) {
  TlsFiles files{ReadPemFile("certificate", certificatePath),
                 ReadPemFile("private key", privateKeyPath)};
  auto certificateBio = MemoryOf(files.certificatePem);
  std::unique_ptr<X509, X509Free> certificate(
      PEM_read_bio_X509(certificateBio.get(), nullptr, NoPassphrase, nullptr));
  if (!certificate) {
    ERR_clear_error();
    throw SettingError("the certificate file " + certificatePath +
                       " holds no certificate in PEM form (-----BEGIN CERTIFICATE-----)");
  }
  auto keyBio = MemoryOf(files.privateKeyPem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) {
    ERR_clear_error();
    throw SettingError(
        "the private key file " + privateKeyPath +
        " holds no unencrypted private key in PEM form (-----BEGIN PRIVATE KEY-----)");
  }
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    ERR_clear_error();
    throw SettingError("the private key in " + privateKeyPath +
                       " does not belong to the certificate in " + certificatePath);
  }
  return files;
}

}  // namespace velmira
