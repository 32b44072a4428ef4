// Copying a file out of a folder that another program may change meanwhile: links are never
// followed below the folder, and the copy never writes through what is at its destination.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace tarnix {
namespace {

using test::TempDir;
using test::writeFile;

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CopyFileBeneath, CopiesBytesAndPermissions) {
  TempDir dir;
  fs::create_directories(dir.file("task/outputs/a/b"));
  std::string content(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  writeFile(dir.file("task/outputs/a/b/data.bin"), content);
  chmod(dir.file("task/outputs/a/b/data.bin").c_str(), 0640);
  EXPECT_FALSE(platform::copyFileBeneath(dir.file("task"), "outputs/a/b/data.bin", dir.file("copy")));
  EXPECT_EQ(readWhole(dir.file("copy")), content);
  struct stat st;
  ASSERT_EQ(stat(dir.file("copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  writeFile(dir.file("task/empty"), "");
  EXPECT_FALSE(platform::copyFileBeneath(dir.file("task"), "empty", dir.file("copy-empty")));
  EXPECT_TRUE(fs::is_regular_file(dir.file("copy-empty")));
  // The folder itself may be reached through a link: only what lies below it is checked.
  fs::create_directory_symlink(dir.file("task"), dir.file("task-link"));
  EXPECT_FALSE(platform::copyFileBeneath(dir.file("task-link"), "empty", dir.file("copy-through-root")));
}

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
    const std::string copy = dir.file("copy-" + std::to_string(n++));
    EXPECT_TRUE(platform::copyFileBeneath(dir.file("task"), c.relative, copy)) << c.why;
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy))) << c.why << ": nothing may be left";
  }
}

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

}  // namespace
}  // namespace tarnix
