// SPDX-License-Identifier: MIT
#include "stop_signal.h"

#include <signal.h>

#include <initializer_list>

namespace serlink_tool {
namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

}  // namespace

void catch_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: a poll or sleep in progress returns at once
  sigemptyset(&sa.sa_mask);
  sigset_t caught;
  sigemptyset(&caught);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2}) {
    sigaction(sig, &sa, nullptr);
    sigaddset(&caught, sig);
  }
  // The mask is inherited through exec: a supervisor that started us with SIGTERM blocked would
  // leave it pending for ever, and the subcommand would never end on it.
  pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
}

bool stop_requested() { return g_stop != 0; }

}  // namespace serlink_tool
