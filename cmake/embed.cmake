# Writes a C++ source holding the bytes of files as arrays and a table of
# {path, bytes} entries, for a function `<NS>::EmbeddedFiles()`.
#   cmake -DOUT=out.cc -DBASE=dir -DFILES="a|b/c" -DNS=kelvra::docs -DHEADER=core/embedded.h -P embed.cmake
# FILES is joined with "|" (a ";" list would be split by the shell); paths are
# relative to BASE and become the table's names.
string(REPLACE "|" ";" files "${FILES}")
list(SORT files)
set(src "// Generated from the files under ${BASE}; do not edit.\n#include \"${HEADER}\"\n\nnamespace ${NS} {\nnamespace {\n")
set(table "")
set(i 0)
foreach(f ${files})
  file(READ "${BASE}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  if(size EQUAL 0)
    string(APPEND src "const char kFile${i}[1] = {0};\n")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    # Line breaks every 32 bytes keep the generated lines short.
    string(REGEX REPLACE "(('[^']+',){32})" "\\1\n" bytes "${bytes}")
    string(APPEND src "const char kFile${i}[${size}] = {\n${bytes}\n};\n")
  endif()
  string(APPEND table "    {\"${f}\", std::string_view(kFile${i}, ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND src "\nconst EmbeddedFile kFiles[] = {\n${table}};\n\n}  // namespace\n\n")
string(APPEND src "EmbeddedFiles Files() { return EmbeddedFiles(kFiles, sizeof kFiles / sizeof kFiles[0]); }\n\n}  // namespace ${NS}\n")
file(WRITE "${OUT}.tmp" "${src}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
