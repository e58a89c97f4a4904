# Turns the page's files into a C++ source file, so that upman-device serves the very page that
# was built with it and needs no folder of its own at run time.
#   cmake -DOUTPUT=view_page.cpp -DINPUTS="index.html;view.js;view.css" -P embed_page.cmake
set(arrays "")
set(entries "")
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char FILE_${id}[${size} + 1] = {${bytes} 0};\n")
  string(APPEND entries
    "    {\"${name}\", {reinterpret_cast<const char*>(FILE_${id}), ${size}}},\n")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made at build time from src/sim/view/ by embed_page.cmake; do not edit.
#include \"sim/view_page.h\"

#include <array>

namespace upman::sim {

namespace {

${arrays}
struct Entry {
    std::string_view name;
    std::string_view content;
};

const Entry ENTRIES[] = {
${entries}};

}  // namespace

std::optional<std::string_view> PageFile(std::string_view name) {
    for (const Entry& entry : ENTRIES) {
        if (entry.name == name) return entry.content;
    }
    return std::nullopt;
}

}  // namespace upman::sim
")
# Only a changed file is replaced, so that an unchanged page compiles nothing again.
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
