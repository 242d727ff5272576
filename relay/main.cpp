#include <cstdio>
#include <cstring>

// The service entry; start-up comes with its own change. For now it prints its usage.
int main(int argc, char** argv) {
  std::fputs("Usage of relay:\n  relay [flags]\n", stderr);
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "-help") == 0 ||
        std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "--h") == 0)
      return 0;
  return 0;
}
