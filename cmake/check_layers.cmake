# Fails when a folder of src includes a folder it may not: the folders read bottom-up, each
# including only those below it, so that no two folders include each other.
#
#   platform                 the device's OS interfaces
#   formats                  file formats and the rules several programs share
#   config, ui               the update configuration and its reader; the progress window
#   service                  what every step draws through: the service object, the drive's files
#                            and their signed list, the directory tree walk
#   backup, actions, core    the start-up backup, the update steps, the process entry, drive
#                            monitor and update sequence
#   host, win32              the backends: platform interfaces over Linux and over Win32
#   programs, tools, sim     the programs: each main() and its composition root, upman-tool,
#                            the simulated device's programs
#
#   cmake -DSOURCE_DIR=<repository>/src -P check_layers.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: SOURCE_DIR is not set")
endif()

set(below_platform "")
set(below_formats platform)
set(below_config platform formats)
set(below_ui platform formats)
set(below_service platform formats config ui)
set(below_backup platform formats config ui service)
set(below_actions platform formats config ui service backup)
set(below_core platform formats config ui service backup actions)
set(below_host platform formats)
set(below_win32 platform formats)
set(below_programs platform formats config ui service backup actions core host win32)
set(below_tools ${below_programs})
# The device status learns the pending kinds from the drive check (a program's library).
set(below_sim ${below_programs} tools)
set(folders platform formats config ui service backup actions core host win32 programs tools sim)

set(violations "")
set(checked 0)
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.h")
foreach(name IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${name}")
  list(FIND folders "${folder}" known)
  if(known EQUAL -1)
    if(NOT name STREQUAL folder)
      string(APPEND violations "  src/${name}: folder ${folder} has no place in the layers\n")
    endif()
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS "${SOURCE_DIR}/${name}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS includes)
    if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^/\"]+)/[^\"]*\"")
      continue()
    endif()
    set(included "${CMAKE_MATCH_1}")
    if(included STREQUAL folder)
      continue()
    endif()
    list(FIND below_${folder} "${included}" allowed)
    if(allowed EQUAL -1)
      string(APPEND violations "  src/${name}: ${folder} may not include ${included}: ${line}\n")
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "check_layers: no source found below ${SOURCE_DIR}")
endif()
if(violations)
  message(FATAL_ERROR "A folder includes one above it or beside it:\n${violations}")
endif()
message(STATUS "check_layers: ${checked} files include only the folders below their own")
