#include <malloc.h>

#include <cstring>

#include "cli/app.hpp"

int main(int argc, char** argv) {
  // A batch decodes one large picture after another on several threads. With
  // glibc's defaults every such buffer is a fresh mmap whose pages fault in
  // again for each picture, which costs more than the decoding itself; keeping
  // them on the heap makes picture batches about three times faster. The MCP
  // server lives long and mostly idles, so it keeps the defaults. This tunes
  // glibc's malloc only: a build with mimalloc (the default) does not use it.
  if (argc < 2 || std::strcmp(argv[1], "mcp") != 0) {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  }
  return pellucora_cli::run_main(argc, argv);
}
