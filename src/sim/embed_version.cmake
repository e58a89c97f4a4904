# upman_embed_version(TARGET VERSION A,B,C,D [FILE_VERSION TEXT])
#
# Gives a simulator program a version resource as the device reads it: after every link, the
# version block written by upman-version-block goes into the program's ".upman_version" ELF
# section (objcopy). FILE_VERSION is the FileVersion text, "A,B,C,D" when not given.
function(upman_embed_version target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "VERSION;FILE_VERSION" "")
  if(NOT ARG_VERSION)
    message(FATAL_ERROR "upman_embed_version(${target}): VERSION A,B,C,D is required")
  endif()
  set(text_option)
  if(DEFINED ARG_FILE_VERSION)
    set(text_option --file-version "${ARG_FILE_VERSION}")
  endif()
  set(block "${CMAKE_CURRENT_BINARY_DIR}/${target}.version")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND upman-version-block --version "${ARG_VERSION}" ${text_option} "${block}"
    COMMAND "${CMAKE_OBJCOPY}" --remove-section .upman_version
            --add-section ".upman_version=${block}" "$<TARGET_FILE:${target}>"
    COMMENT "Version ${ARG_VERSION} into ${target}"
    VERBATIM)
  add_dependencies(${target} upman-version-block)
endfunction()
