// SPDX-License-Identifier: GPL-3.0-or-later
// Network cards of the simulated firmware (Simple Network Protocol handles).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct simfw;

// One card: a TAP device of the host whose frames the card sends and
// receives, with optional faults injected by a seeded generator so that a
// bad link is the same on every run.
struct simfw_net_card {
  std::string tap;         // the TAP device (it must exist or may be created)
  uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  bool mac_given = false;
  double loss = 0, dup = 0, reorder = 0, truncate = 0;  // probabilities per frame
  uint64_t seed = 1;
  // Boot device: the firmware did a DHCPv4 exchange on this card ("dhcp") or
  // takes the acknowledgement from a file, and the image was loaded from it.
  std::string boot;
};

// The cards asked for on the command line; none by default.
struct simfw_net_options {
  std::vector<simfw_net_card> cards;
};

// Takes a network option of vorn-emu at argv[*i]; true when it was one.
bool simfw_net_parse_option(const char *program, int argc, char **argv, int *i,
                            simfw_net_options *opt);
// The help text of the network options ("" when there are none).
const char *simfw_net_usage(void);
// Offers the cards as firmware handles; false with *error on failure.
bool simfw_net_init(simfw *fw, std::string *error);
void simfw_net_fini(simfw *fw);
