# Shared compile settings for the project's own targets.

if(VELLIK_FUZZ)
  # Every library is instrumented for coverage and checked by the sanitizers;
  # only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VELLIK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(VELLIK_SANITIZE STREQUAL "address" OR VELLIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(vellik_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_BUILD_TYPE MATCHES "Rel")
    target_compile_options(${target} PRIVATE -fstack-protector-strong -D_FORTIFY_SOURCE=2)
    get_target_property(kind ${target} TYPE)
    if(kind STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -pie -Wl,-z,relro,-z,now)
    endif()
  endif()
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt,
# so that each subsystem's tests, fuzz targets and benchmarks stay in their own folder.
function(vellik_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# One static library per subsystem folder from every .cpp file in it; files
# ending in _darwin.cpp are compiled on Apple only. A folder without sources
# yet makes no library.
function(vellik_subsystem name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT APPLE)
    list(FILTER sources EXCLUDE REGEX "_darwin\\.cpp$")
  endif()
  if(sources)
    add_library(vellik_${name} STATIC ${sources})
    vellik_defaults(vellik_${name})
    target_link_libraries(vellik_${name} PUBLIC vellik_site)
  endif()
endfunction()
