/*
 * Writes real PNG and BMP files for the scan tests by passing each image as one argument,
 * kind:path:width:height with an optional :flag, to a single run of make_images.py under
 * /usr/bin/python3.
 */
#include "scan_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

namespace tarnix::test {

void makeImages(const std::vector<Image>& images) {
  std::vector<std::string> args = {TARNIX_TEST_DATA_DIR "/make_images.py"};
  for (const Image& image : images) {
    std::filesystem::create_directories(std::filesystem::path(image.path).parent_path());
    args.push_back(image.kind + ":" + image.path + ":" + std::to_string(image.width) + ":" +
                   std::to_string(image.height) + (image.flag.empty() ? "" : ":" + image.flag));
  }
  const ProcessOutput out = runProcess("/usr/bin/python3", args);
  // Being an ASSERT in a void helper, a failure returns only from this helper, so callers go on
  // unless they check for a fatal failure.
  ASSERT_EQ(out.exitCode, 0) << out.err;
}

}  // namespace tarnix::test
