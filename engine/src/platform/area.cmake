# Two platform files talk to desktop libraries: the keyring through libsecret
# (secret_store_libsecret.cpp) and the file-type icons through the GTK icon
# theme (file_icon_gtk.cpp).  Each library's flags reach only its own file,
# not the areas above nor the precompiled header they share; the library is
# linked into the platform area for it.
function(kd_platform_package prefix module file)
  pkg_check_modules(${prefix} REQUIRED ${module})
  set(flags ${${prefix}_CFLAGS_OTHER})
  foreach(dir ${${prefix}_INCLUDE_DIRS})
    list(APPEND flags "-isystem${dir}")
  endforeach()
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/${file}
    PROPERTIES COMPILE_OPTIONS "${flags}" SKIP_PRECOMPILE_HEADERS ON)
  target_link_libraries(kd_platform PRIVATE ${${prefix}_LINK_LIBRARIES})
endfunction()
kd_platform_package(KD_LIBSECRET libsecret-1 secret_store_libsecret.cpp)
kd_platform_package(KD_GTK3 gtk+-3.0 file_icon_gtk.cpp)
# The disk broker (udisks2) over GDBus.
kd_platform_package(KD_GIO gio-unix-2.0 udisks_client.cpp)
