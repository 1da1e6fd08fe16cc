# The MCP server's tests beyond the GoogleTest binary: a server over a small table of test tools
# (slow, throwing, cancellable), raw-pipe checks in python3 and the official TypeScript SDK as a
# client under node.
add_executable(qrv-mcp-fake ${CMAKE_SOURCE_DIR}/tests/mcp/fake_server/main.cpp)
target_link_libraries(qrv-mcp-fake PRIVATE qrv_mcp)
add_dependencies(qrv_mcp_tests qrv-mcp-fake)
target_compile_definitions(qrv_mcp_tests PRIVATE QRV_MCP_FAKE_EXE="$<TARGET_FILE:qrv-mcp-fake>")

add_test(NAME mcp.raw_pipes
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/mcp/raw_pipes_test.py
          --fake $<TARGET_FILE:qrv-mcp-fake>)
set_tests_properties(mcp.raw_pipes PROPERTIES LABELS mcp TIMEOUT 300)
