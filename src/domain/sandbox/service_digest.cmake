# Writes the SHA-256 of the built service into a header: a build with tests approves the
# service it builds itself.
file(SHA256 "${SERVICE}" digest)
set(text "#define NUVRA_SANDBOX_SERVICE_SHA256 \"${digest}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
