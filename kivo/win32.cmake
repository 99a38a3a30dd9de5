# kivo.exe: the Win32 dialog built from kivo.rc, driving the shared Generate
# flow, with one import from keyloom.dll by ordinal. Included by
# CMakeLists.txt in a Windows build.
set(KIVO_WIN32_DIR ${CMAKE_CURRENT_SOURCE_DIR}/win32)
if(NOT KEYLOOM_DLLTOOL)
  find_program(KEYLOOM_DLLTOOL NAMES x86_64-w64-mingw32-dlltool dlltool REQUIRED)
endif()
find_program(ICOTOOL icotool REQUIRED)

# The build machine's tools (Qt): the icon painter and the picture converter.
include(ExternalProject)
set(KIVO_HOST_TOOLS ${CMAKE_CURRENT_BINARY_DIR}/host-tools)
ExternalProject_Add(kivo_host_tools
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tools
  BINARY_DIR ${KIVO_HOST_TOOLS}
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${KIVO_HOST_TOOLS}/kivo_icons ${KIVO_HOST_TOOLS}/kivo_topng)

# Icon 128: 16, 24, 32 and 48 pixels in 16 and in 256 colours, and every
# full-colour size in 32-bit colour (the 256-pixel image stored as PNG).
set(KIVO_ICO_DIR ${CMAKE_CURRENT_BINARY_DIR}/ico)
set(KIVO_ICO ${KIVO_ICO_DIR}/kivo.ico)
set(KIVO_ICO_PALETTE_SIZES 16 24 32 48)
set(draw_args "")
set(ico_args "")
foreach(bits 4 8)
  list(APPEND ico_args -b ${bits})
  foreach(size IN LISTS KIVO_ICO_PALETTE_SIZES)
    list(APPEND draw_args ${size}@${bits})
    list(APPEND ico_args kivo-${size}-${bits}bit.png)
  endforeach()
endforeach()
list(APPEND draw_args ${KIVO_ICON_SIZES})
list(APPEND ico_args -b 32)
foreach(size IN LISTS KIVO_ICON_SIZES)
  # Images of 256 pixels go in as they are, PNG-compressed.
  if(size EQUAL 256)
    list(APPEND ico_args -r kivo-${size}.png)
  else()
    list(APPEND ico_args kivo-${size}.png)
  endif()
endforeach()
add_custom_command(OUTPUT ${KIVO_ICO}
  COMMAND ${KIVO_HOST_TOOLS}/kivo_icons ${KIVO_ICO_DIR} ${draw_args}
  COMMAND ${ICOTOOL} -c -o kivo.ico ${ico_args}
  WORKING_DIRECTORY ${KIVO_ICO_DIR}
  DEPENDS kivo_host_tools ${KIVO_HOST_TOOLS}/kivo_icons
  COMMENT "Drawing the kivo icon for Windows"
  VERBATIM)
file(MAKE_DIRECTORY ${KIVO_ICO_DIR})

# The resources, compiled by windres (the .rc is UTF-8, see its pragma).
set(KIVO_RES ${CMAKE_CURRENT_BINARY_DIR}/kivo_res.o)
add_custom_command(OUTPUT ${KIVO_RES}
  COMMAND ${CMAKE_RC_COMPILER} -I ${CMAKE_CURRENT_SOURCE_DIR} -I ${KIVO_ICO_DIR}
          -O coff -i ${CMAKE_CURRENT_SOURCE_DIR}/kivo.rc -o ${KIVO_RES}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/kivo.rc ${CMAKE_CURRENT_SOURCE_DIR}/resource.h
          ${CMAKE_CURRENT_SOURCE_DIR}/dialog_texts.h ${CMAKE_CURRENT_SOURCE_DIR}/dialog_rects.h
          ${CMAKE_CURRENT_SOURCE_DIR}/kivo.manifest ${KIVO_ICO}
  COMMENT "Compiling the kivo resources"
  VERBATIM)

# The import library for the one function kivo takes, by ordinal only. Its
# .def is made from keyloom.def, so the ordinal is written in one place.
include(${PROJECT_SOURCE_DIR}/cmake/def_exports.cmake)
set(KIVO_KEYLOOM_DEF ${PROJECT_SOURCE_DIR}/keyloom/keyloom.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KIVO_KEYLOOM_DEF})
keyloom_def_exports(${KIVO_KEYLOOM_DEF} def_names def_ordinals)
set(kivo_import_name RSA_BatchGenerateDevices)
list(FILTER def_ordinals INCLUDE REGEX "^[0-9]+=${kivo_import_name}$")
list(LENGTH def_ordinals kivo_import_found)
if(NOT kivo_import_found EQUAL 1)
  message(FATAL_ERROR "${KIVO_KEYLOOM_DEF} does not give ${kivo_import_name} exactly one ordinal")
endif()
string(REGEX REPLACE "=.*" "" kivo_import_ordinal "${def_ordinals}")
set(KIVO_ORDINAL_DEF ${CMAKE_CURRENT_BINARY_DIR}/keyloom_ordinal.def)
# Rewritten only when its text changes, so dlltool does not run again for nothing.
file(CONFIGURE OUTPUT ${KIVO_ORDINAL_DEF} CONTENT
"; The one function kivo takes from keyloom.dll, bound by ordinal with no name:
; the loader refuses kivo when the DLL or the ordinal is missing.
; Made from keyloom.def by kivo/win32.cmake.
LIBRARY keyloom.dll
EXPORTS
    ${kivo_import_name} @${kivo_import_ordinal} NONAME
")
set(KIVO_IMPORT ${CMAKE_CURRENT_BINARY_DIR}/libkeyloom_ordinal.a)
add_custom_command(OUTPUT ${KIVO_IMPORT}
  COMMAND ${KEYLOOM_DLLTOOL} -d ${KIVO_ORDINAL_DEF} -l ${KIVO_IMPORT}
  DEPENDS ${KIVO_ORDINAL_DEF}
  VERBATIM)
add_custom_target(kivo_keyloom_import DEPENDS ${KIVO_IMPORT})

# The dialogs as a library, so a test program can run the same dialog.
add_library(kivo_ui STATIC
  ${KIVO_WIN32_DIR}/dialog.cpp ${KIVO_WIN32_DIR}/dialog.h
  ${KIVO_WIN32_DIR}/kivo_dlg.cpp ${KIVO_WIN32_DIR}/kivo_dlg.h
  ${KIVO_WIN32_DIR}/about_dlg.cpp ${KIVO_WIN32_DIR}/about_dlg.h)
target_include_directories(kivo_ui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${KIVO_WIN32_DIR}
                                          ${CMAKE_CURRENT_SOURCE_DIR}/../keyloom/include)
target_link_libraries(kivo_ui PUBLIC kivo_flow ${KIVO_IMPORT} comctl32 shell32 ole32 user32 gdi32)
add_dependencies(kivo_ui kivo_keyloom_import)

add_executable(kivo WIN32 ${KIVO_WIN32_DIR}/kivo_app.cpp ${KIVO_WIN32_DIR}/kivo_app.h ${KIVO_RES})
target_link_libraries(kivo PRIVATE kivo_ui)
set_target_properties(kivo PROPERTIES LINK_DEPENDS ${KIVO_IMPORT})
# keyloom.dll is built beside kivo.exe, where Windows looks first.
if(TARGET keyloom)
  add_dependencies(kivo keyloom)
endif()
install(TARGETS kivo RUNTIME DESTINATION .)

if(KEYLOOM_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
