// A throwaway certificate authority for TLS tests: a fresh key and CA certificate in a folder,
// and server certificates it issues for given names and addresses. Point the agent's
// SSL_CERT_FILE at caFile() to make it trust the CA. Failures throw std::runtime_error.
#pragma once

#include <string>
#include <vector>

namespace halvestra::testing {

struct TlsFiles {
  std::string certFile;  // PEM certificate (the leaf only)
  std::string keyFile;   // PEM private key
};

class TestCA {
 public:
  // Writes <dir>/<label>-ca.pem and its key.
  explicit TestCA(const std::string& dir, const std::string& label = "test");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& caFile() const { return caFile_; }
  // A server certificate for the DNS names and IP literals given, valid from an hour ago for a
  // day, written as <dir>/<name>.pem and <dir>/<name>-key.pem.
  TlsFiles issue(const std::string& name, const std::vector<std::string>& dnsNames,
                 const std::vector<std::string>& ipAddresses) const;

 private:
  std::string dir_;
  std::string caFile_;
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
};

// One CA for the whole test process, made on first use, with SSL_CERT_FILE pointing at it so that
// the code under test (which loads the default trust once per process) trusts it. Call it before
// anything opens a TLS connection.
const TestCA& processTestCA();

}  // namespace halvestra::testing
