# The MCP client test: the official TypeScript SDK drives `pellucora-cli mcp`.
# scripts/setup.sh installs its packages (npm ci in tests/e2e/mcp); without
# them, or without Node.js, the test is skipped with a message saying why.
set(PELLUCORA_MCP_E2E_DIR ${CMAKE_CURRENT_SOURCE_DIR}/mcp)
add_test(NAME e2e.mcp_sdk_client
  COMMAND sh -c "if ! command -v node >/dev/null 2>&1; then echo 'SKIPPED: node is not installed (run scripts/setup.sh)'; exit 77; fi; \
if [ ! -d node_modules/@modelcontextprotocol/sdk ] || [ ! -d node_modules/ajv ]; then echo 'SKIPPED: tests/e2e/mcp/node_modules is missing (run scripts/setup.sh)'; exit 77; fi; \
exec node --test mcp.test.mjs"
  WORKING_DIRECTORY ${PELLUCORA_MCP_E2E_DIR})
set_tests_properties(e2e.mcp_sdk_client PROPERTIES
  LABELS "e2e"
  SKIP_RETURN_CODE 77
  TIMEOUT 600
  ENVIRONMENT "PELLUCORA_CLI=$<TARGET_FILE:pellucora-cli>")
