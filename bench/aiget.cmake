# The pack download worker against curl -o, and its SHA-256 against openssl dgst, on loopback: run bench_aiget.
if(TARGET qel_aiget)
  pkg_check_modules(QEL_BENCH_HTTPLIB IMPORTED_TARGET cpp-httplib)
  if(QEL_BENCH_HTTPLIB_FOUND)
    add_executable(bench_aiget ${CMAKE_CURRENT_LIST_DIR}/aiget_bench.cpp)
    target_link_libraries(bench_aiget PRIVATE qel_aiget PkgConfig::QEL_BENCH_HTTPLIB Threads::Threads)
  endif()
endif()
