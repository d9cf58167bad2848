# Build-time settings: the only configuration besides the command line and the
# launcher settings file. They become constants in the generated header
# bwd/settings.hpp (namespace bwd::settings).
# The local update service listens on a port of the checkout's own (see
# tools/service/service), so that two clones can test side by side.
execute_process(COMMAND "${CMAKE_SOURCE_DIR}/tools/service/service" port
                OUTPUT_VARIABLE BWD_SERVICE_PORT OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(BWD_SERVICE_URL "https://127.0.0.1:${BWD_SERVICE_PORT}" CACHE STRING "Base URL of the update service")
# The trust anchor: hex Ed25519 public keys of the offline roots, separated by
# commas, and how many of them must sign the key document that delegates release
# keys. Left empty, the build uses the development root of the local update
# service, made once per checkout under build/service/keys (never committed, never
# shipped) with a key document that delegates the development release key.
set(BWD_ROOT_KEYS "" CACHE STRING "Root public keys (64 lowercase hex characters each, comma-separated)")
set(BWD_ROOT_THRESHOLD "1" CACHE STRING "How many root keys must sign the key document")
# The first release key: the only key of launchers built before the roots, so the
# publisher signs with it until they have updated; seals it made stay valid. Left
# empty, the development release key of the checkout.
set(BWD_RELEASE_KEY "" CACHE STRING "First release key (64 lowercase hex characters)")
# Host (and port) of the product web site; the local update service plays it too.
set(BWD_WEB_HOST "127.0.0.1:${BWD_SERVICE_PORT}" CACHE STRING "Host name of the product web site")
set(BWD_COMMUNITY_URL "https://discord.gg/brinewood" CACHE STRING "Community invite link")
set(BWD_CA_BUNDLE "" CACHE STRING "CA bundle for HTTPS (empty: the system trust store)")
# The full-game catalog compiled into the launcher (the output of `bwd-publish
# installer`). Left empty, the build makes the installer of a sample game for the
# local update service once per checkout (build/service/catalog.json) and uses it.
set(BWD_CATALOG_FILE "" CACHE FILEPATH "Full-game catalog compiled into the launcher (JSON)")

set(BWD_DEV_KEY_DIR "${CMAKE_SOURCE_DIR}/build/service/keys")
if(NOT EXISTS "${BWD_DEV_KEY_DIR}/root.pub" OR NOT EXISTS "${BWD_DEV_KEY_DIR}/keys.json")
  execute_process(COMMAND "${CMAKE_SOURCE_DIR}/tools/service/make-dev-key" "${BWD_DEV_KEY_DIR}"
                  COMMAND_ERROR_IS_FATAL ANY)
endif()
if(BWD_ROOT_KEYS STREQUAL "")
  file(READ "${BWD_DEV_KEY_DIR}/root.pub" BWD_ACTIVE_ROOT_KEYS)
  string(STRIP "${BWD_ACTIVE_ROOT_KEYS}" BWD_ACTIVE_ROOT_KEYS)
else()
  set(BWD_ACTIVE_ROOT_KEYS "${BWD_ROOT_KEYS}")
endif()
if(NOT BWD_ROOT_THRESHOLD MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "BWD_ROOT_THRESHOLD must be a positive number")
endif()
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
