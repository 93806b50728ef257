# cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DNAME=<function> -P embed_file.cmake
# Writes a .cc that defines std::string_view qm::net::<NAME>() over the bytes of INPUT.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.\n"
"#include <string_view>\n\n"
"namespace qm::net {\nnamespace {\n"
"const unsigned char kData[${size} + 1] = {\n${bytes}0};\n"
"}  // namespace\n\n"
"std::string_view ${NAME}() {\n"
"  return {reinterpret_cast<const char*>(kData), ${size}};\n}\n\n"
"}  // namespace qm::net\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
