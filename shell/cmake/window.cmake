# The window (GTK and WebKitGTK only here) and its test, run under xvfb-run.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0 libsoup-3.0)
set(KD_WINDOW_LIB_SOURCES ${KD_WINDOW_SOURCES})
list(FILTER KD_WINDOW_LIB_SOURCES EXCLUDE REGEX "/window_main\\.cpp$")
add_library(kd_window STATIC ${KD_WINDOW_LIB_SOURCES})
target_link_libraries(kd_window PUBLIC kd_shell_core kd_page PkgConfig::WEBKIT)
target_compile_definitions(kd_window PRIVATE $<$<CONFIG:Debug>:KD_DEV_BUILD=1>)
kd_warnings(kd_window)

add_executable(kelvadrome ${SHELL_SRC}/window/window_main.cpp)
target_link_libraries(kelvadrome PRIVATE kd_window)
kd_warnings(kelvadrome)
add_dependencies(kelvadrome kelvadrome-device-helper)
install(TARGETS kelvadrome RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

file(GLOB KD_WINDOW_TESTS CONFIGURE_DEPENDS ${SHELL_SRC}/window/*_wintest.cpp)
if(KD_WINDOW_TESTS)
  add_executable(window_tests ${KD_WINDOW_TESTS})
  target_link_libraries(window_tests PRIVATE kd_window kd_testing GTest::gtest_main)
  target_compile_definitions(window_tests PRIVATE KD_BUILD_DIR="${CMAKE_BINARY_DIR}"
                             KD_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KD_WINDOW_PATH="$<TARGET_FILE:kelvadrome>")
  add_dependencies(window_tests kelvadrome)
  kd_warnings(window_tests)
endif()
