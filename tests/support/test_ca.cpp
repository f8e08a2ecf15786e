/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files. The
 * constructor of TestCA builds a self-signed CA; issue then makes a new key and a certificate
 * signed with the CA's key, which stays in memory while the CA's certificate goes to disk. Both
 * use newCert for the common fields and addExtension for the rest, and both sign last, because the
 * signature covers the fields set before it. processTestCA keeps one such CA for the whole
 * process.
 */
#include "tests/support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdlib.h>

#include <stdexcept>

#include "tests/support/temp_dir.h"

namespace halvestra::testing {

namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("cannot make a test key");
  return key;
}

// Writes the key, unencrypted, when one is given, and the certificate otherwise; a caller passes
// null for the other.
void writePem(const std::string& path, EVP_PKEY* key, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  bool ok = key != nullptr ? PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1
                           : PEM_write_X509(f, cert) == 1;
  std::fclose(f);
  if (!ok) throw std::runtime_error("cannot write " + path);
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
  // -1 appends. The certificate takes a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* subjectKey, const std::string& commonName) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the DER integer needs no leading zero byte: a first byte of 0xe1
  // becomes 0x61.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, subjectKey);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  return cert;
}

}  // namespace

TestCA::TestCA(const std::string& dir, const std::string& label) : dir_(dir) {
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, label + " throwaway CA");
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The authority key identifier that issue adds is taken from this one, so the CA must carry it.
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign the test CA");
  key_ = key;
  cert_ = cert;
  caFile_ = dir_ + "/" + label + "-ca.pem";
  writePem(caFile_, nullptr, cert);
}

TestCA::~TestCA() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

TlsFiles TestCA::issue(const std::string& name, const std::vector<std::string>& dnsNames,
                       const std::vector<std::string>& ipAddresses) const {
  auto* caCert = static_cast<X509*>(cert_);
  EVP_PKEY* key = newKey();
  X509* cert = newCert(key, dnsNames.empty() ? name : dnsNames.front());
  X509_set_issuer_name(cert, X509_get_subject_name(caCert));
  std::string san;
  for (const auto& d : dnsNames) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) addExtension(cert, caCert, NID_subject_alt_name, san);
  addExtension(cert, caCert, NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert, caCert, NID_ext_key_usage, "serverAuth");
  addExtension(cert, caCert, NID_authority_key_identifier, "keyid");
  if (X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a test certificate");
  }
  TlsFiles files{dir_ + "/" + name + ".pem", dir_ + "/" + name + "-key.pem"};
  writePem(files.certFile, nullptr, cert);
  writePem(files.keyFile, key, nullptr);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

const TestCA& processTestCA() {
  // Declared before ca, so the folder exists when the CA is written and is removed only after ca
  // is destroyed.
  static TempDir dir;
  static const TestCA ca(dir.path(), "process");
  static const bool trusted = [] {
    ::setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
    return true;
  }();
  (void)trusted;
  return ca;
}

}  // namespace halvestra::testing
