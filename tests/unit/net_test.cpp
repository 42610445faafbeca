// SPDX-License-Identifier: GPL-3.0-or-later
// The network core: address texts and parsing, interfaces and their
// variables, routes and routing, the link-layer cache, network buffers, card
// polling, network device names, network files over a protocol of the test's
// own, the configuration-file search, and the priority queue.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include "kern/kern.h"
#include "normal/autoload.h"
#include <vorn/command.h>
#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mod/net.h>
#include <vorn/mod/priority_queue.h>
#include <vorn/term.h>
#include <vorn/time.h>

extern "C" void vorn_mod_init_net(vorn_dl_t);
extern "C" void vorn_mod_fini_net(void);

namespace {

using addr_t = vorn_net_network_level_address_t;
using hwaddr_t = vorn_net_link_level_address_t;

// Collects console output until somebody clears it, so a test clears it before a command whose
// output it compares.
std::string printed;
void capture(const char *s) { printed += s; }

uint64_t clock_ms;
// Each reading moves time on by one millisecond, so a loop that waits for a timeout ends after a
// limited number of readings without real waiting. A test can also jump ahead by adding to
// clock_ms.
uint64_t test_clock() { return ++clock_ms; }

// ---- a card of the test's own ----

std::deque<vorn_netbuff_t> frames;  // what the card will receive
int card_opens, card_closes, card_recvs;
vorn_err_t card_open(vorn_net_card_t) {
  card_opens++;
  return VORN_ERR_NONE;
}
void card_close(vorn_net_card_t) { card_closes++; }
vorn_err_t card_send(vorn_net_card_t, vorn_netbuff_t) { return VORN_ERR_NONE; }
// Counts the call before looking at the queue, so polls that find nothing are visible too. A frame
// leaves the queue without being freed, which makes it the caller's.
vorn_netbuff_t card_recv(vorn_net_card_t) {
  card_recvs++;
  if (frames.empty())
    return nullptr;
  vorn_netbuff_t nb = frames.front();
  frames.pop_front();
  return nb;
}
// The values are positional and must follow the order of the struct's fields.
vorn_net_card_driver driver = {nullptr, nullptr, "testnet", card_open, card_close, card_send,
                               card_recv};
// One card shared by the whole suite, so a test that changes or unregisters it has to put it back
// for the next one.
vorn_net_card card0;

// The length comes from the vector, which must fit the address array. The type is Ethernet
// whatever the length.
hwaddr_t mac(std::vector<uint8_t> b) {
  hwaddr_t h = {};
  h.type = VORN_NET_LINK_LEVEL_PROTOCOL_ETHERNET;
  h.len = (uint8_t)b.size();
  std::copy(b.begin(), b.end(), h.mac);
  return h;
}

// A text that does not parse fails the test but does not stop it, and the caller goes on with
// whatever the address then holds.
addr_t parse(const char *s) {
  addr_t a = {};
  EXPECT_EQ(vorn_net_resolve_address(s, &a), VORN_ERR_NONE) << s << ": " << vorn_errmsg;
  return a;
}
std::string text(const addr_t &a) {
  char buf[VORN_NET_MAX_STR_ADDR_LEN];
  vorn_net_addr_to_str(&a, buf);
  return buf;
}
std::string text(const hwaddr_t &h) {
  char buf[VORN_NET_MAX_STR_HWADDR_LEN];
  vorn_net_hwaddr_to_str(&h, buf);
  return buf;
}
// The marker keeps a missing variable apart from an empty one.
std::string var(const std::string &name) {
  const char *v = vorn_env_get(name.c_str());
  return v ? v : "<unset>";
}

// ---- a disk whose filesystem records every file open ----

std::vector<std::string> opened;
// Maps a path, without the device part, to its content. Only the size of the content is used,
// since cfs_read delivers no bytes.
std::map<std::string, std::string> cfg_files;
vorn_err_t cdisk_open(const char *name, struct vorn_disk *disk) {
  if (strcmp(name, "cfgdisk") != 0)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "not the test disk");
  disk->total_sectors = 64;
  return VORN_ERR_NONE;
}
struct vorn_disk_dev cfg_disk = {"cfgdisk", 96, vorn_test::blank_disk_iterate, cdisk_open,
                                 vorn_test::blank_disk_close, vorn_test::blank_disk_read, nullptr,
                                 nullptr};
vorn_err_t cfs_dir(vorn_device_t device, const char *, vorn_fs_dir_hook_t, void *) {
  // Accepts nothing but the test disk, so that probing other devices in this process does not end
  // up at this filesystem.
  if (!device || !device->disk || device->disk->dev != &cfg_disk)
    return vorn_error(VORN_ERR_BAD_FS, "not the test filesystem");
  return VORN_ERR_NONE;
}
vorn_err_t cfs_open(struct vorn_file *file, const char *path) {
  // Logged before the check for existence, so failed tries are recorded too. The configuration
  // search test depends on this to compare the order of its attempts.
  opened.push_back(path);
  if (!cfg_files.count(path))
    return vorn_error(VORN_ERR_FILE_NOT_FOUND, "file `%s' not found", path);
  file->size = cfg_files[path].size();
  return VORN_ERR_NONE;
}
vorn_ssize_t cfs_read(struct vorn_file *, char *, vorn_size_t) { return 0; }
struct vorn_fs cfg_fs = {.name = "cfgtestfs", .fs_dir = cfs_dir, .fs_open = cfs_open,
                         .fs_read = cfs_read};

// ---- an application protocol of the test's own ----

// "tftp" files: the content is the path repeated; "/stall" never delivers.
int proto_opens, proto_closes, proto_seeks;
// Every entry carries its own number, so data from a wrong offset does not compare equal. For "/x"
// the text has 168890 bytes, enough for the seek to 60000 in the file test.
std::string content_of(const std::string &path) {
  std::string s;
  for (int i = 0; i < 20000; i++)
    s += path + ":" + std::to_string(i) + ";";
  return s;
}
// Splits the data into packets of at most chunk bytes and appends them to the location's queue.
// The 168890 bytes of "/x" make 120 packets of 1400 and a last one of 890.
void queue_data(vorn_net_location *loc, const std::string &data, size_t chunk) {
  for (size_t off = 0; off < data.size(); off += chunk) {
    size_t n = std::min(chunk, data.size() - off);
    vorn_netbuff_t nb = vorn_netbuff_alloc(n);
    ASSERT_NE(nb, nullptr);
    // The put moves the tail so that the packet covers n bytes, and the copy then fills them.
    ASSERT_EQ(vorn_netbuff_put(nb, n), VORN_ERR_NONE);
    memcpy(nb->data, data.data() + off, n);
    ASSERT_EQ(vorn_net_put_packet(&loc->packs, nb), VORN_ERR_NONE);
  }
}
// The whole file is queued during the open, so later reads need no traffic from the card.
vorn_err_t proto_open(vorn_file_t file, const char *path) {
  proto_opens++;
  vorn_net_location *loc = vorn_net_location_of(file->device->net);
  if (strcmp(path, "/missing") == 0)
    return vorn_error(VORN_ERR_FILE_NOT_FOUND, "file `%s' not found", path);
  if (strcmp(path, "/stall") == 0) {
    // Promises 100 bytes but queues none and leaves eof clear, so a reader can only give up by
    // timeout.
    file->size = 100;
    return VORN_ERR_NONE;
  }
  std::string data = content_of(path);
  file->size = data.size();
  queue_data(loc, data, 1400);
  loc->eof = 1;
  return VORN_ERR_NONE;
}
vorn_err_t proto_close(vorn_file_t) {
  proto_closes++;
  return VORN_ERR_NONE;
}
vorn_net_app_protocol test_tftp = {nullptr, nullptr, "tftp", nullptr, proto_open, nullptr,
                                   proto_close, nullptr};

class NetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vorn_test::boot();
    vorn_install_get_time_ms(test_clock);
    vorn_disk_dev_register(&cfg_disk);
    vorn_fs_register(&cfg_fs);
    card0.name = "card0";
    card0.driver = &driver;
    card0.default_address = mac({0x52, 0x54, 0x00, 0x12, 0x34, 0x56});
    card0.idle_poll_delay_ms = 1000;
    vorn_net_card_register(&card0);
  }
  void SetUp() override {
    printed.clear();
    saved_xputs_ = vorn_xputs;
    vorn_xputs = capture;
    vorn_errno = VORN_ERR_NONE;
    card_opens = card_closes = card_recvs = 0;
    proto_opens = proto_closes = proto_seeks = 0;
    card0.flags = 0;
    // Earlier tests may have sent (an address lookup opens the card).
    card0.opened = 0;
  }
  void TearDown() override {
    vorn_xputs = saved_xputs_;
    // Every interface and route goes.
    while (vorn_net_network_level_interfaces)
      vorn_net_del_addr(vorn_net_network_level_interfaces);
    while (vorn_net_routes)
      EXPECT_EQ(vorn_test::run((std::string("net_del_route ") + vorn_net_routes->name).c_str()),
                VORN_ERR_NONE);
    vorn_net_app_level_unregister(&test_tftp);
    vorn_errno = VORN_ERR_NONE;
  }
  static std::string routes() {
    printed.clear();
    EXPECT_EQ(vorn_test::run("net_ls_routes"), VORN_ERR_NONE);
    return printed;
  }
  void (*saved_xputs_)(const char *) = nullptr;
};

TEST_F(NetTest, AddressTexts) {
  struct tcase {
    const char *in;
    const char *out;  // null: not an address
  } cases[] = {
      {"192.168.0.1", "192.168.0.1"},
      {"0x0a.0.0.010", "10.0.0.8"},  // C-style numbers
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4 ", nullptr},
      {"fe80::1", "fe80:0:0:0:0:0:0:1"},
      {"[fe80::21b:21ff:fe00:1]", "fe80:0:0:0:21b:21ff:fe00:1"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"::1", "0:0:0:0:0:0:0:1"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {"12345::", nullptr},
      {"1:", nullptr},
      {"[fe80::1", nullptr},
      {"example.com", nullptr},  // no name resolver yet
      {"", nullptr},
  };
  for (const tcase &c : cases) {
    addr_t a = {};
    // Cleared for each row, so that an expected error in one row does not carry over into the
    // next.
    vorn_errno = VORN_ERR_NONE;
    vorn_err_t err = vorn_net_resolve_address(c.in, &a);
    if (c.out) {
      EXPECT_EQ(err, VORN_ERR_NONE) << c.in;
      EXPECT_EQ(text(a), c.out) << c.in;
    } else {
      EXPECT_EQ(err, VORN_ERR_NET_BAD_ADDRESS) << c.in;
      // Only the end is compared, which leaves room for text in front of the message.
      EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, std::string("unresolvable address ") + c.in))
          << vorn_errmsg;
    }
  }
  addr_t t = {};
  // A zeroed address has type 0, which has a text of its own. Type 7 is not known and shows up as
  // a number.
  EXPECT_EQ(text(t), "temporary");
  t.type = 7;
  EXPECT_EQ(text(t), "Unknown address type 7");
  EXPECT_EQ(text(mac({0x52, 0x54, 0, 0xab, 0xcd, 0xef})), "52:54:00:ab:cd:ef");
  hwaddr_t big = mac({});
  // One byte more than the 32-byte address that the configuration search test uses. The conversion
  // must give an empty string and report the length on the console.
  big.len = 33;
  EXPECT_EQ(text(big), "");
  EXPECT_EQ(printed, "Unsupported hw address type 1 len 33\n");
}

TEST_F(NetTest, NetworkAddressesWithMasks) {
  struct tcase {
    const char *in;
    // Type 1 is IPv4 and 2 is IPv6, while 0 marks a row that must be refused. Without a slash the
    // mask covers the whole address, 32 or 128 bits.
    int type, mask;
  } cases[] = {
      {"10.0.0.0/8", 1, 8}, {"10.0.0.0", 1, 32},   {"fe80::/64", 2, 64},
      {"fe80::", 2, 128},    {"0.0.0.0/0", 1, 0},   {"10.0.0.0/33", 0, 0},
      {"10.0.0.0/", 0, 0},   {"10.0.0.0/8x", 0, 0}, {"fe80::/129", 0, 0},
      {"host/8", 0, 0},
  };
  for (const tcase &c : cases) {
    vorn_net_network_level_netaddress_t n = {};
    vorn_errno = VORN_ERR_NONE;
    vorn_err_t err = vorn_net_resolve_net_address(c.in, &n);
    if (c.type) {
      EXPECT_EQ(err, VORN_ERR_NONE) << c.in;
      EXPECT_EQ((int)n.type, c.type) << c.in;
      // The mask size is kept in a different member for each address family, so the type decides
      // which one to read.
      EXPECT_EQ(c.type == 1 ? n.ipv4.masksize : n.ipv6.masksize, c.mask) << c.in;
    } else {
      EXPECT_EQ(err, VORN_ERR_NET_BAD_ADDRESS) << c.in;
      EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg,
                                       std::string("unrecognised network address `") + c.in + "'"));
    }
  }
}

TEST_F(NetTest, AddAddressCreatesClassfulRouteAndReadOnlyVariables) {
  struct tcase {
    const char *addr;
    const char *route;  // null: none
  } cases[] = {
      {"10.1.2.3", "a:local 10.0.0.0/8 a\n"},
      {"172.16.0.5", "a:local 172.16.0.0/16 a\n"},
      {"192.168.7.9", "a:local 192.168.7.0/24 a\n"},
      {"224.0.0.1", nullptr},
  };
  for (const tcase &c : cases) {
    std::string line = std::string("net_add_addr a card0 ") + c.addr;
    ASSERT_EQ(vorn_test::run(line.c_str()), VORN_ERR_NONE) << line << ": " << vorn_errmsg;
    EXPECT_EQ(routes(), c.route ? c.route : "") << c.addr;
    EXPECT_EQ(var("net_a_ip"), c.addr);
    EXPECT_EQ(var("net_a_mac"), "52:54:00:12:34:56");
    ASSERT_EQ(vorn_test::run("net_del_addr a"), VORN_ERR_NONE);
    EXPECT_EQ(routes(), "") << "the interface's routes go with it";
  }
  ASSERT_EQ(vorn_test::run("net_add_addr a card0 10.1.2.3"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("net_a_ip", "1.1.1.1"), VORN_ERR_ACCESS_DENIED);
  EXPECT_EQ(var("net_a_ip"), "10.1.2.3");
  printed.clear();
  EXPECT_EQ(vorn_test::run("net_ls_addr"), VORN_ERR_NONE);
  EXPECT_EQ(printed, "a 52:54:00:12:34:56 10.1.2.3\n");
  printed.clear();
  EXPECT_EQ(vorn_test::run("net_ls_cards"), VORN_ERR_NONE);
  EXPECT_EQ(printed, "card0 52:54:00:12:34:56\n");
  // The default interface variables forward to the interface's.
  EXPECT_EQ(vorn_env_set("net_default_interface", "a"), VORN_ERR_NONE);
  EXPECT_EQ(var("net_default_ip"), "10.1.2.3");
  EXPECT_EQ(var("net_default_mac"), "52:54:00:12:34:56");
  EXPECT_NE(vorn_env_set("net_default_ip", "1.1.1.1"), VORN_ERR_NONE);
  EXPECT_EQ(var("net_default_ip"), "10.1.2.3");
  vorn_env_unset("net_default_interface");
}

TEST_F(NetTest, AddressCommandErrors) {
  ASSERT_EQ(vorn_test::run("net_add_addr p card0 10.0.0.1"), VORN_ERR_NONE);
  // A new interface goes to the head of the list, so this marks p, the one just added.
  vorn_net_network_level_interfaces->flags |= VORN_NET_INTERFACE_PERMANENT;
  struct tcase {
    const char *line;
    vorn_err_t err;
    const char *msg;
  } cases[] = {
      {"net_add_addr a card0", VORN_ERR_BAD_ARGUMENT, "three arguments expected"},
      {"net_add_addr a nocard 10.0.0.1", VORN_ERR_BAD_ARGUMENT, "card not found"},
      {"net_add_addr a card0 10.0.0.300", VORN_ERR_NET_BAD_ADDRESS, "unresolvable address 10.0.0.300"},
      {"net_del_addr", VORN_ERR_BAD_ARGUMENT, "one argument expected"},
      {"net_del_addr nobody", VORN_ERR_BAD_ARGUMENT, "address not found"},
      {"net_del_addr p", VORN_ERR_IO, "you can't delete this address"},
      {"net_add_route r 10.0.0.0/8", VORN_ERR_BAD_ARGUMENT, "three arguments expected"},
      {"net_add_route r 10.0.0.0/8 nosuch", VORN_ERR_BAD_ARGUMENT,
       "unrecognised network interface `nosuch'"},
      {"net_add_route r 10.0.0.0/40 p", VORN_ERR_NET_BAD_ADDRESS,
       "unrecognised network address `10.0.0.0/40'"},
      {"net_del_route", VORN_ERR_BAD_ARGUMENT, "one argument expected"},
  };
  for (const tcase &c : cases) {
    EXPECT_EQ(vorn_test::run(c.line), c.err) << c.line;
    EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, c.msg)) << c.line << ": " << vorn_errmsg;
  }
  card0.flags = VORN_NET_CARD_NO_MANUAL_INTERFACES;
  EXPECT_EQ(vorn_test::run("net_add_addr a card0 10.0.0.2"), VORN_ERR_IO);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "this card doesn't support address addition"));
  // Takes the permanent mark off again before the teardown, whose loop runs until no interface is
  // left.
  vorn_net_network_level_interfaces->flags = 0;
}

TEST_F(NetTest, RoutingPicksTheLongestPrefixAndFindsLoops) {
  ASSERT_EQ(vorn_test::run("net_add_addr i card0 192.168.1.1"), VORN_ERR_NONE);
  ASSERT_EQ(vorn_test::run("net_add_addr j card0 192.168.2.1"), VORN_ERR_NONE);
  vorn_net_interface_t j = vorn_net_network_level_interfaces, i = j->next;
  for (const char *line : {"net_add_route r8 10.0.0.0/8 i", "net_add_route r16 10.1.0.0/16 j",
                           "net_add_route dflt 0.0.0.0/0 gw 192.168.1.254",
                           "net_add_route g1 172.20.0.0/16 gw 172.21.0.1",
                           "net_add_route g2 172.21.0.0/16 gw 172.20.0.1",
                           "net_add_route v6 fe80::/64 j"})
    ASSERT_EQ(vorn_test::run(line), VORN_ERR_NONE) << line << ": " << vorn_errmsg;
  struct tcase {
    const char *dest;
    vorn_net_interface_t inf;
    const char *gw;
    vorn_err_t err;
  } cases[] = {
      {"10.1.2.3", j, "10.1.2.3", VORN_ERR_NONE},
      {"10.2.0.1", i, "10.2.0.1", VORN_ERR_NONE},
      {"192.168.2.77", j, "192.168.2.77", VORN_ERR_NONE},
      {"8.8.8.8", i, "192.168.1.254", VORN_ERR_NONE},  // via the gateway's network
      {"172.20.5.5", nullptr, nullptr, VORN_ERR_NET_ROUTE_LOOP},
      {"fe80::5", j, "fe80:0:0:0:0:0:0:5", VORN_ERR_NONE},
      {"2001:db8::1", nullptr, nullptr, VORN_ERR_NET_NO_ROUTE},
  };
  for (const tcase &c : cases) {
    addr_t gw = {};
    vorn_net_interface_t inf = nullptr;
    vorn_err_t err = vorn_net_route_address(parse(c.dest), &gw, &inf);
    EXPECT_EQ(err, c.err) << c.dest;
    if (err == VORN_ERR_NONE) {
      EXPECT_EQ(inf, c.inf) << c.dest;
      EXPECT_EQ(text(gw), c.gw) << c.dest;
    }
  }
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "destination unreachable"));
  {
    addr_t g;
    vorn_net_interface_t n;
    EXPECT_EQ(vorn_net_route_address(parse("172.20.5.5"), &g, &n), VORN_ERR_NET_ROUTE_LOOP);
  }
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "route loop detected"));
  // net_del_route removes every route of the name.
  ASSERT_EQ(vorn_test::run("net_add_route r8 11.0.0.0/8 j"), VORN_ERR_NONE);
  ASSERT_EQ(vorn_test::run("net_del_route r8"), VORN_ERR_NONE);
  std::string r = routes();
  EXPECT_EQ(r.find("r8 "), std::string::npos) << r;
  EXPECT_NE(r.find("r16 10.1.0.0/16 j\n"), std::string::npos) << r;
  EXPECT_NE(r.find("dflt 0.0.0.0/0 gw 192.168.1.254\n"), std::string::npos) << r;
  EXPECT_NE(r.find("v6 fe80:0:0:0:0:0:0:0/64 j\n"), std::string::npos) << r;
  // Deleting an interface removes the routes through it.
  vorn_net_del_addr(j);
  addr_t gw;
  vorn_net_interface_t inf = nullptr;
  ASSERT_EQ(vorn_net_route_address(parse("10.1.2.3"), &gw, &inf), VORN_ERR_NONE);
  EXPECT_EQ(inf, i);
}

TEST_F(NetTest, LinkLayerResolution) {
  ASSERT_EQ(vorn_test::run("net_add_addr a card0 10.0.0.1"), VORN_ERR_NONE);
  vorn_net_interface_t a = vorn_net_network_level_interfaces;
  struct tcase {
    const char *addr;
    const char *hw;  // null: not resolvable (times out)
  } cases[] = {
      {"255.255.255.255", "ff:ff:ff:ff:ff:ff"},
      {"ff02::1", "ff:ff:ff:ff:ff:ff"},
      {"ff02::1:ff00:1", "33:33:ff:00:00:01"},
      {"10.0.0.9", nullptr},
  };
  for (const tcase &c : cases) {
    hwaddr_t hw = {};
    addr_t ad = parse(c.addr);
    vorn_err_t err = vorn_net_link_layer_resolve(a, &ad, &hw);
    if (c.hw) {
      EXPECT_EQ(err, VORN_ERR_NONE) << c.addr;
      EXPECT_EQ(text(hw), c.hw) << c.addr;
    } else {
      EXPECT_EQ(err, VORN_ERR_TIMEOUT) << c.addr;
      EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "timeout: could not resolve hardware address"));
      // The failed lookup must not leave an entry behind.
      EXPECT_FALSE(vorn_net_link_layer_resolve_check(a, &ad));
    }
  }
  addr_t peer = parse("10.0.0.9");
  hwaddr_t m1 = mac({2, 0, 0, 0, 0, 1}), m2 = mac({2, 0, 0, 0, 0, 2}), got;
  vorn_net_link_layer_add_address(&card0, &peer, &m1, 0);
  vorn_net_link_layer_add_address(&card0, &peer, &m2, 0);  // no override: stays m1
  ASSERT_EQ(vorn_net_link_layer_resolve(a, &peer, &got), VORN_ERR_NONE);
  EXPECT_EQ(text(got), "02:00:00:00:00:01");
  // The last argument allows an existing entry to be replaced, so m2 now takes the place of m1.
  vorn_net_link_layer_add_address(&card0, &peer, &m2, 1);
  ASSERT_EQ(vorn_net_link_layer_resolve(a, &peer, &got), VORN_ERR_NONE);
  EXPECT_EQ(text(got), "02:00:00:00:00:02");
  EXPECT_TRUE(vorn_net_link_layer_resolve_check(a, &peer));
  // The table holds 256 entries and reuses the oldest slot.
  for (int k = 0; k < 256; k++) {
    addr_t other = parse(("10.1." + std::to_string(k / 256) + "." + std::to_string(k % 256)).c_str());
    vorn_net_link_layer_add_address(&card0, &other, &m1, 0);
  }
  EXPECT_FALSE(vorn_net_link_layer_resolve_check(a, &peer));
  addr_t bad = {};
  bad.type = 9;
  EXPECT_EQ(vorn_net_link_layer_resolve(a, &bad, &got), VORN_ERR_BUG);
}

TEST_F(NetTest, LinkLocalInterfaceAndMaskSizes) {
  vorn_net_interface_t ll = vorn_net_ipv6_get_link_local(&card0, &card0.default_address);
  ASSERT_NE(ll, nullptr);
  EXPECT_STREQ(ll->name, "card0:link");
  // Derived from the hardware address: the 0x02 bit of the first byte is flipped, turning 52 into
  // 50, and ff:fe goes into the middle. So 52:54:00:12:34:56 gives 5054:ff:fe12:3456.
  EXPECT_EQ(text(ll->address), "fe80:0:0:0:5054:ff:fe12:3456");
  // The colon in the interface name becomes an underscore in the variable name.
  EXPECT_EQ(var("net_card0_link_ip"), "fe80:0:0:0:5054:ff:fe12:3456");
  // Asking again for the same hardware address must return the existing interface and not add a
  // second one.
  EXPECT_EQ(vorn_net_ipv6_get_link_local(&card0, &card0.default_address), ll);
  hwaddr_t other = mac({0x52, 0x54, 0, 0xaa, 0xbb, 0xcc});
  vorn_net_interface_t ll2 = vorn_net_ipv6_get_link_local(&card0, &other);
  ASSERT_NE(ll2, nullptr);
  // For an address other than the card's default one, the name includes the address, which keeps
  // the two interfaces apart.
  EXPECT_STREQ(ll2->name, "card0:52:54:00:aa:bb:cc:link");
  struct {
    const char *addr;
    // The result is the position of the last set bit, counted from 1 at the top, and not the
    // number of leading ones. So ::1 gives 128, fe80::2 gives 127 and 8000:: gives 1, while an
    // address without set bits gives 0.
    int mask;
  } masks[] = {{"::", 0}, {"::1", 128}, {"ffff:ffff:ffff:ffff::", 64}, {"8000::", 1},
               {"fe80::2", 127}};
  for (auto &m : masks)
    EXPECT_EQ(vorn_ipv6_get_masksize(parse(m.addr).ipv6), m.mask) << m.addr;
  ASSERT_EQ(vorn_net_add_ipv6_local(ll, 64), VORN_ERR_NONE);
  EXPECT_EQ(routes(), "card0:link:local fe80:0:0:0:0:0:0:0/64 card0:link\n");
}

TEST_F(NetTest, NetworkBuffers) {
  struct {
    vorn_size_t ask, storage;
  } sizes[] = {{0, 2048}, {100, 2048}, {2048, 2048}, {2049, 4096}};
  for (auto &s : sizes) {
    vorn_netbuff_t nb = vorn_netbuff_alloc(s.ask);
    ASSERT_NE(nb, nullptr);
    EXPECT_EQ((vorn_size_t)(nb->end - nb->head), s.storage) << s.ask;
    EXPECT_EQ(nb->data, nb->head);
    EXPECT_EQ(nb->tail, nb->head);
    EXPECT_EQ((uint8_t *)nb, nb->end);
    (void)vorn_netbuff_free(nb);  // freeing cannot fail
  }
  vorn_netbuff_t nb = vorn_netbuff_make_pkt(100);
  ASSERT_NE(nb, nullptr);
  EXPECT_EQ(nb->data - nb->head, 512);
  EXPECT_EQ(nb->tail - nb->data, 100);
  EXPECT_EQ(vorn_netbuff_push(nb, 512), VORN_ERR_NONE);
  EXPECT_EQ(vorn_netbuff_push(nb, 1), VORN_ERR_BUG);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "push out of the packet range."));
  EXPECT_EQ(vorn_netbuff_put(nb, 1 << 20), VORN_ERR_BUG);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "put out of the packet range."));
  EXPECT_EQ(vorn_netbuff_unput(nb, 1 << 20), VORN_ERR_BUG);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "unput out of the packet range."));
  EXPECT_EQ(vorn_netbuff_pull(nb, 1 << 20), VORN_ERR_BUG);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "pull out of the packet range."));
  EXPECT_EQ(vorn_netbuff_reserve(nb, 1 << 20), VORN_ERR_BUG);
  EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, "reserve out of the packet range."));
  EXPECT_EQ(vorn_netbuff_clear(nb), VORN_ERR_NONE);
  EXPECT_EQ(nb->data, nb->head);
  (void)vorn_netbuff_free(nb);  // freeing cannot fail
}

TEST_F(NetTest, CardsArePolledOnlyWithInterfaces) {
  frames.push_back(vorn_netbuff_alloc(60));
  int stop = 0;
  vorn_net_poll_cards(5, &stop);
  // The waiting frame must stay untouched, since a card without interfaces is neither opened nor
  // read.
  EXPECT_EQ(card_recvs, 0);
  EXPECT_EQ(card_opens, 0);
  ASSERT_EQ(vorn_test::run("net_add_addr a card0 10.0.0.1"), VORN_ERR_NONE);
  vorn_net_poll_cards(5, &stop);
  // Adding the address is not what this checks for: the card must have been opened exactly once by
  // the time the poll is done.
  EXPECT_EQ(card_opens, 1);
  EXPECT_TRUE(frames.empty());
  EXPECT_TRUE(card0.opened);
  // Key reads poll the cards once their idle delay has passed.
  int before = card_recvs;
  // Far beyond the card's idle delay of 1000 ms, so the next key read has to poll.
  clock_ms += 5000;
  (void)vorn_getkey_noblock();
  EXPECT_GT(card_recvs, before);
  before = card_recvs;
  (void)vorn_getkey_noblock();
  // The second key read comes shortly after the first on the test clock, well within the delay.
  EXPECT_EQ(card_recvs, before) << "polled again before the idle delay";
  // Unregistering the card closes it and takes its interfaces.
  vorn_net_card_unregister(&card0);
  EXPECT_EQ(card_closes, 1);
  EXPECT_EQ(vorn_net_network_level_interfaces, nullptr);
  // The suite setup registers the card only once, so it has to be made ready and registered again
  // for the tests that follow.
  card0.num_ifaces = 0;
  vorn_net_card_register(&card0);
}

TEST_F(NetTest, DeviceNames) {
  vorn_net_app_level_register(&test_tftp);
  vorn_net_app_protocol http = test_tftp;
  http.name = "http";
  vorn_net_app_level_register(&http);
  struct tcase {
    const char *name;
    const char *server;  // null: the open fails
    int port;
    const char *msg;
  } cases[] = {
      {"tftp,10.0.0.1:69", "10.0.0.1", 69, nullptr},
      {"tftp,10.0.0.1", "10.0.0.1", 0, nullptr},
      {"http,fe80::1", "[fe80::1]", 0, nullptr},
      {"http,[fe80::1]:8080", "[fe80::1]", 8080, nullptr},
      {"http,[fe80::1]", "[fe80::1]", 0, nullptr},
      {"pxe:10.0.0.7", "10.0.0.7", 0, nullptr},
      {"http,10.0.0.1:65536", nullptr, 0, "bad port number"},
      {"http,10.0.0.1:", nullptr, 0, "bad port number"},
      {"http,[fe80::1", nullptr, 0, "mismatched [ in address"},
      {"http,[fe80::1]x", nullptr, 0, "bad port number"},
      {"tftp", nullptr, 0, "no server is specified"},
      {"pxe", nullptr, 0, "no server is specified"},
      {"gopher,10.0.0.1", nullptr, 0, "disk `gopher,10.0.0.1' not found"},
      // Not network names: the disk layer's own message stays.
      {"cfgdisk,msdos1", nullptr, 0, "no such partition"},
      {"nodisk", nullptr, 0, "disk `nodisk' not found"},
  };
  for (const tcase &c : cases) {
    vorn_errno = VORN_ERR_NONE;
    vorn_device_t dev = vorn_device_open(c.name);
    if (!c.server) {
      EXPECT_EQ(dev, nullptr) << c.name;
      EXPECT_NE(vorn_errno, VORN_ERR_NONE) << c.name;
      if (!dev) {
        EXPECT_TRUE(vorn_test::ends_with(vorn_errmsg, c.msg)) << c.name << ": " << vorn_errmsg;
      }
      if (dev) {
        EXPECT_EQ(vorn_device_close(dev), VORN_ERR_NONE);
      }
      continue;
    }
    ASSERT_NE(dev, nullptr) << c.name << ": " << vorn_errmsg;
    ASSERT_NE(dev->net, nullptr);
    EXPECT_STREQ(dev->net->server, c.server) << c.name;
    EXPECT_EQ(vorn_net_location_of(dev->net)->port, c.port) << c.name;
    EXPECT_EQ(vorn_device_close(dev), VORN_ERR_NONE);
  }
  // With a default server, a protocol alone names it.
  EXPECT_EQ(vorn_env_set("net_default_server", "10.9.9.9"), VORN_ERR_NONE);
  EXPECT_EQ(var("pxe_default_server"), "10.9.9.9");
  vorn_device_t dev = vorn_device_open("pxe");
  ASSERT_NE(dev, nullptr) << vorn_errmsg;
  EXPECT_STREQ(dev->net->server, "10.9.9.9");
  EXPECT_EQ(vorn_net_location_of(dev->net)->protocol, &test_tftp);
  EXPECT_EQ(vorn_device_close(dev), VORN_ERR_NONE);
  vorn_net_app_level_unregister(&http);
}

TEST_F(NetTest, WithoutProtocolsNetworkNamesAreUnknownDevices) {
  vorn_env_unset("prefix");
  vorn_test::read_result r = vorn_test::read_vorn_file("(tftp,10.0.0.1)/vorn.cfg");
  // A build with the tftp module loads it on demand; its open then finds no
  // route (there is no interface). Without the module the name is unknown.
  bool have_tftp = false;
  for (const vorn_test::static_module *m = vorn_test::static_modules; m->name; m++)
    have_tftp |= strcmp(m->name, "tftp") == 0;
  if (have_tftp) {
    EXPECT_EQ(r.err, VORN_ERR_NET_NO_ROUTE) << r.msg;
  } else {
    EXPECT_EQ(r.err, VORN_ERR_UNKNOWN_DEVICE);
    EXPECT_TRUE(vorn_test::ends_with(r.msg, "disk `tftp,10.0.0.1' not found")) << r.msg;
  }
}

TEST_F(NetTest, NetworkFilesReadThroughTheProtocol) {
  vorn_net_app_level_register(&test_tftp);
  vorn_test::read_result r = vorn_test::read_vorn_file("(tftp,10.0.0.1)/boot/vorn.cfg",
                                                       vorn_test::raw_file_type, 777);
  ASSERT_TRUE(r.opened) << r.msg;
  EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  std::string want = content_of("/boot/vorn.cfg");
  EXPECT_EQ(r.size, want.size());
  EXPECT_EQ(std::string(r.data.begin(), r.data.end()), want);
  EXPECT_EQ(proto_opens, 1);
  EXPECT_EQ(proto_closes, 1);
  // Reading backwards reopens the transfer (the protocol cannot seek).
  vorn_file_t f = vorn_file_open("(tftp,10.0.0.1)/x", vorn_test::raw_file_type);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  want = content_of("/x");
  std::string buf(100, 0);
  vorn_file_seek(f, 60000);
  ASSERT_EQ(vorn_file_read(f, buf.data(), 100), 100);
  EXPECT_EQ(buf, want.substr(60000, 100));
  vorn_file_seek(f, 10);
  ASSERT_EQ(vorn_file_read(f, buf.data(), 100), 100);
  EXPECT_EQ(buf, want.substr(10, 100));
  EXPECT_EQ(proto_opens, 3);
  EXPECT_EQ(vorn_file_close(f), VORN_ERR_NONE);
  EXPECT_EQ(proto_closes, 3);
  // Errors of the protocol, and a transfer that never delivers.
  r = vorn_test::read_vorn_file("(tftp,10.0.0.1)/missing");
  EXPECT_EQ(r.err, VORN_ERR_FILE_NOT_FOUND);
  r = vorn_test::read_vorn_file("(tftp,10.0.0.1)/stall");
  EXPECT_TRUE(r.opened);
  EXPECT_EQ(r.err, VORN_ERR_TIMEOUT);
  EXPECT_TRUE(vorn_test::ends_with(r.msg, "timeout reading `/stall'")) << r.msg;
}

// The lookup formats "DIR/vorn.cfg" plus a machine-specific suffix into its
// buffer; a long link-level address must neither be cut nor overrun it.
TEST_F(NetTest, CfgsourceSearchStaysInsideTheBuffer) {
  ASSERT_EQ(vorn_test::run("net_add_addr eth card0 192.168.0.2"), VORN_ERR_NONE);
  const std::string dir = "(cfgdisk)/boot";
  const std::string base = "/boot/vorn.cfg-";
  // Nothing there: every form is tried in order and the buffer is restored.
  opened.clear();
  cfg_files.clear();
  EXPECT_EQ(normal_net_config_file(dir.c_str()), nullptr);
  EXPECT_EQ(vorn_errno, VORN_ERR_FILE_NOT_FOUND);
  std::vector<std::string> want = {base + "01-52-54-00-12-34-56"};
  for (const char *s : {"C0A80002", "C0A8000", "C0A800", "C0A80", "C0A8", "C0A", "C0", "C"})
    want.push_back(base + s);
  EXPECT_EQ(opened, want);
  // The client UUID comes first; the first form that exists wins.
  EXPECT_EQ(vorn_env_set("net_eth_clientuuid", "uuid-1"), VORN_ERR_NONE);
  cfg_files[base + "C0A8"] = "x";
  opened.clear();
  char *found = normal_net_config_file(dir.c_str());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), dir + "/vorn.cfg-C0A8");
  EXPECT_EQ(opened.front(), base + "uuid-1");
  vorn_free(found);
  // A client UUID from the network that would leave the directory is not used.
  for (const char *bad : {"../../etc/passwd", "a/b", "x y", "(hd0)", ""}) {
    EXPECT_EQ(vorn_env_set("net_eth_clientuuid", bad), VORN_ERR_NONE);
    opened.clear();
    found = normal_net_config_file(dir.c_str());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(opened.front(), base + "01-52-54-00-12-34-56") << bad;
    vorn_free(found);
  }
  vorn_env_unset("net_eth_clientuuid");

  // A 32-byte link-level address: "01-" and 95 characters.
  std::vector<uint8_t> longmac(32);
  for (int k = 0; k < 32; k++)
    longmac[k] = (uint8_t)(0xa0 + k);
  hwaddr_t lm = mac(longmac);
  addr_t v6 = parse("2001:db8:1234:5678:9abc:def0:1234:5678");
  ASSERT_NE(vorn_net_add_addr("long", &card0, &v6, &lm, 0), nullptr);
  std::string longname = "01-";
  for (int k = 0; k < 32; k++) {
    char b[4];
    snprintf(b, sizeof b, k ? "-%02x" : "%02x", 0xa0 + k);
    longname += b;
  }
  cfg_files.clear();
  cfg_files[base + longname] = "x";
  found = normal_net_config_file(dir.c_str());
  ASSERT_NE(found, nullptr) << vorn_errmsg;
  EXPECT_EQ(std::string(found), dir + "/vorn.cfg-" + longname);
  vorn_free(found);
  cfg_files.clear();
  cfg_files[base + "2001-db8-1234-5678-9abc-def0-1234-5678"] = "x";
  found = normal_net_config_file(dir.c_str());
  ASSERT_NE(found, nullptr) << vorn_errmsg;
  vorn_free(found);

  // A buffer with only 47 bytes of room: the long names are skipped and the
  // bytes past the end stay untouched.
  std::string path = dir + "/vorn.cfg";
  size_t size = path.size() + 47;
  std::vector<char> buf(size + 256, '#');
  memcpy(buf.data(), path.c_str(), path.size() + 1);
  cfg_files.clear();
  cfg_files[base + longname] = "x";
  opened.clear();
  EXPECT_EQ(vorn_net_search_cfgsource(buf.data(), size), VORN_ERR_FILE_NOT_FOUND);
  EXPECT_STREQ(buf.data(), path.c_str());
  EXPECT_EQ(std::count(buf.begin() + size, buf.end(), '#'), 256);
  for (const std::string &o : opened)
    EXPECT_LE(o.size() + 10, size) << o;
  // A buffer too small for anything, or not terminated inside its size.
  EXPECT_EQ(vorn_net_search_cfgsource(buf.data(), path.size() + 1), VORN_ERR_FILE_NOT_FOUND);
  EXPECT_STREQ(buf.data(), path.c_str());
  EXPECT_EQ(vorn_net_search_cfgsource(buf.data(), 5), VORN_ERR_FILE_NOT_FOUND);
  EXPECT_EQ(std::string(buf.data(), 5), path.substr(0, 5));
}

TEST_F(NetTest, PriorityQueueOrdersItsElements) {
  // The comparison makes smaller numbers come out first, which is why the loop below can walk the
  // sorted values upwards.
  vorn_priority_queue_t pq =
      vorn_priority_queue_new(sizeof(int), [](const void *a, const void *b) {
        int x = *(const int *)a, y = *(const int *)b;
        return x < y ? -1 : x > y;
      });
  ASSERT_NE(pq, nullptr);
  EXPECT_EQ(vorn_priority_queue_top(pq), nullptr);
  vorn_priority_queue_pop(pq);  // empty: nothing happens
  // A fixed seed keeps the sequence the same in every run.
  std::mt19937 rng(7);
  std::vector<int> values;
  for (int i = 0; i < 1000; i++) {
    // A thousand values from only 100 numbers guarantee duplicates, which the queue must keep.
    int v = (int)(rng() % 100);
    values.push_back(v);
    // The variable ends with each pass of the loop, so the queue has to store a copy of the
    // element and not the pointer.
    ASSERT_EQ(vorn_priority_queue_push(pq, &v), VORN_ERR_NONE);
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(vorn_priority_queue_size(pq), 1000u);
  for (int v : values) {
    // The pointer refers to the queue's own element, so it is read before the pop.
    int *top = (int *)vorn_priority_queue_top(pq);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(*top, v);
    vorn_priority_queue_pop(pq);
  }
  EXPECT_EQ(vorn_priority_queue_size(pq), 0u);
  vorn_priority_queue_destroy(pq);
}

// The read-only variables' hook is the module's code: unloading the module
// must not leave it behind.
TEST_F(NetTest, UnloadTakesTheVariableHooksAlong) {
  // The interface is there during the unload, so variables with hooks exist at that moment.
  ASSERT_EQ(vorn_test::run("net_add_addr a card0 10.0.0.1"), VORN_ERR_NONE);
  EXPECT_EQ(vorn_env_set("vorn_netfs_type", "x"), VORN_ERR_ACCESS_DENIED);
  vorn_mod_fini_net();
  // The core calls through these pointers, so they must be null once the module is gone.
  EXPECT_EQ(vorn_net_open, nullptr);
  EXPECT_EQ(vorn_net_poll_cards_idle, nullptr);
  EXPECT_EQ(vorn_command_find("net_add_addr"), nullptr);
  // The variable outlives the module but has become an ordinary one that accepts writes.
  EXPECT_EQ(vorn_env_set("net_a_ip", "1.2.3.4"), VORN_ERR_NONE);
  EXPECT_EQ(var("net_a_ip"), "1.2.3.4");
  EXPECT_EQ(vorn_env_set("vorn_netfs_type", "x"), VORN_ERR_NONE);
  // Later tests need the module again. The init must also restore the value and the write
  // protection of vorn_netfs_type, which was just overwritten.
  vorn_mod_init_net(nullptr);
  EXPECT_NE(vorn_command_find("net_add_addr"), nullptr);
  EXPECT_EQ(var("vorn_netfs_type"), "vorn");
  EXPECT_EQ(vorn_env_set("vorn_netfs_type", "x"), VORN_ERR_ACCESS_DENIED);
}

}  // namespace
