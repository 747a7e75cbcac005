# File-type icons come from the GTK icon theme: GTK and GIO are compiled into
# that one source file only, and linked into the engine for it.
pkg_check_modules(KD_GTK3 REQUIRED gtk+-3.0)
set(kd_gtk_flags ${KD_GTK3_CFLAGS_OTHER})
foreach(dir ${KD_GTK3_INCLUDE_DIRS})
  list(APPEND kd_gtk_flags "-isystem${dir}")
endforeach()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/platform/linux/file_icon_gtk.cpp
  PROPERTIES COMPILE_OPTIONS "${kd_gtk_flags}" SKIP_PRECOMPILE_HEADERS ON)
target_link_libraries(kd_engine PRIVATE ${KD_GTK3_LINK_LIBRARIES})
