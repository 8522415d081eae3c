# The framework's parsers of page input: command arguments and headers; page addresses and URL patterns.
qel_add_fuzz_target(fuzz_framework_command ${CMAKE_CURRENT_LIST_DIR}/framework_command.cpp qel_framework)
qel_add_fuzz_target(fuzz_framework_url ${CMAKE_CURRENT_LIST_DIR}/framework_url.cpp qel_framework)
