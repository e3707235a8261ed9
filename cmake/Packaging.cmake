# What a release installs, and the packages CPack makes of it: a Debian package on Linux, a zip
# on Windows. Only the rules here and the programs' own install rules decide what goes in.

set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/excute)
if(WIN32)
  install(FILES README.md LICENSE CHANGELOG.md DESTINATION .)
else()
  # The pages carry the project's version.
  foreach(page excute.1 excute-fleet.1)
    configure_file(docs/man/${page} ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/man/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  file(GLOB example_scenarios ${PROJECT_SOURCE_DIR}/examples/*.scenario)
  install(FILES ${example_scenarios} examples/grafana-dashboard.json README.md CHANGELOG.md
          DESTINATION ${doc_dir})
  install(FILES LICENSE DESTINATION ${doc_dir} RENAME copyright)
endif()

set(CPACK_PACKAGE_NAME excute)
set(CPACK_PACKAGE_VENDOR "The excute developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Simulated bed sensor pads publishing to an MQTT broker")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME excute-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The excute developers")
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  # CPack puts the summary above it and indents it as a control file wants.
  set(CPACK_PACKAGE_DESCRIPTION
      "excute stands in for one bed sensor pad and its gateway: it connects to an MQTT broker, \
announces the device and publishes JSON sensor reports every minute, every ten minutes and when \
a mode is typed, riding out outages without losing a report. excute-fleet runs thousands of \
such pads in one process, with drills, a ledger, a live dashboard, Prometheus metrics, an HTTP \
API, TLS and credentials.")
  # The run-time dependencies are read off the programs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
