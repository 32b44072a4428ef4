// run of the real program holding the machine awake through a fake systemd-inhibit: the hold
// ends with the worker, whether it stops or is killed.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "../platform/fake_inhibit.h"
#include "eventually.h"
#include "worker_fixture.h"

using namespace tarnix;
using namespace tarnix::test;

namespace {

// Each test gets a fake server that serves the worker, a paired configuration, and a bin folder
// holding the fake inhibit tool, whose lock and record files the test inspects.
class RunKeepAwakeTest : public WorkerProgramTest {
 protected:
  RunKeepAwakeTest() : tools(dir.file("bin")), lock(dir.file("sleep.lock")), record(dir.file("inhibit.txt")) {
    fake::serveWorker(server);
    writePairedConfig();
    std::filesystem::create_directories(tools);
    writeFakeSystemdInhibit(tools, lock, record);
  }

  std::unique_ptr<WatchedProcess> start() {
    ProcessOptions o = options();
    // PATH is only the tools folder, so the worker can find the fake inhibit tool and no real one.
    o.env["PATH"] = tools;
    // The worker starts in the background so the test can signal it while it runs.
    return startWorker(withGlobals({"run", "--no-jobs"}), o);
  }

  std::string tools, lock, record;
};

}  // namespace

TEST_F(RunKeepAwakeTest, TheHoldEndsWithTheWorker) {
  // Each signal gets a fresh worker. SIGTERM must end in exit 0, and SIGKILL in 128 + SIGKILL.
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    auto worker = start();
    const std::string announced =
        "INFO  Keeping this machine awake, ready for tasks (Worker settings: Keep this machine awake)\n";
    (void)eventually([&] { return worker->err().find(announced) != std::string::npos; }, std::chrono::seconds(30),
                     "the keep-awake line", std::chrono::milliseconds(20));
    ASSERT_NE(worker->err().find(announced), std::string::npos) << worker->err();
    EXPECT_TRUE(lockHeld(lock));
    worker->signal(signal);
    ProcessOutput r = worker->finish(30);
    // The hold must end even after SIGKILL, when the worker gets no chance to clean up.
    EXPECT_TRUE(waitForLock(lock, false, 5)) << r.err;
    EXPECT_EQ(r.exitCode, signal == SIGTERM ? 0 : 128 + SIGKILL) << r.err;
  }
  // This is checked once, after both runs. It is the reason text the worker passes to the inhibit
  // tool.
  EXPECT_NE(readFile(record).find("--why=Tarnix worker: ready to run tasks (Worker settings: Keep this machine awake)"),
            std::string::npos);
}
