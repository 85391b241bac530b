// The page's certificate and key, read and checked at start: what is accepted, and each way a
// pair is refused, named by its file and never showing the key.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <string>

#include "server/Tls.h"
#include "support/Certificates.h"

namespace velmira {
namespace {

class TlsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(directory.isValid());
    std::string why;
    own = support::MakeCertificate(Path(), "own", why);
    other = support::MakeCertificate(Path(), "other", why);
    if (own.certificate.empty() || other.certificate.empty()) GTEST_SKIP() << why;
  }
  std::string Path() const { return directory.path().toStdString(); }
  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string path = Path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The reason a pair is refused for, or "" when it is taken.
  static std::string RefusalOf(const std::string& certificate, const std::string& key) {
    try {
      LoadTlsFiles(certificate, key);
      return "";
    } catch (const SettingError& error) {
      return error.what();
    }
  }

  QTemporaryDir directory;
  support::CertificateFiles own, other;
};

TEST_F(TlsFilesTest, PairThatBelongsTogetherIsTaken) {
  const TlsFiles files = LoadTlsFiles(own.certificate, own.privateKey);
  EXPECT_EQ(files.certificatePem, support::FileBytes(own.certificate));
  EXPECT_EQ(files.privateKeyPem, support::FileBytes(own.privateKey));
}

TEST_F(TlsFilesTest, EachFaultIsNamedWithItsFileAndNoKeyIsShown) {
  const std::string key = support::FileBytes(own.privateKey);
  const std::string keyLine = key.substr(key.find('\n') + 1, 40);
  const std::string missing = Path() + "/missing.pem";
  const std::string notPem = Write("not.pem", "a certificate? no\n");
  const struct {
    std::string certificate, key, reason;
  } rows[] = {
      {missing, own.privateKey, "the certificate file " + missing + " does not exist"},
      {own.certificate, missing, "the private key file " + missing + " does not exist"},
      {notPem, own.privateKey, "the certificate file " + notPem + " holds no certificate"},
      {own.certificate, notPem, "the private key file " + notPem + " holds no unencrypted"},
      // A key given as the certificate, and the other way round.
      {own.privateKey, own.certificate, "holds no certificate"},
      {own.certificate, other.privateKey,
       "the private key in " + other.privateKey + " does not belong to the certificate in " +
           own.certificate},
      {Path(), own.privateKey, "cannot read the certificate file " + Path()},
  };
  for (const auto& row : rows) {
    const std::string refusal = RefusalOf(row.certificate, row.key);
    EXPECT_NE(refusal.find(row.reason), std::string::npos)
        << "refused for: " << refusal << "\nexpected: " << row.reason;
    EXPECT_EQ(refusal.find(keyLine), std::string::npos) << "the key shown: " << refusal;
  }
}

}  // namespace
}  // namespace velmira
