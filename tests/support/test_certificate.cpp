/*
 * Builds a self-signed server certificate in memory with OpenSSL and hands it back with its key as
 * PEM text. The fields and extensions are set first, the signature over them comes last, and both
 * objects are then printed into memory BIOs. Unique pointers free each OpenSSL object, also when
 * check throws midway.
 */
#include "tests/support/test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <utility>

#include <fmt/core.h>

namespace glimmerbox_test {

namespace {

// The free function is part of the type, so the pointers below need no deleter passed when built,
// and a null one is never freed.
template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;

std::string bio_text(BIO* bio) {
  // data points into the BIO's own memory, so the text is copied before the BIO is freed.
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void check(bool ok, const char* what) {
  if (!ok) {
    throw std::runtime_error(fmt::format("test certificate: {} failed", what));
  }
}

// A self-signed P-256 certificate, good from an hour ago for a day.
}  // namespace

TestCertificate make_test_certificate(std::string_view common_name, bool ip,
                                      const std::vector<std::string>& dns_names) {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "making a key");
  CertPtr cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(cert.get(), 2);
  // A random serial tells apart certificates that share the same issuer name.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device()()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(std::string(common_name).c_str()), -1, -1, 0);
  // Issuer equals subject, as the certificate signs itself.
  X509_set_issuer_name(cert.get(), name);
  std::string names;
  if (ip) {
    names = "IP:127.0.0.1";
  }
  for (const std::string& dns : dns_names) {
    names += fmt::format("{}DNS:{}", names.empty() ? "" : ",", dns);
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, std::string> extensions[] = {
      {NID_subject_alt_name, names},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_ext_key_usage, "serverAuth"},
  };
  for (const auto& [nid, value] : extensions) {
    ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    check(extension != nullptr, "making an extension");
    // The certificate takes a copy, so extension still frees its own.
    X509_add_ext(cert.get(), extension.get(), -1);
  }
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing the certificate");
  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "writing the certificate");
  check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
            1,
        "writing the key");
  return TestCertificate{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

}  // namespace glimmerbox_test
