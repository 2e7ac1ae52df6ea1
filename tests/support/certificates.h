#pragma once

#include <memory>
#include <string>

// OpenSSL's X509 and EVP_PKEY, declared here so this header pulls in no <openssl/*.h>.
struct x509_st;
struct evp_pkey_st;

namespace vesk::test {

struct openssl_free {
  void operator()(x509_st* cert) const noexcept;
  void operator()(evp_pkey_st* key) const noexcept;
};

using x509_ptr = std::unique_ptr<x509_st, openssl_free>;
using key_ptr = std::unique_ptr<evp_pkey_st, openssl_free>;

// A certificate and the private key of its subject, both EC P-256.
struct key_pair {
  x509_ptr cert;
  key_ptr key;
};

// A self-signed CA (CA:TRUE, keyCertSign), valid from an hour ago for a day.
key_pair make_ca(const std::string& common_name);

// A TLS server certificate signed by issuer. alt_names is in OpenSSL's
// configuration form, such as "IP:127.0.0.1,DNS:localhost".
key_pair make_server_certificate(const key_pair& issuer, const std::string& common_name,
                                 const std::string& alt_names);

std::string to_pem(const x509_st* cert);

}  // namespace vesk::test
