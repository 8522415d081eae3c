# Compiler settings of the coverage-guided fuzz build. clang cannot compile GCC 12's <expected>, so the code is
# built against libc++; libFuzzer's own runtime is built against GCC's library, so that one is linked beside it.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "QEL_FUZZ_ONLY needs clang (scripts/fuzz sets clang++-16)")
endif()
set(QEL_FUZZ_FLAGS -stdlib=libc++ -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                   -fno-omit-frame-pointer -gline-tables-only)
add_compile_options(${QEL_FUZZ_FLAGS})
add_link_options(-stdlib=libc++ -fsanitize=address,undefined)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir OUTPUT_VARIABLE qel_clang_resources
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(QEL_LIBFUZZER ${qel_clang_resources}/lib/linux/libclang_rt.fuzzer-x86_64.a)
if(NOT EXISTS ${QEL_LIBFUZZER})
  message(FATAL_ERROR "libFuzzer's runtime is missing: ${QEL_LIBFUZZER}")
endif()
find_program(QEL_GXX NAMES g++ REQUIRED)
execute_process(COMMAND ${QEL_GXX} -print-file-name=libstdc++.so OUTPUT_VARIABLE QEL_GCC_STDCXX
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS ${QEL_GCC_STDCXX})
  message(FATAL_ERROR "GCC's C++ library for libFuzzer's runtime is missing")
endif()
