// The folder interface over handles: every folder on the way held open, reparse points refused,
// new files created exclusively; the same refusals as the POSIX side, as far as wine lets the
// test make links.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/names.h"
#include "platform/windows/text_windows.h"
#include "test_windows.h"

using namespace tarnix;
using namespace tarnix::wintest;
namespace fs = std::filesystem;

namespace {

using platform::EntryKind;
using platform::FolderBeneath;

// Maps error codes to short names so each table row can state its expected outcome. Comparing
// against std::errc matches by the generic condition, so a Windows system error counts where it
// maps to one. Anything unmapped shows its message so a mismatch is readable.
std::string errorName(std::error_code error) {
  if (!error) return "ok";
  if (error == std::errc::too_many_symbolic_link_levels) return "link";
  if (error == std::errc::not_a_directory) return "not a folder";
  if (error == std::errc::invalid_argument) return "invalid";
  if (error == std::errc::no_such_file_or_directory) return "missing";
  if (error == std::errc::file_exists) return "exists";
  if (error == std::errc::is_a_directory) return "a folder";
  if (error == std::errc::directory_not_empty) return "not empty";
  return error.message();
}

// Builds root holding "dir é", which contains "file" (the 6 bytes "inside") and an empty "sub",
// plus "plain" at the root's top level. A sibling outside/secret sits beyond root and must never
// be reached through it.
void makeTree(const TempFolder& dir) {
  fs::create_directories(dir.path() / L"root" / L"dir \u00e9" / L"sub");
  fs::create_directories(dir.path() / L"outside");
  writeFile(dir.path() / L"root" / L"dir \u00e9" / L"file", "inside");
  writeFile(dir.path() / L"root" / L"plain", "plain");
  writeFile(dir.path() / L"outside" / L"secret", "secret");
}

// Each case gets a fresh tree and a fresh root handle, so renames and removals in one case cannot
// affect the next. After every case, outside/secret must still read "secret".
TEST(WindowsBeneath, RefusalsAsATable) {
  struct Case {
    const char* what;
    std::function<std::error_code(const FolderBeneath&)> run;
    std::string expected;
  };
  // read makes a case body that opens the relative path for reading and reports only the error of
  // that open.
  const auto read = [](const char* relative) {
    return [relative](const FolderBeneath& root) { return platform::FileBeneath(root, relative).error(); };
  };
  // '/' is the only separator. "..", a backslash, a drive prefix, an empty part and an empty name
  // are each refused as invalid. removeTree of "" (everything) and of a missing path both report
  // success, and appending creates a file that is not there.
  const std::vector<Case> cases = {
      {"read a file", read("dir \xC3\xA9/file"), "ok"},
      {"read a folder", read("dir \xC3\xA9"), "invalid"},
      {"read past a file", read("plain/x"), "not a folder"},
      {"read what is not there", read("dir \xC3\xA9/none"), "missing"},
      {"read a way up", read("../outside/secret"), "invalid"},
      {"read with a backslash", read("dir \xC3\xA9\\file"), "invalid"},
      {"read with a drive", read("C:/x"), "invalid"},
      {"read with an empty part", read("dir \xC3\xA9//file"), "invalid"},
      {"read no name", read(""), "invalid"},
      {"create a new file",
       [](const FolderBeneath& r) {
         // The case reports what close returns after the three-byte write.
         platform::NewFileBeneath file(r, "dir \xC3\xA9/new");
         file.write("new", 3);
         return file.close();
       },
       "ok"},
      {"create over a file", [](const FolderBeneath& r) { return platform::NewFileBeneath(r, "plain").error(); },
       "exists"},
      {"make folders", [](const FolderBeneath& r) { return r.makeFolders("dir \xC3\xA9/a/b"); }, "ok"},
      {"make folders past a file", [](const FolderBeneath& r) { return r.makeFolders("plain/a"); }, "not a folder"},
      {"rename within", [](const FolderBeneath& r) { return r.rename("dir \xC3\xA9/file", "dir \xC3\xA9/sub/m"); }, "ok"},
      {"rename over a file", [](const FolderBeneath& r) { return r.rename("plain", "dir \xC3\xA9/file"); }, "ok"},
      {"remove a file", [](const FolderBeneath& r) { return r.removeFile("plain"); }, "ok"},
      {"remove a folder as a file", [](const FolderBeneath& r) { return r.removeFile("dir \xC3\xA9"); }, "a folder"},
      {"remove an empty folder", [](const FolderBeneath& r) { return r.removeFolder("dir \xC3\xA9/sub"); }, "ok"},
      {"remove a full folder", [](const FolderBeneath& r) { return r.removeFolder("dir \xC3\xA9"); }, "not empty"},
      {"remove a tree", [](const FolderBeneath& r) { return r.removeTree("dir \xC3\xA9"); }, "ok"},
      {"remove everything", [](const FolderBeneath& r) { return r.removeTree(""); }, "ok"},
      {"remove a missing tree", [](const FolderBeneath& r) { return r.removeTree("none/x"); }, "ok"},
      {"append to a file", [](const FolderBeneath& r) { return platform::appendFileBeneath(r, "plain", "+"); }, "ok"},
      {"append to a new file", [](const FolderBeneath& r) { return platform::appendFileBeneath(r, "dir \xC3\xA9/n", "+"); },
       "ok"},
      {"append to a folder", [](const FolderBeneath& r) { return platform::appendFileBeneath(r, "dir \xC3\xA9", "+"); },
       "a folder"},
      {"append a way up", [](const FolderBeneath& r) { return platform::appendFileBeneath(r, "../outside/secret", "+"); },
       "invalid"},
      {"replace a file", [](const FolderBeneath& r) { return platform::replaceFileBeneath(r, "plain", "new"); }, "ok"},
      {"replace past a file", [](const FolderBeneath& r) { return platform::replaceFileBeneath(r, "plain/x", "new"); },
       "not a folder"},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    makeTree(dir);
    const FolderBeneath root(dir.file("root"));
    ASSERT_FALSE(root.error()) << root.error().message();
    EXPECT_EQ(errorName(c.run(root)), c.expected) << c.what;
    EXPECT_EQ(readFile(dir.path() / L"outside" / L"secret"), "secret") << c.what;
  }
}

// Names Windows would rewrite name another file ("trail." is "trail") or a device ("nul.txt" is
// NUL): every operation refuses them, and the check names the part and why.
TEST(WindowsBeneath, NamesWindowsWouldRewriteAreRefused) {
  struct Row {
    std::string relative;
    std::string problem;
  };
  const std::string dot = "Windows drops the dot at the end of a name, so it would name another file.";
  const std::string space = "Windows drops the space at the end of a name, so it would name another file.";
  const std::vector<Row> rows = {
      {"trail.", "The name \"trail.\" cannot be used on Windows: " + dot},
      {"trail ", "The name \"trail \" cannot be used on Windows: " + space},
      {"x./f", "The name \"x.\" in \"x./f\" cannot be used on Windows: " + dot},
      {"CON", "The name \"CON\" cannot be used on Windows: CON is a device name reserved by Windows."},
      {"nul.txt", "The name \"nul.txt\" cannot be used on Windows: NUL is a device name reserved by Windows."},
      {"COM1", "The name \"COM1\" cannot be used on Windows: COM1 is a device name reserved by Windows."},
      {"AUX/f", "The name \"AUX\" in \"AUX/f\" cannot be used on Windows: AUX is a device name reserved by Windows."},
      {"Con.csv", "The name \"Con.csv\" cannot be used on Windows: CON is a device name reserved by Windows."},
  };
  // Each row gets a fresh root holding a file named "trail", which "trail." and "trail " would
  // otherwise reach. After all the refusals, that file must still read "original" and root must
  // hold exactly one entry, so no operation created anything.
  for (const Row& row : rows) {
    TempFolder dir;
    fs::create_directories(dir.path() / L"root");
    writeFile(dir.path() / L"root" / L"trail", "original");
    const FolderBeneath root(dir.file("root"));
    ASSERT_FALSE(root.error()) << root.error().message();
    // When the bad name is one part of a longer path, the text names both that part and the whole
    // path. Device names match without case and with an extension, so "nul.txt" is NUL and
    // "Con.csv" is CON.
    EXPECT_EQ(platform::nameProblem(row.relative), row.problem) << row.relative;
    EXPECT_FALSE(platform::isBeneathPath(row.relative)) << row.relative;
    EXPECT_EQ(errorName(platform::NewFileBeneath(root, row.relative).error()), "invalid") << row.relative;
    EXPECT_EQ(errorName(platform::FileBeneath(root, row.relative).error()), "invalid") << row.relative;
    EXPECT_EQ(errorName(root.makeFolders(row.relative)), "invalid") << row.relative;
    EXPECT_EQ(errorName(platform::replaceFileBeneath(root, row.relative, "new")), "invalid") << row.relative;
    EXPECT_EQ(errorName(root.removeFile(row.relative)), "invalid") << row.relative;
    EXPECT_EQ(readFile(dir.path() / L"root" / L"trail"), "original") << row.relative;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / L"root"), fs::directory_iterator()), 1)
        << row.relative;
  }
}

// describe returns an error code that is false on success and fills info. A missing entry is not
// an error; it sets the kind to Missing.
TEST(WindowsBeneath, DescribesReadsAndWalks) {
  TempFolder dir;
  makeTree(dir);
  {
    const FolderBeneath root(dir.file("root"));
    platform::EntryInfo info;
    EXPECT_FALSE(root.describe("dir \xC3\xA9/file", info));
    EXPECT_EQ(info.kind, EntryKind::File);
    EXPECT_EQ(info.size, 6u);
    EXPECT_FALSE(root.describe("dir \xC3\xA9", info));
    EXPECT_EQ(info.kind, EntryKind::Folder);
    EXPECT_FALSE(root.describe("none", info));
    EXPECT_EQ(info.kind, EntryKind::Missing);

    platform::FileBeneath file(root, "dir \xC3\xA9/file");
    ASSERT_FALSE(file.error());
    EXPECT_EQ(file.size(), 6u);
    // readPrefix(n) reads at most n bytes from the start, so 100 returns the whole 6-byte file.
    EXPECT_EQ(file.readPrefix(3), "ins");
    EXPECT_EQ(file.readPrefix(100), "inside");

    std::vector<std::string> seen;
    // Each entry carries its path relative to root, its info, and the open folder holding it, so a
    // file is opened through entry.folder by its bare name. Returning Enter goes into folders,
    // which is how "dir é/sub" is seen. The list is sorted so the check does not depend on walk's
    // order.
    EXPECT_FALSE(root.walk("", [&](const FolderBeneath::Entry& entry) {
      std::string line = entry.relative;
      if (entry.info.kind == EntryKind::File) line += ":" + platform::FileBeneath(entry.folder, entry.name).readPrefix(16);
      seen.push_back(line);
      return FolderBeneath::Step::Enter;
    }));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"dir \xC3\xA9", "dir \xC3\xA9/file:inside", "dir \xC3\xA9/sub", "plain:plain"}));

    // An append adds to the end; a replacement leaves only its bytes and no temporary file.
    EXPECT_FALSE(platform::appendFileBeneath(root, "log", "one\n"));
    EXPECT_FALSE(platform::appendFileBeneath(root, "log", "two\n"));
    EXPECT_EQ(readFile(dir.path() / L"root" / L"log"), "one\ntwo\n");
    EXPECT_FALSE(platform::replaceFileBeneath(root, "log", "three"));
    EXPECT_EQ(readFile(dir.path() / L"root" / L"log"), "three");
    EXPECT_FALSE(root.removeFile("log"));

    // A copy between two open folders, never over what is there.
    const FolderBeneath outside(dir.file("outside"));
    EXPECT_FALSE(platform::copyFileBeneath(root, "plain", outside, "copy"));
    EXPECT_EQ(readFile(dir.path() / L"outside" / L"copy"), "plain");
    EXPECT_TRUE(platform::copyFileBeneath(root, "plain", outside, "secret"));
    EXPECT_EQ(readFile(dir.path() / L"outside" / L"secret"), "secret");
    // rename with a second folder handle moves a file by name from root into outside.
    EXPECT_FALSE(root.rename("plain", outside, "moved"));
    EXPECT_EQ(readFile(dir.path() / L"outside" / L"moved"), "plain");
  }
  // Once nothing holds it open any more, the whole tree goes.
  EXPECT_FALSE(platform::removeFolderTree(dir.file("root")));
  EXPECT_FALSE(fs::exists(dir.path() / L"root"));
}

// Links where this system lets the test make them: refused on the way and at the end, removed
// themselves, never what they lead to.
TEST(WindowsBeneath, LinksAreRefused) {
  TempFolder dir;
  makeTree(dir);
  const std::wstring fileLink = (dir.path() / L"root" / L"link-file").wstring();
  const std::wstring folderLink = (dir.path() / L"root" / L"link-dir").wstring();
  // The test skips unless both links were made and the file link really carries the reparse
  // attribute. INVALID_FILE_ATTRIBUTES has every bit set, the reparse bit included, so the
  // equality test is needed to rule out a failed lookup.
  if (!CreateSymbolicLinkW(fileLink.c_str(), (dir.path() / L"outside" / L"secret").wstring().c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !CreateSymbolicLinkW(folderLink.c_str(), (dir.path() / L"outside").wstring().c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
      !(GetFileAttributesW(fileLink.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) ||
      GetFileAttributesW(fileLink.c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "symbolic links cannot be made here";  // wine answers the call without making one
  }
  const FolderBeneath root(dir.file("root"));
  // A link is refused as "link" (too many symbolic link levels) whether it is the last part or a
  // folder on the way. That holds for reads, creation, making folders, removal and opening it as a
  // folder.
  EXPECT_EQ(errorName(platform::FileBeneath(root, "link-file").error()), "link");
  EXPECT_EQ(errorName(platform::FileBeneath(root, "link-dir/secret").error()), "link");
  EXPECT_EQ(errorName(platform::NewFileBeneath(root, "link-dir/new").error()), "link");
  EXPECT_EQ(errorName(root.makeFolders("link-dir/a")), "link");
  EXPECT_EQ(errorName(root.removeFile("link-dir/secret")), "link");
  EXPECT_EQ(errorName(FolderBeneath(root, "link-dir").error()), "link");
  // Removing the whole root succeeds by removing the links themselves. outside/secret must
  // survive, so the removal did not follow link-dir.
  EXPECT_FALSE(root.removeTree(""));
  EXPECT_EQ(readFile(dir.path() / L"outside" / L"secret"), "secret");
}

}  // namespace
