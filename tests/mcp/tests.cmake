# The MCP server's tests beyond the GoogleTest binary: a server over a small table of test tools
# (slow, throwing, cancellable), raw-pipe checks in python3 and the official TypeScript SDK as a
# client under node.
add_executable(qrv-mcp-fake ${CMAKE_SOURCE_DIR}/tests/mcp/fake_server/main.cpp)
target_link_libraries(qrv-mcp-fake PRIVATE qrv_mcp)
add_dependencies(qrv_mcp_tests qrv-mcp-fake qrv-mcp)

add_test(NAME mcp.raw_pipes
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/mcp/raw_pipes_test.py
          --fake $<TARGET_FILE:qrv-mcp-fake> --real $<TARGET_FILE:qrv-mcp>)
set_tests_properties(mcp.raw_pipes PROPERTIES LABELS mcp TIMEOUT 300)

# The real server under a file-size limit and under process limits of 2 to 5.
add_test(NAME mcp.limits
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/mcp/limits_test.py
          --real $<TARGET_FILE:qrv-mcp> --dev $<TARGET_FILE:qrv-dev>)
set_tests_properties(mcp.limits PROPERTIES LABELS mcp TIMEOUT 300)

# The anonymize and export tools' outputs through the independent de-identification check.
add_test(NAME mcp.deid_outputs
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/mcp/deid_outputs_test.py
          --real $<TARGET_FILE:qrv-mcp> --dev $<TARGET_FILE:qrv-dev>)
set_tests_properties(mcp.deid_outputs PROPERTIES LABELS mcp TIMEOUT 300 SKIP_RETURN_CODE 77)

# Private elements holding the patient's name or ID, added to real files, through the refusing
# gate and the redacting export of the real server; Debian's python3, which has pydicom.
find_program(QRV_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME mcp.private_text
  COMMAND ${QRV_DEBIAN_PYTHON} ${CMAKE_SOURCE_DIR}/tests/mcp/private_text_test.py
          --real $<TARGET_FILE:qrv-mcp> --dev $<TARGET_FILE:qrv-dev> --data ${QRV_REAL_DATA})
set_tests_properties(mcp.private_text PROPERTIES LABELS mcp TIMEOUT 300 SKIP_RETURN_CODE 77)

# The official TypeScript SDK as the client (Debian's nodejs; the SDK from npm, pinned by the lock
# file and installed into the build tree by npm ci).
find_program(QRV_NODE node)
find_program(QRV_NPM npm)
if(QRV_NODE AND QRV_NPM)
  set(qrv_client_env
      "QRV_MCP_FAKE=$<TARGET_FILE:qrv-mcp-fake>;QRV_MCP_EXE=$<TARGET_FILE:qrv-mcp>;QRV_DEV_EXE=$<TARGET_FILE:qrv-dev>;QRV_REAL_DATA=${QRV_REAL_DATA};QRV_SANITIZE=${QRV_SANITIZE}")
  file(GLOB qrv_client_files RELATIVE ${CMAKE_SOURCE_DIR}/tests/mcp/client CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/tests/mcp/client/*.test.mjs)
  list(REMOVE_ITEM qrv_client_files fourd.test.mjs jobs_memory.test.mjs)
  add_test(NAME mcp.client
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/mcp/client/run.sh ${CMAKE_BINARY_DIR}/mcp-client ${qrv_client_files})
  set_tests_properties(mcp.client PROPERTIES LABELS mcp TIMEOUT 1500 ENVIRONMENT "${qrv_client_env}")
  # The 4D runs through the client take many minutes under the thread sanitizer: slow. Its own
  # folder, so its npm ci never races the other's.
  add_test(NAME mcp.client_fourd
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/mcp/client/run.sh ${CMAKE_BINARY_DIR}/mcp-client-fourd fourd.test.mjs)
  set_tests_properties(mcp.client_fourd PROPERTIES LABELS "mcp;slow" TIMEOUT 1500 ENVIRONMENT "${qrv_client_env}")
  # Two thousand background DVHs, a couple of minutes in the optimised build: slow, in a folder of
  # its own for the same reason.
  add_test(NAME mcp.client_jobs
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/mcp/client/run.sh ${CMAKE_BINARY_DIR}/mcp-client-jobs jobs_memory.test.mjs)
  set_tests_properties(mcp.client_jobs PROPERTIES LABELS "mcp;slow" TIMEOUT 1500 ENVIRONMENT "${qrv_client_env}")
else()
  # Reported, never passed: the client tests need node and npm (scripts/deps.sh installs them).
  add_test(NAME mcp.client COMMAND ${CMAKE_COMMAND} -E echo "node or npm is missing: run scripts/deps.sh")
  set_tests_properties(mcp.client PROPERTIES LABELS mcp WILL_FAIL FALSE PASS_REGULAR_EXPRESSION "^$")
endif()
