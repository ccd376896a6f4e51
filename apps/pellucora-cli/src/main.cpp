#include <cstdio>

int main() {
  std::fputs("pellucora-cli: not built yet\n", stderr);
  return 1;
}
