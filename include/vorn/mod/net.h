// SPDX-License-Identifier: GPL-3.0-or-later
// The network core ("net"): cards and their drivers, interfaces (addresses
// bound to cards), routes, the link-layer address cache, application
// protocols, network buffers and network locations used as devices.
#pragma once

#include <vorn/types.h>
#include <vorn/err.h>
#include <vorn/device.h>
#include <vorn/file.h>
#include <vorn/list.h>

// ---- addresses --------------------------------------------------------------

#define VORN_NET_MAX_LINK_ADDRESS_SIZE 32

typedef enum vorn_net_link_level_protocol_id {
  VORN_NET_LINK_LEVEL_PROTOCOL_ETHERNET = 1,
} vorn_net_link_level_protocol_id_t;

// A link-level (hardware) address.
typedef struct vorn_net_link_level_address {
  uint32_t type;  // ARP hardware type: 1 = Ethernet
  uint8_t len;    // at most VORN_NET_MAX_LINK_ADDRESS_SIZE
  uint8_t mac[VORN_NET_MAX_LINK_ADDRESS_SIZE];
} vorn_net_link_level_address_t;
static_assert(sizeof(vorn_net_link_level_address_t) == 40, "link-level address record");

typedef enum vorn_net_network_level_protocol_id {
  VORN_NET_NETWORK_LEVEL_PROTOCOL_DHCP_RECV = 0,  // temporary, while DHCP runs
  VORN_NET_NETWORK_LEVEL_PROTOCOL_IPV4 = 1,
  VORN_NET_NETWORK_LEVEL_PROTOCOL_IPV6 = 2,
} vorn_net_network_level_protocol_id_t;

// Address-family preference of name lookups.
typedef enum vorn_dns_option {
  VORN_DNS_OPTION_IPV4 = 0,
  VORN_DNS_OPTION_IPV6 = 1,
  VORN_DNS_OPTION_PREFER_IPV4 = 2,
  VORN_DNS_OPTION_PREFER_IPV6 = 3,
} vorn_dns_option_t;

// A network-level address; all address bytes in network order.
typedef struct vorn_net_network_level_address {
  uint32_t type;  // vorn_net_network_level_protocol_id
  union {
    uint32_t ipv4;
    uint64_t ipv6[2];
    uint8_t bytes[16];
  };
  vorn_dns_option_t option;
} vorn_net_network_level_address_t;

// A route target: base address and mask size in bits.
typedef struct vorn_net_network_level_netaddress {
  uint32_t type;
  union {
    struct {
      uint32_t base;
      int masksize;
    } ipv4;
    struct {
      uint64_t base[2];
      int masksize;
    } ipv6;
  };
} vorn_net_network_level_netaddress_t;

// Longest text of a network address, with its NUL.
#define VORN_NET_MAX_STR_ADDR_LEN 40
// Longest text of a link-level address ("xx:" per byte), with its NUL.
#define VORN_NET_MAX_STR_HWADDR_LEN (VORN_NET_MAX_LINK_ADDRESS_SIZE * 3)

// ---- buffers ----------------------------------------------------------------

// A packet under construction or received: [head, end) is the storage,
// [data, tail) the packet. The record sits right after its storage.
struct vorn_net_buff {
  uint8_t *head;
  uint8_t *data;
  uint8_t *tail;
  uint8_t *end;
};
typedef struct vorn_net_buff *vorn_netbuff_t;

// Moving the packet's ends: put extends the tail, unput shrinks it; push
// extends the front (a lower header), pull drops from the front; reserve
// moves both (room for headers before an empty packet). Leaving the storage
// is VORN_ERR_BUG and changes nothing.
VORN_API vorn_err_t vorn_netbuff_put(vorn_netbuff_t nb, vorn_size_t len);
VORN_API vorn_err_t vorn_netbuff_unput(vorn_netbuff_t nb, vorn_size_t len);
VORN_API vorn_err_t vorn_netbuff_push(vorn_netbuff_t nb, vorn_size_t len);
VORN_API vorn_err_t vorn_netbuff_pull(vorn_netbuff_t nb, vorn_size_t len);
VORN_API vorn_err_t vorn_netbuff_reserve(vorn_netbuff_t nb, vorn_size_t len);
// Empties the packet (data and tail back to head).
VORN_API vorn_err_t vorn_netbuff_clear(vorn_netbuff_t nb);
// Storage of at least len bytes (at least 64, in 2048-byte steps), empty.
VORN_API vorn_netbuff_t vorn_netbuff_alloc(vorn_size_t len);
// len bytes of packet with 512 bytes of room for lower headers before them.
VORN_API vorn_netbuff_t vorn_netbuff_make_pkt(vorn_size_t len);
// Frees the storage and with it the record (null is allowed).
VORN_API vorn_err_t vorn_netbuff_free(vorn_netbuff_t nb);

// ---- cards ------------------------------------------------------------------

struct vorn_net_card;

struct vorn_net_card_driver {
  struct vorn_net_card_driver *next;
  struct vorn_net_card_driver **prev;
  const char *name;
  // Starts the card (optional).
  vorn_err_t (*open)(struct vorn_net_card *card);
  // Stops the card (optional).
  void (*close)(struct vorn_net_card *card);
  // Sends one frame.
  vorn_err_t (*send)(struct vorn_net_card *card, vorn_netbuff_t buf);
  // One received frame (owned by the caller), or null when none is waiting.
  vorn_netbuff_t (*recv)(struct vorn_net_card *card);
};

struct vorn_net_link_layer_entry {
  int avail;
  vorn_net_network_level_address_t nl_address;
  vorn_net_link_level_address_t ll_address;
};
#define VORN_NET_LINK_LAYER_TABLE_SIZE 256

struct vorn_net_slaac_mac_list {
  struct vorn_net_slaac_mac_list *next;
  struct vorn_net_slaac_mac_list **prev;
  vorn_net_link_level_address_t address;
  int slaac_counter;
  char *name;
};

#define VORN_NET_CARD_HWADDRESS_IMMUTABLE 1
#define VORN_NET_CARD_NO_MANUAL_INTERFACES 2

struct vorn_net_card {
  struct vorn_net_card *next;
  struct vorn_net_card **prev;
  const char *name;
  struct vorn_net_card_driver *driver;
  vorn_net_link_level_address_t default_address;
  unsigned flags;
  int num_ifaces;
  int opened;
  unsigned idle_poll_delay_ms;
  uint64_t last_poll;
  vorn_size_t mtu;
  struct vorn_net_slaac_mac_list *slaac_list;
  // Allocated on first use; filled round-robin.
  struct vorn_net_link_layer_entry *link_layer_table;
  int new_ll_entry;
  void *data;  // the driver's
};
typedef struct vorn_net_card *vorn_net_card_t;

// Newest first.
VORN_API vorn_net_card_t vorn_net_cards;
static inline void vorn_net_card_register(vorn_net_card_t card) {
  vorn_list_push_t(&vorn_net_cards, card);
}
// Removes the card's interfaces, closes it when open and unlists it.
VORN_API void vorn_net_card_unregister(vorn_net_card_t card);
#define FOR_NET_CARDS(var) FOR_LIST_ELEMENTS((var), vorn_net_cards)

// ---- interfaces and routes --------------------------------------------------

#define VORN_NET_INTERFACE_HWADDRESS_IMMUTABLE 1
#define VORN_NET_INTERFACE_ADDRESS_IMMUTABLE 2
#define VORN_NET_INTERFACE_PERMANENT 4

struct vorn_net_network_level_interface {
  struct vorn_net_network_level_interface *next;
  struct vorn_net_network_level_interface **prev;
  char *name;  // owned
  vorn_net_card_t card;
  vorn_net_network_level_address_t address;
  vorn_net_link_level_address_t hwaddress;
  unsigned flags;
  void *dhcp_ack;  // the raw DHCP acknowledgement (owned), or null
  vorn_size_t dhcp_acklen;
  uint16_t vlantag;  // 0: none
  void *data;
};
typedef struct vorn_net_network_level_interface *vorn_net_interface_t;

// Newest first.
VORN_API vorn_net_interface_t vorn_net_network_level_interfaces;
#define FOR_NET_NETWORK_LEVEL_INTERFACES(var) \
  FOR_LIST_ELEMENTS((var), vorn_net_network_level_interfaces)

struct vorn_net_route {
  struct vorn_net_route *next;
  struct vorn_net_route **prev;
  char *name;  // owned
  vorn_net_network_level_netaddress_t target;
  int is_gateway;
  vorn_net_interface_t interface;  // direct routes; optional for gateway routes
  vorn_net_network_level_address_t gw;
};
typedef struct vorn_net_route *vorn_net_route_t;

// Newest first.
VORN_API vorn_net_route_t vorn_net_routes;
#define FOR_NET_ROUTES(var) FOR_LIST_ELEMENTS((var), vorn_net_routes)

// ---- application protocols and network files ---------------------------------

struct vorn_net_app_protocol {
  struct vorn_net_app_protocol *next;
  struct vorn_net_app_protocol **prev;
  const char *name;
  // Lists a directory (none of the current protocols can).
  vorn_err_t (*dir)(vorn_device_t device, const char *path, vorn_fs_dir_hook_t hook,
                    void *hook_data);
  // Starts fetching path; data arrives in the location's packet queue.
  vorn_err_t (*open)(vorn_file_t file, const char *path);
  // Restarts the transfer at offset (optional).
  vorn_err_t (*seek)(vorn_file_t file, vorn_off_t offset);
  vorn_err_t (*close)(vorn_file_t file);
  // Called after data was taken from the queue (optional; flow control).
  vorn_err_t (*packets_pulled)(vorn_file_t file);
};
typedef struct vorn_net_app_protocol *vorn_net_app_level_t;

VORN_API vorn_net_app_level_t vorn_net_app_level_list;
static inline void vorn_net_app_level_register(vorn_net_app_level_t proto) {
  vorn_list_push_t(&vorn_net_app_level_list, proto);
}
static inline void vorn_net_app_level_unregister(vorn_net_app_level_t proto) {
  vorn_list_remove_t(proto);
}

struct vorn_net_packet {
  struct vorn_net_packet *next;
  struct vorn_net_packet *prev;
  struct vorn_net_packets *up;
  vorn_netbuff_t nb;
};
struct vorn_net_packets {
  struct vorn_net_packet *first;
  struct vorn_net_packet *last;
  vorn_size_t count;
};

// A network location: the device-side record (struct vorn_net, whose server
// holds the host with IPv6 literals in brackets) followed by the state of the
// one file open on it. Made by vorn_net_open; the device frees it.
struct vorn_net_location {
  struct vorn_net net;
  uint16_t port;  // 0: the protocol's default
  vorn_net_app_level_t protocol;
  struct vorn_net_packets packs;
  vorn_off_t offset;
  int eof;
  int stall;
  char *name;  // owned, while a file is open
};
static inline struct vorn_net_location *vorn_net_location_of(struct vorn_net *net) {
  return (struct vorn_net_location *)net;
}

// Queue helpers for protocols: put appends a buffer of received data (the
// queue holds it from then on); remove unlinks and frees one entry, leaving
// its buffer to the caller.
VORN_API vorn_err_t vorn_net_put_packet(struct vorn_net_packets *pkts, vorn_netbuff_t nb);
VORN_API void vorn_net_remove_packet(struct vorn_net_packet *pkt);

// ---- functions --------------------------------------------------------------

VORN_API char *vorn_net_default_server;

// Parses an IPv4 or IPv6 literal (else asks the name resolver when one is
// installed): VORN_ERR_NET_BAD_ADDRESS "unresolvable address %s".
VORN_API vorn_err_t vorn_net_resolve_address(const char *name,
                                             vorn_net_network_level_address_t *addr);
// A literal with an optional "/MASKSIZE".
VORN_API vorn_err_t vorn_net_resolve_net_address(const char *name,
                                                 vorn_net_network_level_netaddress_t *addr);
// The interface and next hop for a destination.
VORN_API vorn_err_t vorn_net_route_address(vorn_net_network_level_address_t addr,
                                           vorn_net_network_level_address_t *gateway,
                                           vorn_net_interface_t *interf);
// Text of an address into buf (at least VORN_NET_MAX_STR_ADDR_LEN bytes).
VORN_API void vorn_net_addr_to_str(const vorn_net_network_level_address_t *target, char *buf);
// Text of a link-level address into buf (at least VORN_NET_MAX_STR_HWADDR_LEN bytes).
VORN_API void vorn_net_hwaddr_to_str(const vorn_net_link_level_address_t *addr, char *str);
// Orders by type, then length, then bytes; 0 when equal.
VORN_API int vorn_net_hwaddr_cmp(const vorn_net_link_level_address_t *a,
                                 const vorn_net_link_level_address_t *b);
// Orders by type, then the 4 or 16 address bytes; 0 when equal.
VORN_API int vorn_net_addr_cmp(const vorn_net_network_level_address_t *a,
                               const vorn_net_network_level_address_t *b);
// Creates an interface (name copied) and publishes "net_NAME_ip"/"net_NAME_mac".
VORN_API vorn_net_interface_t vorn_net_add_addr(const char *name, vorn_net_card_t card,
                                                const vorn_net_network_level_address_t *addr,
                                                const vorn_net_link_level_address_t *hwaddress,
                                                unsigned flags);
// Removes an interface with its routes and variables.
VORN_API void vorn_net_del_addr(vorn_net_interface_t inter);
// The direct route "NAME:local" for the interface's own network (-1: classful
// for IPv4, from the address for IPv6).
VORN_API vorn_err_t vorn_net_add_ipv4_local(vorn_net_interface_t inf, int mask);
VORN_API vorn_err_t vorn_net_add_ipv6_local(vorn_net_interface_t inf, int mask);
// Bits up to and including the last set bit of an IPv6 address (0 for ::).
VORN_API int vorn_ipv6_get_masksize(const uint64_t be_mask[2]);
// A direct route through inter, and a route through a gateway (inter may
// be null: the gateway is routed in turn). The name is copied.
VORN_API vorn_err_t vorn_net_add_route(const char *name, vorn_net_network_level_netaddress_t target,
                                       vorn_net_interface_t inter);
VORN_API vorn_err_t vorn_net_add_route_gw(const char *name,
                                          vorn_net_network_level_netaddress_t target,
                                          vorn_net_network_level_address_t gw,
                                          vorn_net_interface_t inter);
// Publishes "net_INTERFACE_NAME" read-only (":" in the interface name become "_").
VORN_API vorn_err_t vorn_env_set_net_property(const char *intername, const char *suffix,
                                              const char *value, vorn_size_t len);
// The link-layer cache of a card: add (an existing entry changes only with
// override), whether an address needs no lookup (broadcast or cached), and
// the link-level address for a next hop (asking the network when needed).
VORN_API void vorn_net_link_layer_add_address(vorn_net_card_t card,
                                              const vorn_net_network_level_address_t *nl,
                                              const vorn_net_link_level_address_t *ll,
                                              int override);
VORN_API int vorn_net_link_layer_resolve_check(vorn_net_interface_t inf,
                                               const vorn_net_network_level_address_t *proto_addr);
VORN_API vorn_err_t vorn_net_link_layer_resolve(vorn_net_interface_t inf,
                                                const vorn_net_network_level_address_t *proto_addr,
                                                vorn_net_link_level_address_t *hw_addr);
// The link-local IPv6 interface of a card (created when needed).
VORN_API vorn_net_interface_t vorn_net_ipv6_get_link_local(vorn_net_card_t card,
                                                           const vorn_net_link_level_address_t *hwaddr);
// Receives on every card until time_ms have passed or *stop becomes non-zero.
VORN_API void vorn_net_poll_cards(unsigned time_ms, int *stop);

// Room the configuration search needs after "DIR/vorn.cfg" for its
// machine-specific suffix ("-01-" and a 32-byte link-level address, or "-"
// and an address or client UUID); longer candidates are skipped.
#define VORN_NET_CFGSOURCE_SUFFIX_MAX (4 + VORN_NET_MAX_STR_HWADDR_LEN)
// Looks for a machine-specific variant of the configuration file path held
// in buf (size bytes): "PATH-UUID", "PATH-01-MAC", then the address forms.
// On success buf holds the path found; otherwise buf is restored and the
// result is VORN_ERR_FILE_NOT_FOUND. Nothing is written past size bytes.
VORN_API vorn_err_t vorn_net_search_cfgsource(char *buf, vorn_size_t size);

// ---- the protocol stack: link, IP, ICMP ---------------------------------------

#define VORN_NET_ETHERTYPE_IP 0x0800
#define VORN_NET_ETHERTYPE_ARP 0x0806
#define VORN_NET_ETHERTYPE_VLAN 0x8100
#define VORN_NET_ETHERTYPE_IP6 0x86dd

typedef enum vorn_net_ip_protocol {
  VORN_NET_IP_ICMP = 1,
  VORN_NET_IP_TCP = 6,
  VORN_NET_IP_UDP = 17,
  VORN_NET_IP_ICMPV6 = 58,
} vorn_net_ip_protocol_t;

// Room to reserve before a transport payload for every lower header
// (Ethernet with a VLAN tag, IPv6, TCP with options).
#define VORN_NET_TCP_HEADROOM 136
#define VORN_NET_UDP_HEADROOM 128

// Pushes the Ethernet header (the interface's address as source, its VLAN
// tag when it has one) and hands the frame to the card, opening it first.
// The caller keeps the buffer.
VORN_API vorn_err_t vorn_net_send_ethernet_packet(vorn_net_interface_t inf, vorn_netbuff_t nb,
                                                  const vorn_net_link_level_address_t *target,
                                                  uint16_t ethertype);
// Processes one received frame; the buffer is consumed. Malformed frames are
// dropped without an error.
VORN_API vorn_err_t vorn_net_recv_ethernet_packet(vorn_netbuff_t nb, vorn_net_card_t card);
// Asks for the link-level address of an IPv4 address and waits (up to 40
// rounds) for the answer to reach the card's cache; the caller checks the cache.
VORN_API vorn_err_t vorn_net_arp_send_request(vorn_net_interface_t inf,
                                              const vorn_net_network_level_address_t *proto_addr);
// The Internet checksum (RFC 1071) of len bytes, ready to store.
VORN_API uint16_t vorn_net_ip_chksum(const void *data, vorn_size_t len);
// The checksum of a transport packet [data, tail) with its pseudo-header.
VORN_API uint16_t vorn_net_ip_transport_checksum(vorn_netbuff_t nb, uint16_t proto,
                                                 const vorn_net_network_level_address_t *src,
                                                 const vorn_net_network_level_address_t *dst);
// Sends a transport payload to target (IPv4 fragmented to the card's MTU;
// IPv6 larger than the MTU is VORN_ERR_NET_PACKET_TOO_BIG). The caller keeps
// the buffer.
VORN_API vorn_err_t vorn_net_send_ip_packet(vorn_net_interface_t inf,
                                            const vorn_net_network_level_address_t *target,
                                            const vorn_net_link_level_address_t *ll_target,
                                            vorn_netbuff_t nb, vorn_net_ip_protocol_t proto);
// Processes a received IPv4 or IPv6 packet (Ethernet header pulled); consumed.
VORN_API vorn_err_t vorn_net_recv_ip_packets(vorn_netbuff_t nb, vorn_net_card_t card,
                                             const vorn_net_link_level_address_t *hwaddress,
                                             const vorn_net_link_level_address_t *src_hwaddress,
                                             uint16_t vlantag);
// Neighbour solicitation for an IPv6 address, waiting like an ARP request.
VORN_API vorn_err_t vorn_net_icmp6_send_request(vorn_net_interface_t inf,
                                                const vorn_net_network_level_address_t *proto_addr);
// One router solicitation to ff02::2.
VORN_API vorn_err_t vorn_net_icmp6_send_router_solicit(vorn_net_interface_t inf);

// ---- UDP ---------------------------------------------------------------------

struct vorn_net_udp_socket;
typedef struct vorn_net_udp_socket *vorn_net_udp_socket_t;
// A received datagram (UDP header pulled); the hook owns the buffer.
typedef vorn_err_t (*vorn_net_udp_recv_hook_t)(vorn_net_udp_socket_t sock, vorn_netbuff_t nb,
                                               void *data);

// A socket to port of addr (an IPv4 or IPv6 address; routed and resolved
// now). The remote port is confirmed by the first answer, which may come from
// another port. Null with the error set on failure.
VORN_API vorn_net_udp_socket_t vorn_net_udp_open(uint16_t port, vorn_net_udp_recv_hook_t hook,
                                                 void *hook_data,
                                                 const vorn_net_network_level_address_t *addr);
// Unlists and frees the socket (null is allowed).
VORN_API void vorn_net_udp_close(vorn_net_udp_socket_t sock);
// Sends the payload [data, tail) with 8 bytes of header pushed in front (the
// buffer needs VORN_NET_UDP_HEADROOM of room). The caller keeps the buffer.
VORN_API vorn_err_t vorn_net_send_udp_packet(vorn_net_udp_socket_t sock, vorn_netbuff_t nb);
// Hands a received UDP datagram to its socket; consumed. Called by the IP layer.
VORN_API vorn_err_t vorn_net_recv_udp_packet(vorn_netbuff_t nb, vorn_net_interface_t inf,
                                             const vorn_net_network_level_address_t *src);

// ---- TCP ---------------------------------------------------------------------

struct vorn_net_tcp_socket;
typedef struct vorn_net_tcp_socket *vorn_net_tcp_socket_t;
struct vorn_net_tcp_listen;
typedef struct vorn_net_tcp_listen *vorn_net_tcp_listen_t;

// In-order data (TCP header pulled); the hook owns the buffer.
typedef vorn_err_t (*vorn_net_tcp_recv_hook_t)(vorn_net_tcp_socket_t sock, vorn_netbuff_t nb,
                                               void *data);
// The connection was reset or gave up; the socket is freed after the call
// returns, so the hook must forget it (closing it inside the hook is allowed).
typedef void (*vorn_net_tcp_error_hook_t)(vorn_net_tcp_socket_t sock, void *data);
// The peer closed its side (FIN received, all data before it delivered).
typedef void (*vorn_net_tcp_fin_hook_t)(vorn_net_tcp_socket_t sock, void *data);
// A SYN reached a listening port; the hook may take the connection with
// vorn_net_tcp_accept.
typedef vorn_err_t (*vorn_net_tcp_listen_hook_t)(vorn_net_tcp_listen_t listen,
                                                 vorn_net_tcp_socket_t sock, void *data);

typedef enum vorn_net_tcp_close_mode {
  VORN_NET_TCP_CONTINUE_RECEIVING = 0,  // FIN sent, hooks still called
  VORN_NET_TCP_DISCARD = 1,             // FIN sent, hooks forgotten
  VORN_NET_TCP_ABORT = 2,               // as DISCARD; later data answered with RST
} vorn_net_tcp_close_mode_t;

// The local port of the first TCP connection, counted up from there through
// the dynamic range. 0 (the default): taken from the time-stamp counter at the
// first connection, so that a rebooted machine does not reuse the port of its
// previous run; tests that replay captured streams set a fixed one.
VORN_API uint16_t vorn_net_tcp_first_port;

// Connects to port of server (an address literal or a name looked up by DNS)
// and waits for the connection: VORN_ERR_NET_PORT_CLOSED "connection refused"
// or VORN_ERR_NET_NO_ANSWER "connection timeout". Null with the error set on
// failure.
VORN_API vorn_net_tcp_socket_t vorn_net_tcp_open(const char *server, uint16_t port,
                                                 vorn_net_tcp_recv_hook_t recv_hook,
                                                 vorn_net_tcp_error_hook_t error_hook,
                                                 vorn_net_tcp_fin_hook_t fin_hook,
                                                 void *hook_data);
// Sends our FIN once (queued for retransmission); see the modes above.
// After a close that discards or aborts, the socket belongs to the stack
// (it is freed once the connection is over) and must not be used again.
VORN_API void vorn_net_tcp_close(vorn_net_tcp_socket_t sock, vorn_net_tcp_close_mode_t mode);
// Sends [data, tail) (the buffer needs VORN_NET_TCP_HEADROOM of room), cut
// into segments; the last carries PSH when push is set. The socket takes the
// buffer in every case (it stays queued until acknowledged).
VORN_API vorn_err_t vorn_net_send_tcp_packet(vorn_net_tcp_socket_t sock, vorn_netbuff_t nb,
                                             int push);
// Resends every unacknowledged segment whose time has come (after each poll).
VORN_API void vorn_net_tcp_retransmit(void);
// Closes the receive window (the peer stops sending) and opens it again.
VORN_API void vorn_net_tcp_stall(vorn_net_tcp_socket_t sock);
VORN_API void vorn_net_tcp_unstall(vorn_net_tcp_socket_t sock);
// Listens on port (of inf, or of any interface when null). Null with the
// error set on failure.
VORN_API vorn_net_tcp_listen_t vorn_net_tcp_listen(uint16_t port, vorn_net_interface_t inf,
                                                   vorn_net_tcp_listen_hook_t hook,
                                                   void *hook_data);
VORN_API void vorn_net_tcp_stop_listen(vorn_net_tcp_listen_t listen);
// Takes a connection handed to a listen hook: answers the SYN.
VORN_API vorn_err_t vorn_net_tcp_accept(vorn_net_tcp_socket_t sock,
                                        vorn_net_tcp_recv_hook_t recv_hook,
                                        vorn_net_tcp_error_hook_t error_hook,
                                        vorn_net_tcp_fin_hook_t fin_hook, void *hook_data);
// Hands a received TCP segment to its socket; consumed. Called by the IP layer.
VORN_API vorn_err_t vorn_net_recv_tcp_packet(vorn_netbuff_t nb, vorn_net_interface_t inf,
                                             const vorn_net_network_level_address_t *src);

// ---- DHCP and DNS --------------------------------------------------------------

// The fixed part of a BOOTP/DHCP message (RFC 951, RFC 2131); options follow
// the magic cookie at offset 236.
struct vorn_net_bootp_packet {
  uint8_t opcode;
  uint8_t hw_type;
  uint8_t hw_len;
  uint8_t gate_hops;
  uint32_t ident;
  uint16_t seconds;
  uint16_t flags;
  uint32_t client_ip;
  uint32_t your_ip;
  uint32_t server_ip;
  uint32_t gateway_ip;
  uint8_t mac_addr[16];
  char server_name[64];
  char boot_file[128];
} __attribute__((packed));
static_assert(sizeof(struct vorn_net_bootp_packet) == 236, "BOOTP header");

// Configures an interface named name on card from a DHCP acknowledgement (or
// a plain BOOTP reply) of size bytes: address, routes, DNS servers and the
// "net_NAME_*" properties. With is_default the boot server becomes the
// default. device and path (both optional) receive heap strings: the boot
// device ("tftp,SERVER" or "PROTO,HOST") and the boot file's directory.
// Null with the error set on failure.
VORN_API vorn_net_interface_t vorn_net_configure_by_dhcp_ack(
    const char *name, vorn_net_card_t card, unsigned flags, const void *packet,
    vorn_size_t size, int is_default, char **device, char **path);
// The same from a DHCPv6 Reply (or Advertise) message of size bytes.
VORN_API vorn_net_interface_t vorn_net_configure_by_dhcpv6_reply(
    const char *name, vorn_net_card_t card, unsigned flags, const void *packet,
    vorn_size_t size, int is_default, char **device, char **path);
// A DHCP reply (UDP header pulled) for the temporary interface of a
// net_bootp run; consumed.
VORN_API vorn_err_t vorn_net_process_dhcp(vorn_netbuff_t nb, vorn_net_interface_t iface);
// A DHCPv6 message (UDP header pulled) received on card; consumed.
VORN_API vorn_err_t vorn_net_process_dhcp6(vorn_netbuff_t nb, vorn_net_card_t card);
// The data and length of a DHCP option in a BOOTP/DHCP message, or null.
VORN_API const uint8_t *vorn_net_dhcp_find_option(const void *packet, vorn_size_t size,
                                                  uint8_t opt_code, uint8_t *opt_len);

// Adds a DNS server (with its address-family option) to the list, or removes it.
VORN_API vorn_err_t vorn_net_add_dns_server(const vorn_net_network_level_address_t *s);
VORN_API void vorn_net_remove_dns_server(const vorn_net_network_level_address_t *s);
// Looks name up on servers (null: the configured ones). On success
// *addresses is a heap array of *naddresses addresses (the caller frees it).
// VORN_ERR_TIMEOUT "no DNS reply received" or VORN_ERR_NET_NO_DOMAIN "no DNS
// record found" otherwise.
VORN_API vorn_err_t vorn_net_dns_lookup(const char *name,
                                        const vorn_net_network_level_address_t *servers,
                                        vorn_size_t n_servers, vorn_size_t *naddresses,
                                        vorn_net_network_level_address_t **addresses, int cache);
