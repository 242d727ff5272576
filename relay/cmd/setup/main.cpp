#include <cstdio>

// Creates a service's state directory; the tool's steps come with its own change.
int main() {
  std::fputs("Usage of setup:\n  setup [flags]\n", stderr);
  return 0;
}
