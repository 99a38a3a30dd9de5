# Libraries of the Windows build: TinyXML, GMP, SQLite and Nettle as static
# libraries built from Debian's source packages by scripts/windows-deps.sh,
# GoogleTest from the sources Debian installs. There is no libpq here:
# Windows stations keep their lots on the local disk.
set(KEYLOOM_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Prefix holding the Windows builds of TinyXML, GMP, SQLite and Nettle (scripts/windows-deps.sh)")
foreach(lib gmp tinyxml sqlite3 nettle)
  if(NOT EXISTS "${KEYLOOM_WINDOWS_DEPS}/lib/lib${lib}.a")
    message(FATAL_ERROR "${KEYLOOM_WINDOWS_DEPS}/lib/lib${lib}.a is missing: run scripts/windows-deps.sh ${KEYLOOM_WINDOWS_DEPS}")
  endif()
  add_library(keyloom::${lib} STATIC IMPORTED GLOBAL)
  set_target_properties(keyloom::${lib} PROPERTIES
    IMPORTED_LOCATION "${KEYLOOM_WINDOWS_DEPS}/lib/lib${lib}.a"
    INTERFACE_INCLUDE_DIRECTORIES "${KEYLOOM_WINDOWS_DEPS}/include")
endforeach()
set_property(TARGET keyloom::tinyxml PROPERTY INTERFACE_COMPILE_DEFINITIONS TIXML_USE_STL)

# Header-only libraries come from the host's /usr/include, which must not
# go on the cross compiler's include path as a whole: a folder with links
# to just those headers stands in for it.
set(KEYLOOM_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${KEYLOOM_HOST_HEADERS}")
foreach(dir CLI nlohmann)
  if(EXISTS "/usr/include/${dir}" AND NOT EXISTS "${KEYLOOM_HOST_HEADERS}/${dir}")
    file(CREATE_LINK "/usr/include/${dir}" "${KEYLOOM_HOST_HEADERS}/${dir}" SYMBOLIC)
  endif()
endforeach()
add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${KEYLOOM_HOST_HEADERS}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${KEYLOOM_HOST_HEADERS}")

# Programs and the DLL carry their own C and C++ runtimes (libgcc,
# libstdc++, winpthread), so they need only the DLLs every Windows has.
add_link_options(-static -static-libgcc -static-libstdc++)
# The DLL beside the programs, where Windows (and Wine) looks first.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
# Windows headers without the min/max macros and the rarely used parts.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX)

if(KEYLOOM_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(t gtest gtest_main gmock)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()
