# Build-time settings: the only configuration besides the command line and the
# launcher settings file. They become constants in the generated header
# bwd/settings.hpp (namespace bwd::settings).
set(BWD_SERVICE_URL "https://127.0.0.1:8443" CACHE STRING "Base URL of the update service")
# Hex Ed25519 public key that release metadata must be signed with. Left empty, the
# build uses the development key of the local update service: a key pair made once
# per checkout under build/service/keys (never committed, never shipped).
set(BWD_RELEASE_KEY "" CACHE STRING "Release verification key (64 lowercase hex characters)")
set(BWD_WEB_HOST "127.0.0.1" CACHE STRING "Host name of the product web site")
set(BWD_COMMUNITY_URL "https://discord.gg/brinewood" CACHE STRING "Community invite link")
set(BWD_CA_BUNDLE "" CACHE STRING "CA bundle for HTTPS (empty: the system trust store)")
set(BWD_CATALOG_FILE "${CMAKE_SOURCE_DIR}/tools/service/catalog.json" CACHE FILEPATH
    "Full-game catalog compiled into the program (digests and revisions)")

set(BWD_DEV_KEY_DIR "${CMAKE_SOURCE_DIR}/build/service/keys")
if(BWD_RELEASE_KEY STREQUAL "")
  if(NOT EXISTS "${BWD_DEV_KEY_DIR}/release.pub")
    execute_process(COMMAND "${CMAKE_SOURCE_DIR}/tools/service/make-dev-key" "${BWD_DEV_KEY_DIR}"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(READ "${BWD_DEV_KEY_DIR}/release.pub" BWD_ACTIVE_RELEASE_KEY)
  string(STRIP "${BWD_ACTIVE_RELEASE_KEY}" BWD_ACTIVE_RELEASE_KEY)
else()
  set(BWD_ACTIVE_RELEASE_KEY "${BWD_RELEASE_KEY}")
endif()

set(BWD_CATALOG_JSON "[]")
if(EXISTS "${BWD_CATALOG_FILE}")
  file(READ "${BWD_CATALOG_FILE}" BWD_CATALOG_JSON)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${BWD_CATALOG_FILE}")
endif()

set(BWD_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.hpp.in ${BWD_GENERATED_DIR}/bwd/settings.hpp @ONLY)
