# Compiler settings of the fuzzing tree (PELLUCORA_FUZZ, see fuzz/build.sh).
# Only clang has libFuzzer; the program's own g++ build never reads this file.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "PELLUCORA_FUZZ needs clang 16 or newer (Debian 12: clang-16 libclang-rt-16-dev; "
    "fuzz/build.sh picks it), not ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

# libstdc++ 12 offers <expected> only when __cpp_concepts says 202002; clang 16
# implements what that header needs (conditionally trivial special members)
# but still reports 201907 until clang 19.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

# qpdf 11's JSON.hh defines an inline virtual destructor of a class holding a
# std::vector<JSON> while JSON is still incomplete; in C++20 and later clang
# (before 17) instantiates that constexpr destructor at once and fails. A copy
# of the header with the destructor only declared stands in first: it is
# defined, with the class's vtable, inside libqpdf, which alone destroys it.
set(_fuzz_qpdf_json "")
foreach(dir IN LISTS qpdf_INCLUDE_DIRS)
  if(EXISTS "${dir}/qpdf/JSON.hh")
    set(_fuzz_qpdf_json "${dir}/qpdf/JSON.hh")
  endif()
endforeach()
if(NOT _fuzz_qpdf_json AND EXISTS /usr/include/qpdf/JSON.hh)
  set(_fuzz_qpdf_json /usr/include/qpdf/JSON.hh)
endif()
if(_fuzz_qpdf_json AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  file(READ "${_fuzz_qpdf_json}" _fuzz_json)
  string(REPLACE "virtual ~JSON_array() = default;" "virtual ~JSON_array();" _fuzz_json "${_fuzz_json}")
  # Rewritten only when it changes, so that configuring again rebuilds nothing.
  file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz-include/qpdf")
  file(WRITE "${PROJECT_BINARY_DIR}/fuzz-include/JSON.hh.new" "${_fuzz_json}")
  file(COPY_FILE "${PROJECT_BINARY_DIR}/fuzz-include/JSON.hh.new" "${PROJECT_BINARY_DIR}/fuzz-include/qpdf/JSON.hh"
    ONLY_IF_DIFFERENT)
  include_directories(BEFORE SYSTEM "${PROJECT_BINARY_DIR}/fuzz-include")
endif()
