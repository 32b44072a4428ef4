#pragma once

// A private certificate authority and a server certificate for 127.0.0.1, localhost and ::1,
// made with OpenSSL for the fake platform server. Nothing else trusts these keys.

#include <string>

namespace tarnix::fake {

struct CertificateFiles {
  std::string caCert;     // folder/ca.pem: give this to the client as its CA bundle
  std::string serverCert; // folder/server.pem
  std::string serverKey;  // folder/server-key.pem (mode 0600)
};

// Writes the files into folder, or keeps those already there when the server certificate is
// still valid for at least a day. Valid from an hour ago for `days` days.
// Throws std::runtime_error on failure.
CertificateFiles ensureCertificates(const std::string& folder, int days = 30);

}  // namespace tarnix::fake
