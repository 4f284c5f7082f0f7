# Installs the build into a temporary prefix and runs the installed probe
# from there: its version, and its status 2 for a refused option. Also checks
# that its manual page is in place beside the server's.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DVERSION=... -P probe_install_test.cmake
file(REMOVE_RECURSE "${PREFIX}")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}" --strip
    RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(binary "${PREFIX}/bin/udp-echo-probe")
if(NOT EXISTS "${binary}")
    message(FATAL_ERROR "not installed: ${binary}")
endif()
file(GLOB man_page "${PREFIX}/share/man/man1/udp-echo-probe.1*")
if(NOT man_page)
    message(FATAL_ERROR "the probe's manual page is not installed in ${PREFIX}/share/man/man1")
endif()

execute_process(COMMAND "${binary}" --version RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out STREQUAL "udp-echo-probe ${VERSION}\n" OR NOT err STREQUAL "")
    message(FATAL_ERROR "installed probe's --version gave status '${status}', output '${out}', errors '${err}'")
endif()
execute_process(COMMAND "${binary}" -c 0 127.0.0.1 RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT out STREQUAL "" OR NOT err MATCHES "^udp-echo-probe: invalid count '0' for -c")
    message(FATAL_ERROR "installed probe's -c 0 gave status '${status}', output '${out}', errors '${err}'")
endif()

file(REMOVE_RECURSE "${PREFIX}")
