# keyloom-<version>-win64.zip (win32 for the x86 build): everything a
# Windows station needs, in one folder. `cpack --config CPackConfig.cmake`
# in the build tree makes it.
install(TARGETS keyloom RUNTIME DESTINATION . ARCHIVE DESTINATION .)
install(FILES
  ${PROJECT_SOURCE_DIR}/keyloom/keyloom.def
  ${PROJECT_SOURCE_DIR}/keyloom/include/keyloom.h
  ${PROJECT_SOURCE_DIR}/docs/windows/README.txt
  DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME keyloom)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_PACKAGE_FILE_NAME keyloom-${PROJECT_VERSION}-win32)
else()
  set(CPACK_PACKAGE_FILE_NAME keyloom-${PROJECT_VERSION}-win64)
endif()
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
include(CPack)
