# cmake -DINPUT=<tsv> -DOUTPUT=<inc> -P embed_upyun_error_codes.cmake
# Wraps the provider's error-code table, byte for byte, in a C++ raw string literal; the table is
# parsed and checked at compile time (upyun_error_codes.cpp), so the published file stays the only
# source and a malformed line fails the build instead of losing a message.
file(READ "${INPUT}" content)
string(FIND "${content}" ")tsv\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter )tsv\"")
endif()
# Written through a temporary file so an unchanged table does not recompile its users.
file(WRITE "${OUTPUT}.tmp"
     "// Generated from upyun-error-codes.tsv by embed_upyun_error_codes.cmake; do not edit.\n"
     "R\"tsv(${content})tsv\"\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
