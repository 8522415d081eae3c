# The engine-pack manifest reader.
if(TARGET qel_aiget)
  qel_add_fuzz_target(fuzz_aiget_pack ${CMAKE_CURRENT_LIST_DIR}/aiget_pack.cpp qel_aiget)
endif()
