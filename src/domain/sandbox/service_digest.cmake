# Writes the SHA-256 of the built service into a header: a build with tests approves the
# service it builds itself, and the installer package of the stand-in Windows Installer, which
# is the service's own bytes.
file(SHA256 "${SERVICE}" digest)
set(text "#define NUVRA_SANDBOX_SERVICE_SHA256 \"${digest}\"\n#define NUVRA_SANDBOX_INSTALLER_SHA256 \"${digest}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
