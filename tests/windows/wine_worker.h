#pragma once

// The Windows worker under wine, for tests run on Linux: where it is, how a Linux path reads
// for it, and how it is started.

#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace tarnix::wine {

// The Windows worker program (TARNIX_WINDOWS_WORKER) and wine; empty with the reason in why
// when either is missing.
struct WineWorker {
  std::string wine;
  std::string program;
  std::string why;
};
WineWorker findWineWorker();

// A Linux path as the Windows program sees it: on wine's drive Z:, with backslashes.
std::string windowsPath(const std::string& linuxPath);
// The development server's address with the host name localhost (Schannel compares a
// certificate's names with the host name, and the server's certificate names localhost).
std::string withLocalhost(const std::string& address);

// What the development server prints for a worker to pair with it: the pairing code, the
// address (with localhost, as above) and the CA file; empty texts for lines that did not come.
struct DevServerPairing {
  std::string code;
  std::string address;
  std::string ca;
};
DevServerPairing readPairing(test::WatchedProcess& server, int codeTimeoutSeconds = 10);

test::ProcessOutput runWine(const WineWorker& worker, const std::vector<std::string>& args, int timeoutSeconds = 120);
std::unique_ptr<test::WatchedProcess> startWine(const WineWorker& worker, const std::vector<std::string>& args,
                                               const test::ProcessOptions& options = {});

// Whether two CSV texts hold the same rows, numbers allowed to differ by one in their last
// printed digit (the Windows C library may round the last digit the other way). On a
// difference, the first differing line pair in detail.
bool sameRows(const std::string& a, const std::string& b, std::string& detail);

}  // namespace tarnix::wine
