// Copying a file out of a folder that another program may change meanwhile: links are never
// followed below the folder, and the copy never writes through what is at its destination.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace tarnix {
namespace {

using test::NameFlipper;
using test::TempDir;
using test::writeFile;

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CopyFileBeneath, CopiesBytesAndPermissions) {
  TempDir dir;
  fs::create_directories(dir.file("task/outputs/a/b"));
  // 3 MiB + 17 bytes of a repeating i*7 pattern (mod 256), so lost, doubled or reordered blocks
  // change the content.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  writeFile(dir.file("task/outputs/a/b/data.bin"), content);
  chmod(dir.file("task/outputs/a/b/data.bin").c_str(), 0640);
  // copyFileBeneath returns an error code, so false means success; the copy must also carry mode
  // 0640.
  EXPECT_FALSE(platform::copyFileBeneath(dir.file("task"), "outputs/a/b/data.bin", dir.file("copy")));
  EXPECT_EQ(readWhole(dir.file("copy")), content);
  struct stat st;
  ASSERT_EQ(stat(dir.file("copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  writeFile(dir.file("task/empty"), "");
  // An empty source still leaves an empty regular file at the destination.
  EXPECT_FALSE(platform::copyFileBeneath(dir.file("task"), "empty", dir.file("copy-empty")));
  EXPECT_TRUE(fs::is_regular_file(dir.file("copy-empty")));
  // The folder itself may be reached through a link: only what lies below it is checked.
  fs::create_directory_symlink(dir.file("task"), dir.file("task-link"));
  EXPECT_FALSE(platform::copyFileBeneath(dir.file("task-link"), "empty", dir.file("copy-through-root")));
}

// Each refusal must return an error and leave nothing at the destination; symlink_status is used
// so that even a dangling link there would count.
TEST(CopyFileBeneath, RefusesWhatIsNotARegularFileBelowTheFolder) {
  TempDir dir;
  fs::create_directories(dir.file("task/outputs/sub"));
  fs::create_directories(dir.file("elsewhere"));
  writeFile(dir.file("elsewhere/secret"), "not for the copy");
  writeFile(dir.file("task/outputs/sub/file"), "x");
  fs::create_symlink(dir.file("elsewhere/secret"), dir.file("task/outputs/file-link"));
  fs::create_directory_symlink(dir.file("elsewhere"), dir.file("task/outputs/folder-link"));
  fs::create_symlink("../../elsewhere/secret", dir.file("task/outputs/relative-link"));
  ASSERT_EQ(mkfifo(dir.file("task/outputs/pipe").c_str(), 0600), 0);
  const struct {
    const char* relative;
    const char* why;
  } cases[] = {
      {"outputs/file-link", "a link to a file"},
      {"outputs/relative-link", "a relative link"},
      {"outputs/folder-link/secret", "a link to a folder on the way"},
      {"outputs/pipe", "a pipe (never waited on)"},
      {"outputs/sub", "a folder"},
      {"outputs/missing", "nothing there"},
      {"outputs/sub/file/more", "a file on the way"},
      {"outputs/../../elsewhere/secret", "a way up"},
      {"outputs//sub/file", "an empty part"},
      {"./outputs/sub/file", "a dot part"},
      {"", "no name"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A separate destination per case, so one case's leftover cannot hide another's.
    const std::string copy = dir.file("copy-" + std::to_string(n++));
    EXPECT_TRUE(platform::copyFileBeneath(dir.file("task"), c.relative, copy)) << c.why;
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy))) << c.why << ": nothing may be left";
  }
}

// An existing destination is refused whether it is a link or a plain file: victim keeps "kept",
// dest-file keeps "old", and dest-link is still a link.
TEST(CopyFileBeneath, NeverWritesThroughTheDestination) {
  TempDir dir;
  fs::create_directories(dir.file("task"));
  writeFile(dir.file("task/file"), "new");
  writeFile(dir.file("victim"), "kept");
  fs::create_symlink(dir.file("victim"), dir.file("dest-link"));
  writeFile(dir.file("dest-file"), "old");
  EXPECT_TRUE(platform::copyFileBeneath(dir.file("task"), "file", dir.file("dest-link")));
  EXPECT_TRUE(platform::copyFileBeneath(dir.file("task"), "file", dir.file("dest-file")));
  EXPECT_EQ(readWhole(dir.file("victim")), "kept");
  EXPECT_EQ(readWhole(dir.file("dest-file")), "old");
  EXPECT_TRUE(fs::is_symlink(dir.file("dest-link")));
}

// ---- The folder interface, with the kernel's resolution and with the part-by-part walk ----

using platform::BeneathResolution;
using platform::EntryKind;
using platform::FolderBeneath;

// Turns an error code into the short word the tables use; "no reader" is ENXIO, which a
// non-blocking write open of a FIFO without a reader gives. Any other error falls back to its
// message text.
std::string errorName(std::error_code error) {
  if (!error) return "ok";
  if (error == std::errc::too_many_symbolic_link_levels) return "link";
  if (error == std::errc::not_a_directory) return "not a folder";
  if (error == std::errc::invalid_argument) return "invalid";
  if (error == std::errc::no_such_file_or_directory) return "missing";
  if (error == std::errc::file_exists) return "exists";
  if (error == std::errc::is_a_directory) return "a folder";
  if (error == std::errc::directory_not_empty) return "not empty";
  if (error == std::errc::no_such_device_or_address) return "no reader";
  return error.message();
}

// Each test runs once for each resolution, chosen process-wide through setBeneathResolution.
class Beneath : public ::testing::TestWithParam<BeneathResolution> {
 protected:
  void SetUp() override {
    platform::setBeneathResolution(GetParam());
    // Best needs openat2 and is skipped without it. With PartByPart forced,
    // kernelBeneathResolution must report false, so the setting reaches that query too.
    if (GetParam() == BeneathResolution::Best && !platform::kernelBeneathResolution()) {
      GTEST_SKIP() << "this kernel has no openat2";
    }
    if (GetParam() == BeneathResolution::PartByPart) {
      EXPECT_FALSE(platform::kernelBeneathResolution());
    }
  }
  // Puts back Best, so later tests run with the default resolution.
  void TearDown() override { platform::setBeneathResolution(BeneathResolution::Best); }

  // root/dir/file, root/dir/sub/, a file on the way, links to a file and a folder outside and
  // to a folder inside, a FIFO; outside/secret must never change.
  void makeTree() {
    fs::create_directories(dir.file("root/dir/sub"));
    fs::create_directories(dir.file("outside"));
    writeFile(dir.file("root/dir/file"), "inside");
    writeFile(dir.file("root/plain"), "plain");
    writeFile(dir.file("outside/secret"), "secret");
    fs::create_symlink(dir.file("outside/secret"), dir.file("root/link-file"));
    fs::create_directory_symlink(dir.file("outside"), dir.file("root/link-dir"));
    // A relative link whose target stays inside root; the table expects the same refusal for it as
    // for links that lead outside.
    fs::create_directory_symlink("dir", dir.file("root/inner-link"));
    ASSERT_EQ(mkfifo(dir.file("root/fifo").c_str(), 0600), 0);
  }
  // outside must still hold only secret, with its old content: nothing was written there, created
  // there or moved in.
  void expectOutsideUntouched(const std::string& why) {
    EXPECT_EQ(readWhole(dir.file("outside/secret")), "secret") << why;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.file("outside"))) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"secret"}) << why;
  }

  TempDir dir;
};

TEST_P(Beneath, RefusalsAsATable) {
  struct Case {
    const char* what;
    std::function<std::error_code(const FolderBeneath&)> run;
    std::string expected;
  };
  // Opening for reading: the case's result is the error the opened file reports.
  const auto read = [](const char* relative) {
    return [relative](const FolderBeneath& root) {
      platform::FileBeneath file(root, relative);
      return file.error();
    };
  };
  // Creates and writes three bytes; the case's result is what close returns.
  const auto create = [](const char* relative) {
    return [relative](const FolderBeneath& root) {
      platform::NewFileBeneath file(root, relative);
      file.write("new", 3);
      return file.close();
    };
  };
  const auto append = [](const char* relative) {
    return [relative](const FolderBeneath& root) { return platform::appendFileBeneath(root, relative, "more\n"); };
  };
  const auto replace = [](const char* relative) {
    return [relative](const FolderBeneath& root) { return platform::replaceFileBeneath(root, relative, "new\n"); };
  };
  // Some expectations in this table are easy to misread. Replacing link-file swaps the link itself
  // for a file, and replacing the FIFO succeeds without ever opening it. Creating over a link is
  // refused as "exists". removeTree("") removes everything under root, and removeTree("link-dir")
  // removes only the link.
  const std::vector<Case> cases = {
      {"append to a file", append("dir/file"), "ok"},
      {"append to a new file", append("dir/new"), "ok"},
      {"append to a link to a file outside", append("link-file"), "link"},
      {"append through a link to a folder outside", append("link-dir/secret"), "link"},
      {"append through an inside link", append("inner-link/file"), "link"},
      {"append to a FIFO nobody reads (never waited on)", append("fifo"), "no reader"},
      {"append to a folder", append("dir"), "a folder"},
      {"append a way up", append("../outside/secret"), "invalid"},
      {"append to no name", append(""), "invalid"},
      {"replace a file", replace("dir/file"), "ok"},
      {"replace a link to a file outside (the link goes)", replace("link-file"), "ok"},
      {"replace a FIFO (never opened)", replace("fifo"), "ok"},
      {"replace through a link to a folder outside", replace("link-dir/secret"), "link"},
      {"replace through an inside link", replace("inner-link/file"), "link"},
      {"replace a folder", replace("dir"), "a folder"},
      {"replace a way up", replace("../outside/secret"), "invalid"},
      {"read a file", read("dir/file"), "ok"},
      {"read a link to a file outside", read("link-file"), "link"},
      {"read through a link to a folder outside", read("link-dir/secret"), "link"},
      {"read through a link that stays inside", read("inner-link/file"), "link"},
      {"read a FIFO (never waited on)", read("fifo"), "invalid"},
      {"read a folder", read("dir"), "invalid"},
      {"read past a file", read("plain/x"), "not a folder"},
      {"read what is not there", read("dir/none"), "missing"},
      {"read a way up", read("../outside/secret"), "invalid"},
      {"read with an empty part", read("dir//file"), "invalid"},
      {"read with a dot part", read("./dir/file"), "invalid"},
      {"read no name", read(""), "invalid"},
      {"create a new file", create("dir/new"), "ok"},
      {"create over a file", create("dir/file"), "exists"},
      {"create over a link", create("link-file"), "exists"},
      {"create through a link to a folder", create("link-dir/new"), "link"},
      {"create through an inside link", create("inner-link/new"), "link"},
      {"make folders", [](const FolderBeneath& r) { return r.makeFolders("dir/a/b"); }, "ok"},
      {"make folders through a link", [](const FolderBeneath& r) { return r.makeFolders("link-dir/a"); }, "link"},
      {"make folders past a file", [](const FolderBeneath& r) { return r.makeFolders("plain/a"); }, "not a folder"},
      {"rename within", [](const FolderBeneath& r) { return r.rename("dir/file", "dir/sub/moved"); }, "ok"},
      {"rename into a linked folder", [](const FolderBeneath& r) { return r.rename("dir/file", "link-dir/moved"); },
       "link"},
      {"rename out of a linked folder", [](const FolderBeneath& r) { return r.rename("link-dir/secret", "got"); },
       "link"},
      {"rename over a link replaces the link", [](const FolderBeneath& r) { return r.rename("plain", "link-file"); },
       "ok"},
      {"remove a file", [](const FolderBeneath& r) { return r.removeFile("dir/file"); }, "ok"},
      {"remove a link itself", [](const FolderBeneath& r) { return r.removeFile("link-file"); }, "ok"},
      {"remove through a link", [](const FolderBeneath& r) { return r.removeFile("link-dir/secret"); }, "link"},
      {"remove a folder as a file", [](const FolderBeneath& r) { return r.removeFile("dir"); }, "a folder"},
      {"remove an empty folder", [](const FolderBeneath& r) { return r.removeFolder("dir/sub"); }, "ok"},
      {"remove a full folder", [](const FolderBeneath& r) { return r.removeFolder("dir"); }, "not empty"},
      {"remove a linked folder", [](const FolderBeneath& r) { return r.removeFolder("link-dir"); }, "link"},
      {"remove the whole tree", [](const FolderBeneath& r) { return r.removeTree(""); }, "ok"},
      {"remove a tree through a link", [](const FolderBeneath& r) { return r.removeTree("link-dir/secret"); }, "link"},
      {"remove a link as a tree", [](const FolderBeneath& r) { return r.removeTree("link-dir"); }, "ok"},
      {"open a linked folder", [](const FolderBeneath& r) { return FolderBeneath(r, "link-dir").error(); }, "link"},
      {"open a folder", [](const FolderBeneath& r) { return FolderBeneath(r, "dir/sub").error(); }, "ok"},
  };
  // The tree is rebuilt from nothing before every case, so removals and renames never change what
  // a later case sees.
  for (const Case& c : cases) {
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    makeTree();
    const FolderBeneath root(dir.file("root"));
    ASSERT_FALSE(root.error());
    EXPECT_EQ(errorName(c.run(root)), c.expected) << c.what;
    expectOutsideUntouched(c.what);
  }
}

// Appends add to the end of what is there; a replacement leaves exactly its bytes and no
// temporary file beside them.
TEST_P(Beneath, AppendsAndReplacements) {
  makeTree();
  const FolderBeneath root(dir.file("root"));
  // The second append lands after the first; "dir/log" did not exist before the first one.
  EXPECT_FALSE(platform::appendFileBeneath(root, "dir/log", "one\n"));
  EXPECT_FALSE(platform::appendFileBeneath(root, "dir/log", "two\n"));
  EXPECT_EQ(readWhole(dir.file("root/dir/log")), "one\ntwo\n");
  EXPECT_FALSE(platform::replaceFileBeneath(root, "dir/file", "replaced"));
  // Replacing link-file leaves a regular file in place of the link; the outside file it pointed at
  // stays "secret".
  EXPECT_FALSE(platform::replaceFileBeneath(root, "link-file", "not through"));
  EXPECT_EQ(readWhole(dir.file("root/dir/file")), "replaced");
  EXPECT_FALSE(fs::is_symlink(dir.file("root/link-file")));
  EXPECT_EQ(readWhole(dir.file("root/link-file")), "not through");
  // A replacement that cannot be renamed into place leaves nothing of its own.
  EXPECT_EQ(errorName(platform::replaceFileBeneath(root, "dir", "x")), "a folder");
  // Only the six names of the tree remain, so the failed replacement left no temporary file in
  // root.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.file("root"))) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "fifo", "inner-link", "link-dir", "link-file", "plain"}));
  expectOutsideUntouched("appends and replacements");
}

TEST_P(Beneath, DescribesAndWalksWithoutFollowingLinks) {
  makeTree();
  const FolderBeneath root(dir.file("root"));
  platform::EntryInfo info;
  const struct {
    const char* relative;
    EntryKind kind;
    std::uint64_t size;
  } cases[] = {{"dir/file", EntryKind::File, 6}, {"dir", EntryKind::Folder, 0}, {"link-file", EntryKind::Link, 0},
               {"link-dir", EntryKind::Link, 0}, {"fifo", EntryKind::Other, 0},   {"none", EntryKind::Missing, 0}};
  for (const auto& c : cases) {
    // Sizes are kept only for files: "inside" is 6 bytes, while folders, links, the FIFO and
    // missing names report 0.
    EXPECT_FALSE(root.describe(c.relative, info)) << c.relative;
    EXPECT_EQ(info.kind, c.kind) << c.relative;
    EXPECT_EQ(info.size, c.size) << c.relative;
  }
  EXPECT_EQ(errorName(root.describe("link-dir/secret", info)), "link");
  // linkedFileSize follows a link to a file, here outside/secret with its 6 bytes, and gives 0
  // when the target is a folder.
  EXPECT_EQ(root.linkedFileSize("link-file"), 6u);
  EXPECT_EQ(root.linkedFileSize("link-dir"), 0u);

  // Every entry once, links as links, each file read through the folder that listed it.
  std::vector<std::string> seen;
  // Enter is returned for every entry, yet nothing under inner-link or link-dir appears, so walk
  // never enters a link. Each file is opened by name through entry.folder, the folder that listed
  // it.
  EXPECT_FALSE(root.walk("", [&](const FolderBeneath::Entry& entry) {
    std::string line = entry.relative + ":" + std::to_string(static_cast<int>(entry.info.kind));
    if (entry.info.kind == EntryKind::File) {
      platform::FileBeneath file(entry.folder, entry.name);
      line += ":" + file.readPrefix(16);
    }
    seen.push_back(line);
    return FolderBeneath::Step::Enter;
  }));
  std::sort(seen.begin(), seen.end());
  const auto kind = [](EntryKind k) { return std::to_string(static_cast<int>(k)); };
  EXPECT_EQ(seen, (std::vector<std::string>{"dir/file:" + kind(EntryKind::File) + ":inside", "dir/sub:" + kind(EntryKind::Folder),
                                            "dir:" + kind(EntryKind::Folder), "fifo:" + kind(EntryKind::Other),
                                            "inner-link:" + kind(EntryKind::Link), "link-dir:" + kind(EntryKind::Link),
                                            "link-file:" + kind(EntryKind::Link),
                                            "plain:" + kind(EntryKind::File) + ":plain"}));
  // A root that is itself a link is refused when asked.
  EXPECT_FALSE(FolderBeneath(dir.file("root/link-dir")).error());
  // By default a root reached through a link is accepted; passing false makes that a "link" error.
  EXPECT_EQ(errorName(FolderBeneath(dir.file("root/link-dir"), false).error()), "link");
  // Removing root by path deletes the links in it but never what they point at.
  EXPECT_FALSE(platform::removeFolderTree(dir.file("root")));
  EXPECT_FALSE(fs::exists(dir.file("root")));
  expectOutsideUntouched("removeFolderTree");
}

// A second thread turns one name into a file, a link to an outside file, a link to an outside
// folder and a FIFO, as fast as it can, while each operation runs a few hundred times: nothing
// outside is ever read, written, moved or removed, and nothing waits on the FIFO.
TEST_P(Beneath, RacesWithANameThatKeepsChanging) {
  fs::create_directories(dir.file("root"));
  fs::create_directories(dir.file("outside"));
  writeFile(dir.file("outside/secret"), "secret");
  // Each state of d has a name secret inside it: the inside folder's secret holds "inside", so
  // reading the bytes "secret" would mean the outside file was reached.
  const std::string name = dir.file("root/d");
  NameFlipper flipper(name, {NameFlipper::folderWithFile("secret", "inside"), NameFlipper::folderLinkTo(dir.file("outside")),
                             NameFlipper::linkTo(dir.file("outside/secret")), NameFlipper::fifo(),
                             NameFlipper::file("plain")});
  const FolderBeneath root(dir.file("root"));
  ASSERT_FALSE(root.error());
  int read = 0;
  // At least 300 rounds, and on until the other thread has had its turns (a busy machine may
  // schedule it late).
  for (int i = 0; i < 300 || flipper.flips() <= 10; ++i) {
    for (const char* relative : {"d/secret", "d"}) {
      platform::FileBeneath file(root, relative);
      // A refusal is expected whenever d is a link or a FIFO; only a read that opened must never
      // see the outside bytes.
      if (file.error()) continue;
      const std::string bytes = file.readPrefix(64);
      EXPECT_NE(bytes, "secret");
      ++read;
    }
    { platform::NewFileBeneath created(root, "d/new"); }
    // Whatever each of these answers while the folder changes, nothing outside may change.
    static_cast<void>(root.rename("d/secret", "moved"));
    static_cast<void>(root.removeFile("moved"));
    static_cast<void>(root.removeFile("d/secret"));
    static_cast<void>(root.makeFolders("d/made"));
    static_cast<void>(root.removeTree("d"));
    static_cast<void>(platform::appendFileBeneath(root, "d", "appended"));
    static_cast<void>(platform::appendFileBeneath(root, "d/secret", "appended"));
    static_cast<void>(platform::replaceFileBeneath(root, "d/secret", "replaced"));
    static_cast<void>(root.walk("", [](const FolderBeneath::Entry& entry) {
      return entry.info.kind == EntryKind::Folder ? FolderBeneath::Step::Enter : FolderBeneath::Step::Next;
    }));
    // The outside file is checked after every round, not only at the end, so a change shows up in
    // the round that made it.
    EXPECT_EQ(readWhole(dir.file("outside/secret")), "secret");
  }
  // The flipper is stopped before the final checks, so the listing of outside is not read while d
  // keeps changing.
  flipper.stop();
  expectOutsideUntouched("after the race");
  EXPECT_GT(flipper.flips(), 10);
  // Records how many opens got through, as a property in the test report.
  RecordProperty("files_read", read);
}

// Names the instances Kernel (for Best) and PartByPart.
INSTANTIATE_TEST_SUITE_P(Resolution, Beneath,
                         ::testing::Values(BeneathResolution::Best, BeneathResolution::PartByPart),
                         [](const auto& info) {
                           return std::string(info.param == BeneathResolution::Best ? "Kernel" : "PartByPart");
                         });

}  // namespace
}  // namespace tarnix
