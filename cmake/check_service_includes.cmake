# Fails when the service logic reaches past the platform interfaces: a file of src/core,
# src/config, src/service, src/actions, src/backup or src/ui that includes a system header
# (anything but the C++ standard library) or a header of a backend (src/host, src/win32) or of a
# program (src/programs, src/sim, src/tools). The one exception is the XML document model's parser file per backend,
# src/config/xml_document_<parser>.cpp, which includes its parser's own headers.
#
#   cmake -DSOURCE_DIR=<repository>/src -P check_service_includes.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_service_includes: SOURCE_DIR is not set")
endif()

set(standard_headers
  algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv
  chrono cinttypes climits clocale cmath codecvt compare complex concepts condition_variable
  coroutine csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar
  cwctype deque exception execution expected filesystem format forward_list fstream functional
  future initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale
  map memory memory_resource mutex new numbers numeric optional ostream queue random ranges
  ratio regex scoped_allocator semaphore set shared_mutex source_location span sstream stack
  stdexcept stop_token streambuf string string_view syncstream system_error thread tuple
  type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector
  version)
set(forbidden_project_folders host win32 programs sim tools)

set(violations "")
set(checked 0)
foreach(folder core config service actions backup ui)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${folder}/*.cpp" "${SOURCE_DIR}/${folder}/*.h")
  foreach(source IN LISTS sources)
    math(EXPR checked "${checked} + 1")
    file(RELATIVE_PATH name "${SOURCE_DIR}" "${source}")
    get_filename_component(file_name "${source}" NAME)
    set(parser_file FALSE)
    if(folder STREQUAL "config" AND file_name MATCHES "^xml_document_[a-z0-9]+\\.cpp$")
      set(parser_file TRUE)
    endif()
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS includes)
      if(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        set(header "${CMAKE_MATCH_1}")
        list(FIND standard_headers "${header}" index)
        if(index EQUAL -1 AND NOT parser_file)
          string(APPEND violations "  src/${name}: system header <${header}>\n")
        endif()
      elseif(line MATCHES "#[ \t]*include[ \t]*\"([^/\"]+)/[^\"]*\"")
        list(FIND forbidden_project_folders "${CMAKE_MATCH_1}" index)
        if(NOT index EQUAL -1)
          string(APPEND violations "  src/${name}: backend or program header ${line}\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "check_service_includes: no service source found below ${SOURCE_DIR}")
endif()
if(violations)
  message(FATAL_ERROR "The service logic includes what only a backend may:\n${violations}")
endif()
message(STATUS "check_service_includes: ${checked} service files include only the standard library and src/platform")
