// SPDX-License-Identifier: GPL-3.0-or-later
// Firmware network protocols as the UEFI specification (2.10) defines them:
// the Simple Network Protocol (section 24.1) and the parts of the PXE Base
// Code protocol (section 24.3) that say what the firmware's own DHCP
// exchange found. Used by the snpnet module and by the simulated firmware.
#pragma once

#include <vorn/efi/api.h>

#define VORN_EFI_SIMPLE_NETWORK_GUID \
  {0xa19832b9, 0xac25, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}}
#define VORN_EFI_PXE_BASE_CODE_GUID \
  {0x03c4e603, 0xac28, 0x11d3, {0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}}

typedef uint8_t vorn_efi_mac_address_t[32];
typedef union {
  uint32_t addr[4];
  uint8_t v4[4];
  uint8_t v6[16];
} vorn_efi_ip_address_t;

// SNP states.
#define VORN_EFI_SNP_STOPPED 0
#define VORN_EFI_SNP_STARTED 1
#define VORN_EFI_SNP_INITIALIZED 2

// Receive filter bits.
#define VORN_EFI_SNP_RECEIVE_UNICAST 0x01
#define VORN_EFI_SNP_RECEIVE_MULTICAST 0x02
#define VORN_EFI_SNP_RECEIVE_BROADCAST 0x04
#define VORN_EFI_SNP_RECEIVE_PROMISCUOUS 0x08
#define VORN_EFI_SNP_RECEIVE_PROMISCUOUS_MULTICAST 0x10

// Interrupt status bits of GetStatus.
#define VORN_EFI_SNP_RECEIVE_INTERRUPT 0x01
#define VORN_EFI_SNP_TRANSMIT_INTERRUPT 0x02

#define VORN_EFI_SNP_MAX_MCAST_FILTER_CNT 16

struct vorn_efi_simple_network_mode {
  uint32_t state;
  uint32_t hw_address_size;
  uint32_t media_header_size;
  uint32_t max_packet_size;
  uint32_t nvram_size;
  uint32_t nvram_access_size;
  uint32_t receive_filter_mask;
  uint32_t receive_filter_setting;
  uint32_t max_mcast_filter_count;
  uint32_t mcast_filter_count;
  vorn_efi_mac_address_t mcast_filter[VORN_EFI_SNP_MAX_MCAST_FILTER_CNT];
  vorn_efi_mac_address_t current_address;
  vorn_efi_mac_address_t broadcast_address;
  vorn_efi_mac_address_t permanent_address;
  uint8_t if_type;
  vorn_efi_boolean_t mac_address_changeable;
  vorn_efi_boolean_t multiple_tx_supported;
  vorn_efi_boolean_t media_present_supported;
  vorn_efi_boolean_t media_present;
};
static_assert(__builtin_offsetof(vorn_efi_simple_network_mode, current_address) == 552,
              "SNP mode: current address");
static_assert(__builtin_offsetof(vorn_efi_simple_network_mode, if_type) == 648,
              "SNP mode: interface type");

// Every function takes the protocol itself first (Microsoft x64 calling convention).
struct vorn_efi_simple_network {
  uint64_t revision;
  void *start;             // (self)
  void *stop;              // (self)
  void *initialize;        // (self, extra rx size, extra tx size)
  void *reset;             // (self, extended verification)
  void *shutdown;          // (self)
  void *receive_filters;   // (self, enable, disable, reset mcast, mcast count, mcast list)
  void *station_address;   // (self, reset, new address)
  void *statistics;        // (self, reset, size, table)
  void *mcast_ip_to_mac;   // (self, ipv6, ip, mac)
  void *nvdata;            // (self, read/write, offset, size, buffer)
  void *get_status;        // (self, interrupt status, recycled tx buffer)
  void *transmit;          // (self, header size, size, buffer, src, dest, protocol)
  void *receive;           // (self, header size, size, buffer, src, dest, protocol)
  vorn_efi_event_t wait_for_packet;
  struct vorn_efi_simple_network_mode *mode;
};
static_assert(sizeof(vorn_efi_simple_network) == 16 * 8, "SNP record");
typedef struct vorn_efi_simple_network vorn_efi_simple_network_t;

// MAC address device path node (messaging, subtype 11).
struct vorn_efi_mac_address_device_path {
  vorn_efi_device_path_t header;
  vorn_efi_mac_address_t mac_address;
  uint8_t if_type;
} VORN_PACKED;
static_assert(sizeof(vorn_efi_mac_address_device_path) == 37, "MAC node");

// IPv4 device path node (messaging, subtype 12).
struct vorn_efi_ipv4_device_path {
  vorn_efi_device_path_t header;
  uint8_t local_ip_address[4];
  uint8_t remote_ip_address[4];
  uint16_t local_port;
  uint16_t remote_port;
  uint16_t protocol;
  uint8_t static_ip_address;
  uint8_t gateway_ip_address[4];
  uint8_t subnet_mask[4];
} VORN_PACKED;
static_assert(sizeof(vorn_efi_ipv4_device_path) == 27, "IPv4 node");

// IPv6 device path node (messaging, subtype 13).
struct vorn_efi_ipv6_device_path {
  vorn_efi_device_path_t header;
  uint8_t local_ip_address[16];
  uint8_t remote_ip_address[16];
  uint16_t local_port;
  uint16_t remote_port;
  uint16_t protocol;
  uint8_t ip_address_origin;
  uint8_t prefix_length;
  uint8_t gateway_ip_address[16];
} VORN_PACKED;
static_assert(sizeof(vorn_efi_ipv6_device_path) == 60, "IPv6 node");

// URI device path node (messaging, subtype 24): the URI without a NUL.
struct vorn_efi_uri_device_path {
  vorn_efi_device_path_t header;
  char uri[0];
} VORN_PACKED;

// The size of one DHCP packet the PXE base code keeps.
#define VORN_EFI_PXE_PACKET_SIZE 1472

// The leading part of the PXE base code mode: what the firmware's DHCP
// exchange found. The firmware's record goes on after pxe_bis_reply; nothing
// beyond it is read.
struct vorn_efi_pxe_base_code_mode {
  vorn_efi_boolean_t started;
  vorn_efi_boolean_t ipv6_available;
  vorn_efi_boolean_t ipv6_supported;
  vorn_efi_boolean_t using_ipv6;
  vorn_efi_boolean_t bis_supported;
  vorn_efi_boolean_t bis_detected;
  vorn_efi_boolean_t auto_arp;
  vorn_efi_boolean_t send_guid;
  vorn_efi_boolean_t dhcp_discover_valid;
  vorn_efi_boolean_t dhcp_ack_received;
  vorn_efi_boolean_t proxy_offer_received;
  vorn_efi_boolean_t pxe_discover_valid;
  vorn_efi_boolean_t pxe_reply_received;
  vorn_efi_boolean_t pxe_bis_reply_received;
  vorn_efi_boolean_t icmp_error_received;
  vorn_efi_boolean_t tftp_error_received;
  vorn_efi_boolean_t make_callbacks;
  uint8_t ttl;
  uint8_t tos;
  vorn_efi_ip_address_t station_ip;
  vorn_efi_ip_address_t subnet_mask;
  uint8_t dhcp_discover[VORN_EFI_PXE_PACKET_SIZE] __attribute__((aligned(4)));
  uint8_t dhcp_ack[VORN_EFI_PXE_PACKET_SIZE] __attribute__((aligned(4)));
  uint8_t proxy_offer[VORN_EFI_PXE_PACKET_SIZE] __attribute__((aligned(4)));
  uint8_t pxe_discover[VORN_EFI_PXE_PACKET_SIZE] __attribute__((aligned(4)));
  uint8_t pxe_reply[VORN_EFI_PXE_PACKET_SIZE] __attribute__((aligned(4)));
  uint8_t pxe_bis_reply[VORN_EFI_PXE_PACKET_SIZE] __attribute__((aligned(4)));
};
static_assert(__builtin_offsetof(vorn_efi_pxe_base_code_mode, station_ip) == 20,
              "PXE mode: station address");
static_assert(__builtin_offsetof(vorn_efi_pxe_base_code_mode, dhcp_ack) == 52 + 1472,
              "PXE mode: DHCP acknowledgement");

struct vorn_efi_pxe_base_code {
  uint64_t revision;
  void *start;
  void *stop;
  void *dhcp;
  void *discover;
  void *mtftp;
  void *udp_write;
  void *udp_read;
  void *set_ip_filter;
  void *arp;
  void *set_parameters;
  void *set_station_ip;
  void *set_packets;
  struct vorn_efi_pxe_base_code_mode *mode;
};
typedef struct vorn_efi_pxe_base_code vorn_efi_pxe_base_code_t;
