# The opener service of the desktop backend: GIO only, no GTK calls.
pkg_check_modules(QEL_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
add_library(qel_opener STATIC ${CMAKE_CURRENT_LIST_DIR}/opener.cpp)
target_link_libraries(qel_opener PUBLIC qel_framework PkgConfig::QEL_GIO)
