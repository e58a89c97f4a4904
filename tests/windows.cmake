# The Windows test programs, run under Wine (tests/wine/run-under-wine) in a prefix of this build
# folder. GoogleTest is built from Debian's sources with the cross compiler. Each program is one
# ctest case: nothing runs a Windows program at build time.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Tests of the service logic that use only the tests' own fakes, not the simulated device:
#   text_test.cpp   the device's text fields, formatting and UTF-16 helpers
#   xml_document_test.cpp   the XML document model as MSXML fills it (libxml2 in the Linux suite)
add_executable(upman_logic_tests text_test.cpp xml_document_test.cpp)
target_link_libraries(upman_logic_tests PRIVATE upman_service GTest::gtest_main)

# The file system conformance table against the Win32 file system (the same table runs against
# the simulated device in the Linux suite).
add_executable(upman_win32_tests platform/file_system_conformance_test.cpp
                                 platform/win32_conformance_backend.cpp
                                 support/fake_signatures.cpp)
# The device path table over the same backend.
target_sources(upman_win32_tests PRIVATE platform/device_path_conformance_test.cpp)
target_include_directories(upman_win32_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(upman_win32_tests PRIVATE upman_win32 GTest::gtest_main)

# The Win32 backend's own rules: device paths below the root, threads, debug output, and the
# libraries, with the boot-strap-loader library that lacks its update entry point. Without any
# dllexport, MinGW exports every function of the library.
target_sources(upman_win32_tests PRIVATE win32/win32_backend_test.cpp)
# The version library of Windows behind VersionInfo.
target_sources(upman_win32_tests PRIVATE win32/version_info_test.cpp)
# The text drawing table against Windows' GDI (the same table runs against the stand-in's
# drawing in the Linux suite).
target_sources(upman_win32_tests PRIVATE platform/text_drawing_conformance_test.cpp
                                         platform/win32_text_drawing_backend.cpp)
# The flash device table against the Win32 backend's "DSK1:" (the same table runs against the
# simulated device in the Linux suite).
target_sources(upman_win32_tests PRIVATE platform/flash_device_conformance_test.cpp
                                         platform/win32_flash_backend.cpp)
# The progress window on Windows' GDI, read back from its pixels.
target_sources(upman_win32_tests PRIVATE win32/progress_window_gdi_test.cpp)
# The message loop on Windows' own thread queue.
target_sources(upman_win32_tests PRIVATE win32/message_loop_test.cpp)
# The message queues inside the process and the drive notifications of the hidden window.
target_sources(upman_win32_tests PRIVATE win32/win32_queues_test.cpp)
# COM initialisation, the kernel module's reboot request and the scaled clock.
target_sources(upman_win32_tests PRIVATE win32/win32_services_test.cpp)
target_link_libraries(upman_win32_tests PRIVATE upman_service)
# The configuration case table through the device's reader on the Win32 file system and MSXML
# (the same table runs over the simulated device and libxml2 in the Linux suite). It reads the
# fixtures from the source folder, which Wine's drive Z: holds at its Unix path; records compare
# through the tool's JSON.
target_sources(upman_win32_tests PRIVATE config_load_table_test.cpp
                                         win32/win32_config_load_drive.cpp)
target_compile_definitions(upman_win32_tests PRIVATE UPMAN_SOURCE_DIR="Z:${CMAKE_SOURCE_DIR}")
target_link_libraries(upman_win32_tests PRIVATE upman_tool_lib)
add_library(bsl_set_port_only SHARED fakes/bsl_set_port_only.cpp)
target_compile_options(bsl_set_port_only PRIVATE -Wno-attributes)
# The boot-strap-loader library built for Windows, loaded from a device's "\Nand Flash".
target_sources(upman_win32_tests PRIVATE win32/msp430_bsl_dll_test.cpp)
add_dependencies(upman_win32_tests msp430_bsl)
target_compile_definitions(upman_win32_tests PRIVATE
  UPMAN_MSP430_BSL_DLL="$<TARGET_FILE_NAME:msp430_bsl>")
# A device program for the process tests (and a drive window that ends, for upman-send-drive).
add_executable(child_program win32/child_program.cpp)
target_link_libraries(child_program PRIVATE user32)
add_dependencies(upman_win32_tests bsl_set_port_only child_program upman-send-drive)
target_compile_definitions(upman_win32_tests PRIVATE
  UPMAN_SEND_DRIVE_PROGRAM=L"$<TARGET_FILE_NAME:upman-send-drive>"
  UPMAN_SET_PORT_ONLY_LIBRARY=u"$<TARGET_FILE_NAME:bsl_set_port_only>"
  UPMAN_CHILD_PROGRAM="$<TARGET_FILE_NAME:child_program>")

# The device's programs built for Windows (src/win32/programs), run as the service runs them:
# wceload.exe on packages gcab makes here at build time, console.exe's window and versions,
# selftest.exe's report.
find_program(UPMAN_GCAB gcab REQUIRED)
set(UPMAN_TEST_CABINETS ${CMAKE_BINARY_DIR}/bin/test-cabinets)
add_custom_command(
  OUTPUT ${UPMAN_TEST_CABINETS}/app.cab ${UPMAN_TEST_CABINETS}/app-z.cab
         ${UPMAN_TEST_CABINETS}/app-patched.cab ${UPMAN_TEST_CABINETS}/app-long.cab
         ${UPMAN_TEST_CABINETS}/Big.bin
  COMMAND ${CMAKE_COMMAND} -DGCAB=${UPMAN_GCAB} -DOUTPUT_DIR=${UPMAN_TEST_CABINETS}
          -P ${CMAKE_CURRENT_SOURCE_DIR}/win32/make_test_cabinets.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win32/make_test_cabinets.cmake
  COMMENT "Making the installer's test packages with gcab"
  VERBATIM)
add_custom_target(upman_test_cabinets DEPENDS ${UPMAN_TEST_CABINETS}/app.cab)
add_executable(upman_windows_programs_tests win32/windows_programs_test.cpp
                                            win32/post_close_message.cpp)
target_include_directories(upman_windows_programs_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(upman_windows_programs_tests PRIVATE upman_service upman_win32 user32
                                                           GTest::gtest_main)
add_dependencies(upman_windows_programs_tests upman_test_cabinets wceload console console-2.0
                 selftest)

# The signature table against crypt32 (OpenSSL in the Linux suite), over the test signer's files
# that the build made with openssl. A program of its own: it needs the backend, not the service.
add_executable(upman_signatures_tests platform/signatures_conformance_test.cpp
                                      platform/win32_signatures_backend.cpp)
target_include_directories(upman_signatures_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(upman_signatures_tests PRIVATE upman_win32 GTest::gtest_main)
add_dependencies(upman_signatures_tests upman_test_signer)
target_compile_definitions(upman_signatures_tests PRIVATE
  UPMAN_TEST_SIGNER_DIR="${UPMAN_TEST_SIGNER_DIR}")

set(UPMAN_WINDOWS_TEST_PROGRAMS upman_logic_tests upman_win32_tests upman_windows_programs_tests
                                upman_signatures_tests)

# One Wine server for the whole run: started (and the prefix made, ~15 s the first time) before
# the first program, stopped after the last.
set(UPMAN_WINE ${CMAKE_CURRENT_SOURCE_DIR}/wine/run-under-wine)
set(UPMAN_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
add_test(NAME windows.wine_start COMMAND ${UPMAN_WINE} --start ${UPMAN_WINE_PREFIX})
add_test(NAME windows.wine_stop COMMAND ${UPMAN_WINE} --stop ${UPMAN_WINE_PREFIX})
set_tests_properties(windows.wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 120)
set_tests_properties(windows.wine_stop PROPERTIES FIXTURES_CLEANUP wine)

foreach(program IN LISTS UPMAN_WINDOWS_TEST_PROGRAMS)
  add_test(NAME windows.${program}
    COMMAND ${UPMAN_WINE} ${UPMAN_WINE_PREFIX} $<TARGET_FILE:${program}>)
  set_tests_properties(windows.${program} PROPERTIES FIXTURES_REQUIRED wine LABELS windows)
endforeach()
