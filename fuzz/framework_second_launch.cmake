# The data a later launch hands to the running instance, and the files it names.
qel_add_fuzz_target(fuzz_second_launch ${CMAKE_CURRENT_LIST_DIR}/second_launch.cpp qel_pdffile qel_framework)
