# cmake -DDIR=<dir> -DNAMES=<a;b;...> -DOUTPUT=<cpp> -DNAMESPACE=<ns> -DFUNCTION=<name> -P embed_files.cmake
# Writes a translation unit whose function returns the bytes of the named file
# of DIR, or nothing for a name that is not among them or missing from DIR.
set(_entries "")
set(_arrays "")
set(_i 0)
foreach(_name IN LISTS NAMES)
  if(EXISTS "${DIR}/${_name}")
    file(READ "${DIR}/${_name}" _hex HEX)
    string(LENGTH "${_hex}" _len)
    math(EXPR _size "${_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
    string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" _bytes "${_bytes}")
    string(APPEND _arrays "constexpr unsigned char file${_i}[] = {\n${_bytes}0};\n")
    string(APPEND _entries "  if (name == \"${_name}\") return std::string_view(reinterpret_cast<const char*>(file${_i}), ${_size});\n")
    math(EXPR _i "${_i} + 1")
  endif()
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${DIR}; do not edit.\n#include <optional>\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n"
  "namespace {\n${_arrays}}  // namespace\n\n"
  "std::optional<std::string_view> ${FUNCTION}(std::string_view name) {\n${_entries}  (void)name;\n  return std::nullopt;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
