#include "mcp/server.hpp"

#include <cstdio>

namespace pellucora_cli::mcp {

int run_mcp_server(bool /*open_editor*/) {
  std::fputs("pellucora-cli mcp: not built yet\n", stderr);
  return 1;
}

}  // namespace pellucora_cli::mcp
