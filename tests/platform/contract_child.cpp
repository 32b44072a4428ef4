// The child of the child-process contract tests, the same program on every system: it does
// what its first argument names and nothing else.
//   exit N        ends with exit code N
//   streams       "out" on standard output, then "err" on standard error
//   args A...     each further argument in brackets, one a line
//   env NAME...   NAME=VALUE, or "NAME unset", one a line
//   stdin         "stdin [TEXT]" with all its standard input held as TEXT

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string what = argv[1];
  if (what == "exit" && argc == 3) return std::atoi(argv[2]);
  if (what == "streams") {
    std::fputs("out\n", stdout);
    std::fflush(stdout);
    std::fputs("err\n", stderr);
    return 0;
  }
  if (what == "args") {
    for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (what == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      if (value) {
        std::printf("%s=%s\n", argv[i], value);
      } else {
        std::printf("%s unset\n", argv[i]);
      }
    }
    return 0;
  }
  if (what == "stdin") {
    std::string text;
    char block[256];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, stdin)) > 0;) text.append(block, n);
    std::printf("stdin [%s]\n", text.c_str());
    return 0;
  }
  return 2;
}
