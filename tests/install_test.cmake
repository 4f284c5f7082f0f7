# Installs the build into a temporary prefix and runs the installed binary
# from there: its usage line and its status 1. Also checks that the manual
# page, the service unit and the file-log drop-in are in place, and that the
# unit and the drop-in start the binary where it was installed.
#   cmake -DBUILD_DIR=... -DPREFIX=... -P install_test.cmake
file(REMOVE_RECURSE "${PREFIX}")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(binary "${PREFIX}/bin/udp-echo")
set(unit "${PREFIX}/lib/systemd/system/udp-echo@.service")
set(file_log_drop_in "${PREFIX}/share/doc/udp-echo/examples/file-log.conf")
file(GLOB man_page "${PREFIX}/share/man/man1/udp-echo.1*")
foreach(path IN ITEMS "${binary}" "${unit}" "${file_log_drop_in}")
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "not installed: ${path}")
    endif()
endforeach()
if(NOT man_page)
    message(FATAL_ERROR "manual page not installed in ${PREFIX}/share/man/man1")
endif()

file(STRINGS "${unit}" exec_start REGEX "^ExecStart=")
if(NOT exec_start STREQUAL "ExecStart=${binary} %i")
    message(FATAL_ERROR "unit starts '${exec_start}', not the installed binary")
endif()
# The drop-in clears the unit's command, then starts the same binary with its
# log file.
file(STRINGS "${file_log_drop_in}" exec_start REGEX "^ExecStart=")
if(NOT exec_start STREQUAL "ExecStart=;ExecStart=${binary} --log /var/log/udp-echo/%i.log %i")
    message(FATAL_ERROR "the file-log drop-in's commands are '${exec_start}', not the installed binary with its log file")
endif()

execute_process(COMMAND "${binary}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 1 OR NOT out STREQUAL "Usage: ${binary} <port>\n" OR NOT err STREQUAL "")
    message(FATAL_ERROR "installed binary gave status '${status}', output '${out}', errors '${err}'")
endif()

file(REMOVE_RECURSE "${PREFIX}")
