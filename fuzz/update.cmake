# What the update endpoint answers, and minisign keys and signatures.
if(TARGET qel_updater)
  find_package(OpenSSL REQUIRED)
  qel_add_fuzz_target(fuzz_update_manifest ${CMAKE_CURRENT_LIST_DIR}/update_manifest.cpp qel_updater OpenSSL::Crypto)
endif()
