# Build conventions shared by every folder.

# Rebuilds of unchanged sources (other checkouts, other configurations) come
# from ccache when it is installed.
find_program(ZM_CCACHE ccache)
if(ZM_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${ZM_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ZM_CCACHE})
endif()

set(ZM_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false overlaps and overflows inside libstdc++ at -O2/-O3.
  list(APPEND ZM_WARNINGS -Wno-restrict -Wno-stringop-overflow -Wno-array-bounds)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Lock annotations (platform/ThreadAnnotations.h) are checked wherever clang
  # builds, and a broken one fails the build even where warnings do not.
  list(APPEND ZM_WARNINGS -Wthread-safety -Werror=thread-safety)
endif()
if(ZM_WERROR)
  list(APPEND ZM_WARNINGS -Werror)
endif()

if(ZM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZM_SANITIZE must be empty, address or thread")
endif()
if(ZM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ZM_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# zm_add_library(<target> [DEPS <targets...>] [PKG <pkg-config modules...>])
# One static library per folder: every .cpp directly in the calling folder.
# Headers are included as "folder/Header.h" from the source root.
function(zm_add_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;PKG;SOURCES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT sources AND NOT ARG_SOURCES)
    # A folder whose code has not arrived yet still gives a (empty) library.
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${target} STATIC ${sources} ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${ZM_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads nlohmann_json::nlohmann_json)
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  foreach(pkg IN LISTS ARG_PKG)
    string(MAKE_C_IDENTIFIER "zmpkg_${pkg}" var)
    pkg_check_modules(${var} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(${target} PRIVATE PkgConfig::${var})
  endforeach()
endfunction()
