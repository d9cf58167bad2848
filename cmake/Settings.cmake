# Build-time settings: the only configuration besides the command line and the
# launcher settings file. They become constants in the generated header
# bwd/settings.hpp (namespace bwd::settings).
set(BWD_SERVICE_URL "https://127.0.0.1:8443" CACHE STRING "Base URL of the update service")
# Hex Ed25519 public key that release metadata must be signed with. The default
# is the key of the local development service (tools/service/keys).
set(BWD_RELEASE_KEY "" CACHE STRING "Release verification key (64 lowercase hex characters)")
set(BWD_WEB_HOST "127.0.0.1" CACHE STRING "Host name of the product web site")
set(BWD_COMMUNITY_URL "https://discord.gg/brinewood" CACHE STRING "Community invite link")
set(BWD_CA_BUNDLE "" CACHE STRING "CA bundle for HTTPS (empty: the system trust store)")
set(BWD_CATALOG_FILE "${CMAKE_SOURCE_DIR}/tools/service/catalog.json" CACHE FILEPATH
    "Full-game catalog compiled into the program (digests and revisions)")

if(BWD_RELEASE_KEY STREQUAL "" AND EXISTS "${CMAKE_SOURCE_DIR}/tools/service/keys/release.pub")
  file(READ "${CMAKE_SOURCE_DIR}/tools/service/keys/release.pub" BWD_RELEASE_KEY)
  string(STRIP "${BWD_RELEASE_KEY}" BWD_RELEASE_KEY)
endif()

set(BWD_CATALOG_JSON "[]")
if(EXISTS "${BWD_CATALOG_FILE}")
  file(READ "${BWD_CATALOG_FILE}" BWD_CATALOG_JSON)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BWD_CATALOG_FILE}")
endif()

set(BWD_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.hpp.in ${BWD_GENERATED_DIR}/bwd/settings.hpp @ONLY)
