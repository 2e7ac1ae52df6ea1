/*
 * Builds a small throwaway TLS chain with OpenSSL for the tests: make_ca creates a P-256 key and a
 * self-signed CA certificate, make_server_certificate creates another key and a certificate for a
 * server, signed by a CA made earlier, and to_pem turns a certificate into PEM text. The CA must
 * exist first, since its certificate and key are the issuer's. Every OpenSSL call passes through
 * ensure, which turns a failure into std::runtime_error naming the step and OpenSSL's reason. Both
 * kinds of certificate are valid from an hour back for a day ahead.
 */
#include "certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace vesk::test {

// Deleters for the certificate and key handles, each calling the matching OpenSSL free.
void openssl_free::operator()(x509_st* cert) const noexcept { X509_free(cert); }
void openssl_free::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

namespace {

// ERR_get_error takes the oldest queued error; clearing the rest afterwards keeps a later failure
// from reporting a stale reason, and the 256-byte buffer truncates long reasons.
[[noreturn]] void fail(const char* step) {
  char reason[256] = "no reason given";
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error(std::string("cannot make a test certificate: ") + step + ": " + reason);
}

// OpenSSL reports success as a positive number and failure as zero or less.
void ensure(long result, const char* step) {
  if (result <= 0) fail(step);
}

// Pointer overload: a null result counts as failure, and the pointer is handed through for the
// caller to own.
template <typename T>
T* ensure(T* result, const char* step) {
  if (!result) fail(step);
  return result;
}

// The context is freed by its unique_ptr on every path, including when an ensure throws; ownership
// of the new key passes to key_ptr.
key_ptr make_key() {
  const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      ensure(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EVP_PKEY_CTX_new_from_name"), &EVP_PKEY_CTX_free);
  ensure(EVP_PKEY_keygen_init(ctx.get()), "EVP_PKEY_keygen_init");
  ensure(EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256"), "EVP_PKEY_CTX_set_group_name");
  EVP_PKEY* key = nullptr;
  ensure(EVP_PKEY_generate(ctx.get(), &key), "EVP_PKEY_generate");
  return key_ptr(key);
}

void add_name_entry(X509_NAME* name, const char* field, const std::string& value) {
  // A length of -1 makes OpenSSL measure the string itself, and loc -1 with set 0 appends a new
  // entry after any existing ones.
  ensure(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                                    -1, -1, 0),
         "X509_NAME_add_entry_by_txt");
}

// Everything but the extensions and the signature.
x509_ptr make_unsigned(const std::string& common_name, EVP_PKEY* subject_key) {
  // Owned by x509_ptr from the start, so a throwing step further on frees it.
  x509_ptr cert(ensure(X509_new(), "X509_new"));
  ensure(X509_set_version(cert.get(), X509_VERSION_3), "X509_set_version");

  // A random serial, so that two CAs made in one run never pass for each other.
  const std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(ensure(BN_new(), "BN_new"), &BN_free);
  // At most 63 bits, so the serial is never negative and fits in eight bytes.
  ensure(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
  ensure(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())), "BN_to_ASN1_INTEGER");

  // Starting an hour back absorbs clock differences between the test and the verifier.
  ensure(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60L * 60), "X509_gmtime_adj");
  // One day ahead, only long enough for a test run.
  ensure(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 60 * 60), "X509_gmtime_adj");

  X509_NAME* subject = X509_get_subject_name(cert.get());
  add_name_entry(subject, "O", "Vesk tests");
  add_name_entry(subject, "CN", common_name);
  ensure(X509_set_pubkey(cert.get(), subject_key), "X509_set_pubkey");
  return cert;
}

// Giving the context both issuer and subject lets "hash" and "keyid:always" find the keys they are
// built from; the extension is freed before ensure can throw, since X509_add_ext adds its own
// copy.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = ensure(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value), "X509V3_EXT_conf_nid");
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  ensure(added, "X509_add_ext");
}

}  // namespace

// Issuer equals subject and the CA's own key signs it, making it self-signed; "hash" gives it the
// key identifier that server certificates refer back to.
key_pair make_ca(const std::string& common_name) {
  key_pair ca{nullptr, make_key()};
  ca.cert = make_unsigned(common_name, ca.key.get());
  X509* cert = ca.cert.get();
  ensure(X509_set_issuer_name(cert, X509_get_subject_name(cert)), "X509_set_issuer_name");
  add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert, cert, NID_subject_key_identifier, "hash");
  ensure(X509_sign(cert, ca.key.get(), EVP_sha256()), "X509_sign");
  return ca;
}

key_pair make_server_certificate(const key_pair& issuer, const std::string& common_name,
                                 const std::string& alt_names) {
  key_pair server{nullptr, make_key()};
  server.cert = make_unsigned(common_name, server.key.get());
  X509* cert = server.cert.get();
  X509* issuer_cert = issuer.cert.get();
  ensure(X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)), "X509_set_issuer_name");
  add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
  add_extension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
  add_extension(cert, issuer_cert, NID_subject_alt_name, alt_names.c_str());
  add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
  add_extension(cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
  ensure(X509_sign(cert, issuer.key.get(), EVP_sha256()), "X509_sign");
  return server;
}

// BIO_ctrl_pending gives the exact byte count of the PEM text in the memory BIO, so one read fills
// the string.
std::string to_pem(const x509_st* cert) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(ensure(BIO_new(BIO_s_mem()), "BIO_new"), &BIO_free);
  ensure(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
  std::string pem(BIO_ctrl_pending(bio.get()), '\0');
  ensure(BIO_read(bio.get(), pem.data(), static_cast<int>(pem.size())), "BIO_read");
  return pem;
}

}  // namespace vesk::test
