/*
 * Builds or reuses the TLS files of the fake platform: ensureCertificates first checks the
 * existing CA, server certificate and key with usable, and only when any check fails makes a fresh
 * P-256 CA and a server certificate signed by it. newCert fills in serial, validity, names and
 * extensions through addExtension, then signs until fullLengthSignature accepts the signature. The
 * files are written through writeKey and writeCert; readCert reads them back on the next start.
 * Each regeneration makes a new CA, so clients must pick up caFile again afterwards.
 */
#include "fakeplatform/certificates.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tarnix::fake {
namespace {

struct KeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct CertFree { void operator()(X509* p) const { X509_free(p); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("certificate set-up failed: " + what);
}

// An EC key on the P-256 curve; its ECDSA signatures have halves of at most 32 bytes, which
// fullLengthSignature relies on.
KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is passed so that "keyid:always" can take the issuer's subject key identifier; for
  // a self-signed certificate the issuer is the certificate itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("extension " + std::string(value));
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Whether both halves of the certificate's ECDSA signature take their full 32 bytes. Wine's
// certificate chain check (crypt32) joins r and s without padding a shorter one, so about one
// signature in 128 (a half whose first byte is zero) fails there as "not signature valid", and a
// Windows worker under wine would refuse the server now and then.
bool fullLengthSignature(const X509* cert) {
  const ASN1_BIT_STRING* signature = nullptr;
  X509_get0_signature(&signature, nullptr, cert);
  if (signature == nullptr) return false;
  const unsigned char* bytes = ASN1_STRING_get0_data(signature);
  // d2i_ECDSA_SIG advances its pointer, so a copy of the data pointer is handed to it.
  ECDSA_SIG* decoded = d2i_ECDSA_SIG(nullptr, &bytes, ASN1_STRING_length(signature));
  if (decoded == nullptr) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(decoded, &r, &s);
  // BN_num_bytes drops leading zero bytes, so a half below 2^248 counts as 31 and the signature is
  // rejected.
  const bool full = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
  ECDSA_SIG_free(decoded);
  return full;
}

CertPtr newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, int days) {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  X509_set_version(cert.get(), 2);
  // A random positive 64-bit serial so that regenerated certificates never collide.
  unsigned char serialBytes[8];
  RAND_bytes(serialBytes, sizeof serialBytes);
  // Clearing the top bit keeps the value below 2^63, so the DER integer stays positive and needs
  // no extra leading zero byte.
  serialBytes[0] &= 0x7F;
  BIGNUM* serial = BN_bin2bn(serialBytes, sizeof serialBytes, nullptr);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // Starting an hour back lets a client whose clock runs a little behind still accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400);
  // The public key must be set before the "hash" subject key identifier below, which is computed
  // from it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tarnix fake platform"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // With no issuer the certificate signs itself and names itself as issuer.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (issuer == nullptr) {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The CA needs a subject key identifier: the server's "keyid:always" extension takes it from
    // here and fails without one.
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
    addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  // ECDSA signs with a fresh random number each time: signed again until both halves are full.
  for (int attempt = 0;; ++attempt) {
    // Signed with the issuer's key when there is one, else with the certificate's own key.
    if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) fail("signing");
    if (fullLengthSignature(cert.get())) break;
    // Sixty-five signings in all before giving up, since each one fails the length check with a
    // small chance.
    if (attempt == 64) fail("signing (no full-length signature)");
  }
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fail("cannot write " + path);
  const bool ok = PEM_write_X509(file, cert) == 1;
  // fclose is checked too, because buffered data may only fail to reach the disk when the file
  // closes.
  if (std::fclose(file) != 0 || !ok) fail("cannot write " + path);
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  // Removing the old file first makes fopen create a new one, so the 077 umask gives it mode 0600
  // instead of keeping an older file's mode.
  std::remove(path.c_str());
  const mode_t old = umask(077);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  umask(old);
  if (file == nullptr) fail("cannot write " + path);
  const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (std::fclose(file) != 0 || !ok) fail("cannot write " + path);
}

CertPtr readCert(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // A missing file, like an unparsable one, yields null, which usable treats as a reason to
  // regenerate.
  if (file == nullptr) return nullptr;
  CertPtr cert(PEM_read_X509(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  return cert;
}

bool usable(const CertificateFiles& files) {
  CertPtr ca = readCert(files.caCert);
  CertPtr server = readCert(files.serverCert);
  std::FILE* keyFile = std::fopen(files.serverKey.c_str(), "rb");
  if (!ca || !server || keyFile == nullptr) {
    if (keyFile != nullptr) std::fclose(keyFile);
    return false;
  }
  KeyPtr key(PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr));
  std::fclose(keyFile);
  // The key must belong to the server certificate, and the server certificate must verify against
  // the CA's public key, or everything is remade.
  if (!key || X509_check_private_key(server.get(), key.get()) != 1) return false;
  EVP_PKEY* caKey = X509_get0_pubkey(ca.get());
  if (caKey == nullptr || X509_verify(server.get(), caKey) != 1) return false;
  std::time_t soon = std::time(nullptr) + 86400;
  std::time_t now = std::time(nullptr);
  // X509_cmp_time returns 0 on error, so a bad date also counts as unusable; the certificate must
  // last past tomorrow and already be in force.
  return X509_cmp_time(X509_get0_notAfter(server.get()), &soon) > 0 &&
         X509_cmp_time(X509_get0_notBefore(server.get()), &now) < 0;
}

}  // namespace

CertificateFiles ensureCertificates(const std::string& folder, int days) {
  CertificateFiles files{folder + "/ca.pem", folder + "/server.pem", folder + "/server-key.pem"};
  if (usable(files)) return files;
  KeyPtr caKey = newKey();
  CertPtr ca = newCert(caKey.get(), "tarnix fake platform CA", nullptr, nullptr, days);
  KeyPtr serverKey = newKey();
  CertPtr server = newCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), days);
  // The CA's private key is never written: nothing can sign with it after this call.
  writeKey(files.serverKey, serverKey.get());
  writeCert(files.serverCert, server.get());
  writeCert(files.caCert, ca.get());
  return files;
}

}  // namespace tarnix::fake
