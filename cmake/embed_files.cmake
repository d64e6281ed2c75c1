# Build-time step (cmake -P): writes a C++ source that holds the bytes of the given files in a
# table, so that the program reads nothing from disk at run time.
#   -DOUTPUT=<file.cpp> -DFUNCTION=<name> -DBASE=<folder> -DFILES=<file;file...>
# The table's paths are the files' paths below BASE, with '/' separators.
set(text "// Written by cmake/embed_files.cmake at build time.\n")
string(APPEND text "#include \"desktop/src/embedded_files.h\"\n\nnamespace glimmerbox_desktop::embedded {\nnamespace {\n")
set(entries "")
set(index 0)
list(SORT FILES)
foreach(file IN LISTS FILES)
  file(RELATIVE_PATH name ${BASE} ${file})
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # One more byte than the file, so that an empty file still makes an array.
  string(APPEND text "const char kBytes${index}[] = {${bytes}0};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(kBytes${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "}  // namespace\n\nFileTable ${FUNCTION}() {\n  static const EmbeddedFile files[] = {\n${entries}  };\n  return files;\n}\n\n}  // namespace glimmerbox_desktop::embedded\n")
file(WRITE ${OUTPUT}.new "${text}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
