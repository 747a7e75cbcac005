# Assisted analysis: the keyring (libsecret) holds the key-encryption key and
# libcurl makes the provider call.
pkg_check_modules(KD_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(KD_LIBCURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(kd_engine PUBLIC PkgConfig::KD_LIBSECRET PkgConfig::KD_LIBCURL)
# The loopback chat server of the tests speaks TLS too.
target_link_libraries(kd_testing PUBLIC OpenSSL::SSL)
