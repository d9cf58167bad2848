# The apps the program finds its resources and identity in, laid out under the build
# folder as they ship:
#
#   Brinewood Remastered Launcher.app   the downloadable launcher: bwd-updater, its
#                                       bundle and bootstrap records, the window's
#                                       resources, sealed with the release key. Its
#                                       app executable BWDGame is the updater itself
#                                       (a link): the app is complete as it is, and
#                                       the game's own executable takes that name
#                                       when the game is installed in its place
#   sample/Brinewood Remastered.app     a sample game app (version 1.0) carrying the
#                                       same bwd-updater, ready to publish
#
# Each app is rebuilt whole from an empty folder whenever one of its inputs changes,
# so that its seal always describes exactly what is inside.

set(BWD_LAUNCHER_APP "${CMAKE_BINARY_DIR}/Brinewood Remastered Launcher.app")
set(BWD_SAMPLE_APP "${CMAKE_BINARY_DIR}/sample/Brinewood Remastered.app")
file(GLOB BWD_UI_RESOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/ui/*)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/launcher-app.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${BWD_LAUNCHER_APP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BWD_LAUNCHER_APP}/Contents/MacOS
          ${BWD_LAUNCHER_APP}/Contents/Resources
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:bwd-updater> ${BWD_LAUNCHER_APP}/Contents/MacOS/bwd-updater
  COMMAND ${CMAKE_COMMAND} -E create_symlink bwd-updater ${BWD_LAUNCHER_APP}/Contents/MacOS/BWDGame
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/app/bundle/bundle.json
          ${CMAKE_SOURCE_DIR}/app/bundle/bootstrap.json ${BWD_LAUNCHER_APP}/Contents/Resources/
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources/ui ${BWD_LAUNCHER_APP}/Contents/Resources/ui
  COMMAND $<TARGET_FILE:bwd-publish> seal ${BWD_LAUNCHER_APP}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/launcher-app.stamp
  DEPENDS bwd-updater bwd-publish ${BWD_UI_RESOURCES} ${CMAKE_SOURCE_DIR}/app/bundle/bundle.json
          ${CMAKE_SOURCE_DIR}/app/bundle/bootstrap.json
  COMMENT "Laying out Brinewood Remastered Launcher.app"
  VERBATIM)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/sample-app.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${BWD_SAMPLE_APP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/sample
  COMMAND ${CMAKE_SOURCE_DIR}/tools/sample/make-sample-game ${BWD_SAMPLE_APP} --version 1.0
          --game $<TARGET_FILE:bwd-sample-game> --updater $<TARGET_FILE:bwd-updater>
          --ui ${CMAKE_SOURCE_DIR}/resources/ui
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/sample-app.stamp
  DEPENDS bwd-updater bwd-sample-game ${CMAKE_SOURCE_DIR}/tools/sample/make-sample-game ${BWD_UI_RESOURCES}
  COMMENT "Laying out the sample Brinewood Remastered.app"
  VERBATIM)

add_custom_target(bwd-apps ALL DEPENDS ${CMAKE_BINARY_DIR}/launcher-app.stamp ${CMAKE_BINARY_DIR}/sample-app.stamp)
