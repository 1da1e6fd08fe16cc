# Run by `cmake --install`: writes the viewer's desktop entry and the example assistant-client entry
# with the paths of the programs as installed under the prefix given at install time.
foreach(dir BINDIR DATADIR DOCDIR)
  if(IS_ABSOLUTE "${QRV_INSTALL_${dir}}")
    set(${dir} "${QRV_INSTALL_${dir}}")
  else()
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${QRV_INSTALL_${dir}}")
  endif()
endforeach()
set(QRV_INSTALLED_VIEWER "${BINDIR}/quorvia")
set(QRV_INSTALLED_MCP "${BINDIR}/qrv-mcp")
foreach(entry "quorvia.desktop.in;${DATADIR}/applications/quorvia.desktop"
              "mcp-client.json.in;${DOCDIR}/examples/mcp-client.json")
  list(GET entry 0 template)
  list(GET entry 1 target)
  message(STATUS "Installing: $ENV{DESTDIR}${target}")
  configure_file("${QRV_PACKAGING_DIR}/${template}" "$ENV{DESTDIR}${target}" @ONLY)
endforeach()
