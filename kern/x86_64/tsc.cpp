// SPDX-License-Identifier: GPL-3.0-or-later
// The time-stamp counter as the system's clock: presence check, calibration
// against the ACPI power-management timer, the legacy interval timer or the
// firmware's Stall, and the conversion to milliseconds.

#include <kern/kern.h>
#include <kern/x86_64/io.h>
#include <vorn/acpi.h>
#include <vorn/cxx/cpp.h>
#include <vorn/efi/efi.h>
#include <vorn/misc.h>
#include <vorn/time.h>

uint32_t vorn_tsc_rate;

namespace {

uint64_t tsc_boot_time;

// ((ticks since start-up) * rate) / 2^32 as a 64 x 32-bit product split in
// halves, so that it cannot overflow.
uint64_t tsc_get_time_ms(void) {
  uint64_t a = vorn_get_tsc() - tsc_boot_time;
  uint64_t ah = a >> 32, al = a & 0xffffffffu;
  return ((al * vorn_tsc_rate) >> 32) + ah * vorn_tsc_rate;
}

// Rate for ms milliseconds measured as ticks counter ticks: 2^32 * ms / ticks.
// A rate of 0 (a clock that never advances) or one that does not fit the
// 32-bit scale is no calibration at all.
bool set_rate(uint64_t ms, uint64_t ticks) {
  if (ticks == 0) return false;
  uint64_t rate = (ms << 32) / ticks;
  if (rate == 0 || rate > 0xffffffffu) return false;
  vorn_tsc_rate = (uint32_t)rate;
  return true;
}

// The FADT's PM_TMR_BLK field: the timer's I/O port.
const vorn_size_t fadt_pmtimer_offset = 0x4c;

bool calibrate_with_pmtimer(void) {
  struct vorn_acpi_table_header *fadt = vorn_acpi_find_fadt();
  if (!fadt) {
    vorn_dprintf("pmtimer", "No FADT found; not using pmtimer.\n");
    return false;
  }
  uint32_t port = 0;
  if (fadt->length >= fadt_pmtimer_offset + 4)
    port = ((const vorn::le32 *)((const uint8_t *)fadt + fadt_pmtimer_offset))->get();
  if (!port) {
    vorn_dprintf("pmtimer", "FADT does not specify pmtimer; skipping.\n");
    return false;
  }
  // 3580 ticks of the 3.579545 MHz timer are 1 ms.
  return set_rate(1, vorn_pmtimer_wait_count_tsc((uint16_t)port, 3580));
}

// Legacy interval timer, channel 2: its output (bit 5 of port 0x61) rises when
// a count of 0xFFFF in mode 0 has run out, about 55 ms later.
const uint16_t pit_control = 0x43, pit_counter2 = 0x42, pit_speaker = 0x61;
const uint8_t pit_gate = 0x01, pit_speaker_on = 0x02, pit_out = 0x20;
// An upper bound on the polls of the output bit, far above 55 ms of port reads,
// so that a timer whose output never rises cannot stop the start-up.
const uint32_t pit_max_polls = 1u << 24;

bool calibrate_with_pit(void) {
  uint64_t start = vorn_get_tsc();
  vorn_outb(vorn_inb(pit_speaker) & ~(pit_gate | pit_speaker_on), pit_speaker);
  vorn_outb(0xb0, pit_control);  // channel 2, low then high byte, mode 0, binary
  vorn_outb(0xff, pit_counter2);
  vorn_outb(0xff, pit_counter2);
  vorn_outb((vorn_inb(pit_speaker) & ~pit_speaker_on) | pit_gate, pit_speaker);
  bool ok = false;
  if (!(vorn_inb(pit_speaker) & pit_out)) {
    for (uint32_t polls = 0; polls < pit_max_polls; polls++)
      if (vorn_inb(pit_speaker) & pit_out) {
        ok = true;
        break;
      }
  }
  vorn_outb(vorn_inb(pit_speaker) & ~(pit_gate | pit_speaker_on), pit_speaker);
  if (!ok) return false;
  uint64_t end = vorn_get_tsc();
  return end > start && set_rate(55, end - start);
}

bool calibrate_with_stall(void) {
  uint64_t start = vorn_get_tsc();
  vorn_efi_stall(1000);
  uint64_t end = vorn_get_tsc();
  return end > start && set_rate(1, end - start);
}

}  // namespace

// Counter ticks across num_pm_ticks ticks of the power-management timer at
// port pmtimer, or 0 when the timer misbehaves.
uint64_t vorn_pmtimer_wait_count_tsc(uint16_t pmtimer, uint16_t num_pm_ticks) {
  uint64_t start = vorn_inl(pmtimer) & 0xffffff;
  uint64_t start_tsc = vorn_get_tsc();
  uint64_t end = start + num_pm_ticks;
  uint64_t iterations = 0;
  int bad_reads = 0;
  for (;;) {
    uint64_t cur = vorn_inl(pmtimer) & 0xffffff;
    uint64_t cur_tsc = vorn_get_tsc();
    iterations++;
    if (cur == 0 || cur == 0xffffff) {
      bad_reads++;
      vorn_dprintf("pmtimer", "pmtimer: 0x%lx bad_reads: %d\n", (unsigned long)cur, bad_reads);
      if (bad_reads == 10) {
        vorn_dprintf("pmtimer", "timer is broken; giving up.\n");
        return 0;
      }
      continue;
    }
    // The 24-bit timer wrapped since the start.
    if (cur < start) cur += 1 << 24;
    if (cur >= end) {
      vorn_dprintf("pmtimer", "pmtimer delta is 0x%lx\n", (unsigned long)(cur - start));
      vorn_dprintf("pmtimer", "tsc delta is 0x%lx\n", (unsigned long)(cur_tsc - start_tsc));
      return cur_tsc - start_tsc;
    }
    if (iterations > 8 * (uint64_t)num_pm_ticks || cur_tsc - start_tsc > 40000000) {
      vorn_dprintf("pmtimer", "pmtimer delta is 0x%lx (%u iterations)\n",
                   (unsigned long)(cur - start), (unsigned)iterations);
      vorn_dprintf("pmtimer", "tsc delta is implausible: 0x%lx\n",
                   (unsigned long)(cur_tsc - start_tsc));
      return 0;
    }
  }
}

// Checks for the counter, records the time origin, calibrates the rate and
// installs the counter as the clock.
void vorn_tsc_init(void) {
  uint32_t a, b, c, d = 0;
  if (vorn_cpu_is_cpuid_supported()) vorn_cpuid(1, &a, &b, &c, &d);
  if (!(d & (1u << 4))) vorn_fatal("no TSC found");
  tsc_boot_time = vorn_get_tsc();
  if (!calibrate_with_pmtimer() && !calibrate_with_pit() && !calibrate_with_stall())
    vorn_tsc_rate = 5368;
  vorn_install_get_time_ms(tsc_get_time_ms);
}
