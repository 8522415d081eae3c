# Turns a text file into a C++ constant:
#   cmake -DIN=file -DOUT=file.cpp -DNAME=identifier [-DNAMESPACE=qel::x] -P embed_script.cmake
# The bytes are written as a hex array, so no text in the script can break out of a string literal. One final line
# break is dropped, so a one-line template yields exactly its line.
if(NOT NAMESPACE)
  set(NAMESPACE qel::app::scripts)
endif()
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "0a$" "" hex "${hex}")
string(REGEX REPLACE "0d$" "" hex "${hex}")
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; edit that file instead.\n"
  "#include <string_view>\n"
  "namespace ${NAMESPACE} {\n"
  "namespace { constexpr char data[${size} + 1] = {${bytes} '\\0'}; }\n"
  "extern const std::string_view ${NAME};\n"
  "const std::string_view ${NAME}(data, ${size});\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
