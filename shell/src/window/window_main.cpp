// kelvadrome: the program.  Builds the configuration, opens the one window
// with the page and runs the GTK main loop until the window closes; work
// still running then is abandoned.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "main/app_config.h"
#include "window/main_window.h"

namespace {

struct Config {
  std::string csp;
  bool ok = false;
};

void* build_config(void* out) {
  auto* c = static_cast<Config*>(out);
  try {
#ifdef KD_DEV_BUILD
    c->csp = kd::shell::content_security_policy(true);
#else
    c->csp = kd::shell::content_security_policy(false);
#endif
    c->ok = true;
  } catch (...) {
    c->ok = false;
  }
  return nullptr;
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  _exit(101);
}

}  // namespace

int main(int argc, char** argv) {
  // The configuration is built on a thread with an 8 MiB stack, joined at once.
  Config config;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  int rc = pthread_create(&t, &attr, &build_config, &config);
  pthread_attr_destroy(&attr);
  if (rc != 0) fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_setname_np(t, "config");
  pthread_join(t, nullptr);
  if (!config.ok) fail("failed to create the generated configuration");

  if (!gtk_init_check(&argc, &argv)) fail("error while running Kelvadrome: cannot open a display");
  kd::shell::GtkMainLoop loop;
  auto* window = new kd::shell::MainWindow(loop, kd::shell::window_data_dir(), config.csp);
  std::string why;
  if (!window->build(&why)) fail("error while running Kelvadrome: " + why);
  g_signal_connect(window->window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  window->show();
  gtk_main();
  // Closing the window ends the process; running jobs are abandoned.  The
  // disk images it attached are detached first.
  window->app().attached_images().detach_all();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}
