# Writes OUT, a C++ source that carries the page files of PAGE_DIR as
# std::string_view constants of namespace ivra::studio::page: each file
# name with "." turned into "_" (index.html -> index_html).
# Run as: cmake -DPAGE_DIR=... -DOUT=... -DFILES="a;b" -P embed_page.cmake
set(code "// Generated from src/page at build time; do not edit.\n#include \"studio/page.hpp\"\n\nnamespace ivra::studio::page {\n")
foreach(name IN LISTS FILES)
  file(READ "${PAGE_DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR bytes "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REPLACE "." "_" symbol "${name}")
  string(APPEND code "const std::string_view ${symbol}{\"${escaped}\", ${bytes}};\n")
endforeach()
string(APPEND code "}  // namespace ivra::studio::page\n")
file(WRITE "${OUT}.tmp" "${code}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
