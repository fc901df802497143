# Run by the build (cmake -P): makes the demo's release signing key once in
# the build folder and writes its public half as a header. The private half
# stays in KEY for the stand-in site; no program ever carries it.
if(NOT EXISTS "${KEY}")
  execute_process(COMMAND "${PYTHON}" "${SITE}" keygen "${KEY}" OUTPUT_VARIABLE public RESULT_VARIABLE failed)
else()
  execute_process(COMMAND "${PYTHON}" "${SITE}" pubkey "${KEY}" OUTPUT_VARIABLE public RESULT_VARIABLE failed)
endif()
if(failed)
  message(FATAL_ERROR "the demo's release key could not be made (${SITE} keygen needs python3-cryptography)")
endif()
string(STRIP "${public}" public)
file(WRITE "${HEADER}.new"
  "// Made by cmake/demo_key.cmake: the public half of ${KEY}.\n"
  "#pragma once\n"
  "inline constexpr const char* demoReleaseKey = \"${public}\";\n")
file(COPY_FILE "${HEADER}.new" "${HEADER}" ONLY_IF_DIFFERENT)
file(REMOVE "${HEADER}.new")
