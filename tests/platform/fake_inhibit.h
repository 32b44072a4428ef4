#pragma once

// A fake systemd-inhibit for tests: it writes "take" and its arguments to a record, holds an
// flock on a lock file for as long as it (and the command it runs) lives, and runs its command
// like the real one. Whether the lock file is locked tells whether the hold is still there,
// however the holder ended.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "eventually.h"
#include "test_support.h"

namespace tarnix::test {

// Writes the fake into folder; refuse: it says the given message and ends with 1 instead.
inline void writeFakeSystemdInhibit(const std::string& folder, const std::string& lockFile,
                                    const std::string& record, const std::string& refuse = "") {
  std::string body = "#!/bin/sh\necho \"take $*\" >> '" + record + "'\n";
  if (!refuse.empty()) {
    body += "echo '" + refuse + "' >&2\nexit 1\n";
  } else {
    body += "exec 9>>'" + lockFile + "'\n"
            "/usr/bin/flock -n 9 || { echo 'Failed to inhibit: the lock is taken' >&2; exit 1; }\n"
            "PATH=/usr/bin:/bin; export PATH\n"
            "while [ $# -gt 0 ]; do case \"$1\" in --*) shift ;; *) break ;; esac; done\n"
            "exec \"$@\"\n";
  }
  writeScript(folder + "/systemd-inhibit", body);
}

// Whether some process holds the lock file's lock.
inline bool lockHeld(const std::string& lockFile) {
  int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  close(fd);
  return held;
}

// Waits up to seconds for the lock to be in the wanted state.
inline bool waitForLock(const std::string& lockFile, bool held, int seconds = 10) {
  return static_cast<bool>(eventually([&] { return lockHeld(lockFile) == held; }, std::chrono::seconds(seconds),
                                      held ? "the lock taken" : "the lock released", std::chrono::milliseconds(20)));
}

}  // namespace tarnix::test
