# Assisted analysis: libcurl makes the provider call.  (The keyring, which
# holds the key-encryption key, is the platform's: see platform/area.cmake.)
pkg_check_modules(KD_LIBCURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(kd_llm PUBLIC PkgConfig::KD_LIBCURL)
# The loopback chat server of the tests speaks TLS too.
target_link_libraries(kd_testing PUBLIC OpenSSL::SSL)
