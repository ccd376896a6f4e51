# One library per folder under libs/: every src/*.cpp is compiled into it, and
# every tests/*_test.cpp becomes its own test program, so one broken test file
# never stops the others from building. Test files named *_tools_test.cpp start
# real external programs (FFmpeg, Ghostscript, LibreOffice) and get the label
# "tools"; the rest are labelled "unit".
#
# pellucora_library(name DEPS ... PRIVATE_DEPS ... TEST_DEPS ...): DEPS are what
# the public headers include (passed on to users), PRIVATE_DEPS what only src/
# includes (heavy libraries such as qpdf stay here), TEST_DEPS what the tests
# include besides the library itself. Tests also see the library's src/.
function(pellucora_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(pellucora_${name} STATIC ${srcs})
    target_include_directories(pellucora_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                               PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(pellucora_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(pellucora_${name} INTERFACE)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
      target_include_directories(pellucora_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    endif()
    target_link_libraries(pellucora_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(PELLUCORA_BUILD_TESTS)
    set(PELLUCORA_TEST_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/src)
    pellucora_tests(${name} ${CMAKE_CURRENT_SOURCE_DIR}/tests pellucora_${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# pellucora_tests(prefix dir libs...): one test program per dir/*_test.cpp.
function(pellucora_tests prefix dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(target ${prefix}_${stem})
    add_executable(${target} ${t})
    target_link_libraries(${target} PRIVATE ${ARGN} pellucora_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    if(PELLUCORA_TEST_INCLUDES)
      target_include_directories(${target} PRIVATE ${PELLUCORA_TEST_INCLUDES})
    endif()
    target_compile_definitions(${target} PRIVATE
      PELLUCORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      PELLUCORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    if(stem MATCHES "_tools_test$")
      set(label tools)
    else()
      set(label unit)
    endif()
    gtest_discover_tests(${target} PROPERTIES LABELS "${label};${prefix}" DISCOVERY_TIMEOUT 60
                         TEST_PREFIX "${prefix}.")
  endforeach()
endfunction()
