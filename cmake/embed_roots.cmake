# Writes OUTPUT: a C++ source defining public_roots(), the PEM text of every root
# certificate in ROOTS_DIR (Debian's copy of the Mozilla root set), sorted by file name so
# the output is the same on every build machine with the same package.
file(GLOB roots "${ROOTS_DIR}/*.crt")
list(SORT roots)
list(LENGTH roots count)
if(count EQUAL 0)
  message(FATAL_ERROR "no root certificates under ${ROOTS_DIR}")
endif()
set(pem "")
foreach(root IN LISTS roots)
  file(READ "${root}" text)
  string(APPEND pem "${text}")
  if(NOT text MATCHES "\n$")
    string(APPEND pem "\n")
  endif()
endforeach()
if(pem MATCHES "\\)pem\"")
  message(FATAL_ERROR "a root certificate file contains the string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${ROOTS_DIR} (${count} roots); do not edit.\n"
  "#include \"cli/public_roots.h\"\n\n"
  "namespace {\n\nconstexpr char pem[] = R\"pem(${pem})pem\";\n\n}  // namespace\n\n"
  "std::string_view public_roots() { return {pem, sizeof pem - 1}; }\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
