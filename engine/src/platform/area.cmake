# The desktop keyring is reached through libsecret, compiled into
# secret_store_libsecret.cpp only (as GTK below), so that its flags do not
# reach the areas above or the shared precompiled header.
pkg_check_modules(KD_LIBSECRET REQUIRED libsecret-1)
set(kd_secret_flags ${KD_LIBSECRET_CFLAGS_OTHER})
foreach(dir ${KD_LIBSECRET_INCLUDE_DIRS})
  list(APPEND kd_secret_flags "-isystem${dir}")
endforeach()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/secret_store_libsecret.cpp
  PROPERTIES COMPILE_OPTIONS "${kd_secret_flags}" SKIP_PRECOMPILE_HEADERS ON)
target_link_libraries(kd_platform PRIVATE ${KD_LIBSECRET_LINK_LIBRARIES})
# File-type icons come from the GTK icon theme: GTK and GIO are compiled into
# that one source file only, and linked into the engine for it.
pkg_check_modules(KD_GTK3 REQUIRED gtk+-3.0)
set(kd_gtk_flags ${KD_GTK3_CFLAGS_OTHER})
foreach(dir ${KD_GTK3_INCLUDE_DIRS})
  list(APPEND kd_gtk_flags "-isystem${dir}")
endforeach()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/file_icon_gtk.cpp
  PROPERTIES COMPILE_OPTIONS "${kd_gtk_flags}" SKIP_PRECOMPILE_HEADERS ON)
target_link_libraries(kd_platform PRIVATE ${KD_GTK3_LINK_LIBRARIES})
