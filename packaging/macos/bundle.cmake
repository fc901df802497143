# macOS: both programs in one application bundle, Quillmere.app. The uploader
# is its main program (opening the bundle runs setup); the control app sits
# beside it. LSUIElement keeps both out of the Dock: the control app lives in
# the menu bar and its window, the uploader has no window at all.
set(VELLIK_BUNDLE ${PROJECT_BINARY_DIR}/Quillmere.app)
set(VELLIK_BUNDLE_PROGRAMS ${VELLIK_BUNDLE}/Contents/MacOS)

set(CMAKE_OSX_DEPLOYMENT_TARGET_OR_DEFAULT "${CMAKE_OSX_DEPLOYMENT_TARGET}")
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET_OR_DEFAULT)
  set(CMAKE_OSX_DEPLOYMENT_TARGET_OR_DEFAULT "11.0")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/Info.plist.in ${VELLIK_BUNDLE}/Contents/Info.plist @ONLY)

set_target_properties(orvane-vellik PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELLIK_BUNDLE_PROGRAMS})
# The uploader also writes its carried copy there when it is missing or
# differs; copied at build time the bundle is whole from the start.
if(TARGET Quillmere)
  add_custom_command(TARGET Quillmere POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VELLIK_BUNDLE_PROGRAMS}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:Quillmere> ${VELLIK_BUNDLE_PROGRAMS}/Quillmere)
endif()
