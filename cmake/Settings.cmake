# Build-time settings: the only configuration besides the command line and the
# launcher settings file. They become constants in the generated header
# bwd/settings.hpp (namespace bwd::settings).
# The local update service listens on a port of the checkout's own (see
# tools/service/service), so that two clones can test side by side.
execute_process(COMMAND "${CMAKE_SOURCE_DIR}/tools/service/service" port
                OUTPUT_VARIABLE BWD_SERVICE_PORT OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(BWD_SERVICE_URL "https://127.0.0.1:${BWD_SERVICE_PORT}" CACHE STRING "Base URL of the update service")
# Hex Ed25519 public key that release metadata must be signed with. Left empty, the
# build uses the development key of the local update service: a key pair made once
# per checkout under build/service/keys (never committed, never shipped).
set(BWD_RELEASE_KEY "" CACHE STRING "Release verification key (64 lowercase hex characters)")
# Host (and port) of the product web site; the local update service plays it too.
set(BWD_WEB_HOST "127.0.0.1:${BWD_SERVICE_PORT}" CACHE STRING "Host name of the product web site")
set(BWD_COMMUNITY_URL "https://discord.gg/brinewood" CACHE STRING "Community invite link")
set(BWD_CA_BUNDLE "" CACHE STRING "CA bundle for HTTPS (empty: the system trust store)")
# The full-game catalog compiled into the launcher (the output of `bwd-publish
# installer`). Left empty, the build makes the installer of a sample game for the
# local update service once per checkout (build/service/catalog.json) and uses it.
set(BWD_CATALOG_FILE "" CACHE FILEPATH "Full-game catalog compiled into the launcher (JSON)")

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

set(BWD_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.hpp.in ${BWD_GENERATED_DIR}/bwd/settings.hpp @ONLY)
