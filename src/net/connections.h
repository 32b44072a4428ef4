#pragma once

// Warm connections to the server, shared by the requests of every thread.
//
// A share is a libcurl share object (connection cache, TLS sessions, DNS answers). libcurl does
// not support one connection cache used by several threads at the same moment, so a share is
// lent to one request at a time: a request borrows an idle share for its server, runs, and gives
// it back with its connection still open in it. Concurrent requests borrow different shares, so
// a worker keeps as many warm connections as it makes requests at once, usually one.
//
// One share of each server also keeps an easy handle, lent with it (and preferred when several
// are idle): libcurl keeps the CA certificates it has loaded with the handle, so a new connection
// (the server closed the idle one) verifies against them instead of reading and parsing the CA
// file again. It is reset when it comes back, so no request sees another's options. The other
// shares' requests make their own easy handle, as the handle also holds descriptors.
//
// Shares are kept per key: the scheme, host and port of the URL, the CA bundle path and the
// bundle file's identity (size, time of change, inode). A changed CA bundle or server address
// therefore never meets a connection or TLS session made under the old one.

#include <curl/curl.h>

#include <string>

namespace tarnix::net {

class ShareLease {
 public:
  ShareLease() = default;
  ShareLease(std::string key, CURLSH* share, CURL* easy) : key_(std::move(key)), share_(share), easy_(easy) {}
  ~ShareLease();
  ShareLease(ShareLease&& other) noexcept;
  ShareLease& operator=(ShareLease&& other) noexcept;
  ShareLease(const ShareLease&) = delete;
  ShareLease& operator=(const ShareLease&) = delete;

  // Null when connection reuse is off or no share could be made: the request then runs alone.
  CURLSH* get() const { return share_; }
  // The share's easy handle, with libcurl's default options (null when the share has none: the
  // request then makes its own).
  CURL* easy() const { return easy_; }

 private:
  void giveBack();

  std::string key_;
  CURLSH* share_ = nullptr;
  CURL* easy_ = nullptr;
};

// An idle share for requests to `url` under `caBundle` (made when none is idle).
ShareLease borrowShare(const std::string& url, const std::string& caBundle);

// Closes every idle connection and forgets every TLS session (shares lent out are dropped when
// they come back). Called before libcurl's global clean-up and when the program restarts.
void closeConnections();

// On by default. Off: every request opens its own connection (benchmarks compare both).
void setConnectionReuse(bool on);

}  // namespace tarnix::net
