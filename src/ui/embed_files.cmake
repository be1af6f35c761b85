# Writes a C++ source that holds every file of WEB_DIR as bytes, for
# src/ui/assets.h. Run at build time by src/CMakeLists.txt:
#   cmake -DWEB_DIR=<dir> -DOUTPUT=<file.cpp> -P embed_files.cmake
# Only CMake itself is needed: no network, no JavaScript tool chain.

file(GLOB files LIST_DIRECTORIES false RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(SORT files)

set(arrays "")
set(table "")
set(index 0)
foreach(name IN LISTS files)
  if(NOT name MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
    message(FATAL_ERROR "page file with an unexpected name: ${name}")
  endif()
  file(READ ${WEB_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps empty files legal C++; it is not part of the size.
  string(APPEND arrays "constexpr unsigned char file_${index}[] = {${bytes}0};\n")
  string(APPEND table "      {\"${name}\", {reinterpret_cast<const char*>(file_${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
if(index EQUAL 0)
  message(FATAL_ERROR "no page files in ${WEB_DIR}")
endif()

set(source "// Generated from ${WEB_DIR} by embed_files.cmake; do not edit.
#include \"src/ui/assets.h\"

namespace orvella::ui {
namespace {
${arrays}}  // namespace

std::span<const Asset> assets() {
  static const Asset table[] = {
${table}  };
  return table;
}

}  // namespace orvella::ui
")

# Rewrite only on change, so an unchanged page costs no recompilation.
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL source)
  file(WRITE ${OUTPUT} "${source}")
endif()
