// SPDX-License-Identifier: GPL-3.0-or-later
// Starting the kernel. Kept apart from the rest of the firmware so that programs
// that call kernel functions directly (the unit tests) need no kernel entry.
#include "simfw_internal.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

char g_limit_message[128];

void on_time_limit(int) {
  simfw_console_emergency_restore();
  ssize_t r = write(2, g_limit_message, strlen(g_limit_message));
  (void)r;
  _exit(SIMFW_EXIT_TIME_LIMIT);
}

void arm_time_limit(simfw *fw) {
  double s = fw->options.time_limit_s;
  if (s <= 0)
    return;
  // A terminal in raw mode needs the carriage return too.
  const char *nl = fw->con_in.raw_active ? "\r\n" : "\n";
  snprintf(g_limit_message, sizeof g_limit_message, "%s%s: time limit of %g s reached%s", nl,
           fw->options.program.c_str(), s, nl);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_time_limit;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
  struct itimerval t;
  memset(&t, 0, sizeof t);
  t.it_value.tv_sec = (time_t)s;
  t.it_value.tv_usec = (suseconds_t)((s - (double)(time_t)s) * 1e6);
  if (t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0)
    t.it_value.tv_usec = 1;
  setitimer(ITIMER_REAL, &t, nullptr);
}

}  // namespace

void simfw_run(simfw *fw) {
  arm_time_limit(fw);
  vorn_efi_status_t status = vorn_hosted_entry(fw->image_handle, &fw->st);
  // Returning from the entry point is leaving with that status, as on firmware.
  simfw_note(fw, "the boot loader returned with status 0x%llx", (unsigned long long)status);
  int code = status == VORN_EFI_SUCCESS      ? SIMFW_EXIT_SUCCESS
             : status == VORN_EFI_LOAD_ERROR ? SIMFW_EXIT_LOAD_ERROR
                                             : SIMFW_EXIT_OTHER;
  simfw_exit(fw, code, "returned");
}
