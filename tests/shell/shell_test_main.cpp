// GTK needs one initialisation per process, on the thread that runs the tests.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "shell/main_thread.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "qv_shell_tests: no display; run under xvfb-run -a\n");
    return 1;
  }
  qv::shell::mark_main_thread();
  return RUN_ALL_TESTS();
}
