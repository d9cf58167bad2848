# Turns a catalog JSON file into the C++ definition of bwd::bootstrapCatalog.
#   cmake -DIN=catalog.json -DOUT=catalog.cpp -P catalog_source.cmake
file(READ "${IN}" text)
set(source "// Generated from ${IN}.\nnamespace bwd {\nconst char* bootstrapCatalog = R\"bwdcatalog(${text})bwdcatalog\";\n}  // namespace bwd\n")
set(existing "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" existing)
endif()
if(NOT existing STREQUAL source)
  file(WRITE "${OUT}" "${source}")
endif()
