// SPDX-License-Identifier: GPL-3.0-or-later
// Progress of a long network transfer on the console: once a file of 4 MiB
// or more has taken more than two seconds, a line with the bytes so far (of the size, when
// known) and the rate is rewritten every second, and ended when the transfer
// ends. Header-only; shared by the tftp and http modules.
#pragma once

#include <vorn/types.h>
#include <vorn/misc.h>
#include <vorn/time.h>

namespace vorn_netboot {

struct progress {
  static constexpr uint64_t min_size = 4u << 20;
  uint64_t start_ms = 0, last_ms = 0;
  uint64_t bytes = 0;
  bool shown = false;

  void begin() {
    start_ms = last_ms = vorn_get_time_ms();
    bytes = 0;
    shown = false;
  }
  // n more bytes of name arrived; size is all ones when unknown. Small
  // files (those that cat shows, say) load without a progress line.
  void add(const char *server, const char *name, uint64_t n, uint64_t size) {
    bytes += n;
    uint64_t now = vorn_get_time_ms();
    if (now - start_ms < 2000 || now - last_ms < 1000)
      return;
    if (size != ~(uint64_t)0 ? size < min_size : bytes < min_size)
      return;
    last_ms = now;
    show(server, name, size, now);
  }
  void show(const char *server, const char *name, uint64_t size, uint64_t now) {
    uint64_t ms = now > start_ms ? now - start_ms : 1;
    uint64_t rate = bytes * 1000 / ms / 1024;  // KiB/s
    if (size != ~(uint64_t)0 && size)
      vorn_printf("\r%s:%s: %llu of %llu KiB (%llu%%), %llu KiB/s ", server, name,
                  (unsigned long long)(bytes / 1024), (unsigned long long)(size / 1024),
                  (unsigned long long)(bytes >= size ? 100 : bytes * 100 / size),
                  (unsigned long long)rate);
    else
      vorn_printf("\r%s:%s: %llu KiB, %llu KiB/s ", server, name,
                  (unsigned long long)(bytes / 1024), (unsigned long long)rate);
    shown = true;
  }
  // The transfer ended: the last figures and the end of the line.
  void end(const char *server, const char *name, uint64_t size) {
    if (!shown)
      return;
    show(server, name, size, vorn_get_time_ms());
    vorn_printf("\n");
    shown = false;
  }
};

}  // namespace vorn_netboot
