// SPDX-License-Identifier: GPL-3.0-or-later
// The simulated firmware's core: the instance, handles and protocols, the boot
// services other than memory, the loaded image, the host-I/O protocol and the
// way out of the process.
#include "simfw_internal.h"

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "pe_writer.h"
#include "tools/peimage.h"

// The simulated machine's ACPI tables (simfw_acpi.cpp): built at creation,
// and written out at the end of a run when VORN_EMU_ACPI_DUMP names a folder.
bool simfw_acpi_init(simfw *fw, std::string *error);
void simfw_acpi_dump(simfw *fw);

// Runs one simulated UEFI machine per process. simfw_create fills the service tables, brings up
// memory, variables, console and disks, loads the image and publishes the host-I/O protocol. The
// services are plain functions called through those tables without an instance argument, so they
// find their state through this pointer. Protocol services work on the handle list in the
// instance, where a dead handle keeps its record with the magic cleared. After ExitBootServices
// succeeds, a call that passes through fw_or_die ends the run by way of simfw_exit.
simfw *simfw_current = nullptr;

namespace {

const vorn_efi_guid_t kLoadedImageGuid = VORN_EFI_LOADED_IMAGE_GUID;
const vorn_efi_guid_t kDevicePathGuid = VORN_EFI_DEVICE_PATH_GUID;
const vorn_efi_guid_t kHostIoGuid = VORN_EFI_HOST_IO_GUID;

// Every boot service below starts here. Without an instance there is nothing to report through, so
// it aborts. After ExitBootServices the check ends the run, and the service body is not reached.
simfw *fw_or_die(const char *service) {
  simfw *fw = simfw_current;
  if (!fw) {
    fprintf(stderr, "simulated firmware: %s called without a firmware instance\n", service);
    abort();
  }
  simfw_check_boot_services(fw, service);
  return fw;
}

// Boot services the kernel does not use answer "unsupported" and are named on
// standard error once, so that a module needing one is noticed.
const char *const kStubNames[] = {
    "CreateEvent",       "SetTimer",          "WaitForEvent",           "SignalEvent",
    "CloseEvent",        "CheckEvent",        "RegisterProtocolNotify", "LoadImage",
    "StartImage",        "UnloadImage",       "ConnectController",      "DisconnectController",
    "OpenProtocolInformation", "CreateEventEx",
};
// Each value is an index into kStubNames, so both lists must keep the same order. The assertion
// below compares only their lengths.
enum {
  STUB_CREATE_EVENT, STUB_SET_TIMER, STUB_WAIT_FOR_EVENT, STUB_SIGNAL_EVENT, STUB_CLOSE_EVENT,
  STUB_CHECK_EVENT, STUB_REGISTER_PROTOCOL_NOTIFY, STUB_LOAD_IMAGE, STUB_START_IMAGE,
  STUB_UNLOAD_IMAGE, STUB_CONNECT_CONTROLLER, STUB_DISCONNECT_CONTROLLER,
  STUB_OPEN_PROTOCOL_INFORMATION, STUB_CREATE_EVENT_EX, STUB_COUNT
};
static_assert(sizeof kStubNames / sizeof kStubNames[0] == STUB_COUNT, "a name for every stub");
// One function is generated per stub number, which is how a table slot knows its own name. It
// declares no parameters and ignores whatever the caller passes.
template <int N> SIMFW_API vorn_efi_status_t bs_unsupported() {
  simfw *fw = fw_or_die(kStubNames[N]);
  // A name that is not yet in the map reads as false, so the note appears on the first call only.
  // The unsupported status is returned every time.
  if (!fw->reported[kStubNames[N]]) {
    fw->reported[kStubNames[N]] = true;
    simfw_note(fw, "boot service %s is not supported", kStubNames[N]);
  }
  return VORN_EFI_UNSUPPORTED;
}

// The level is only remembered, not acted on: the event services are stubs, so there are no
// notifications to hold back. The old level is returned for the caller to give to RestoreTPL.
SIMFW_API vorn_efi_uintn_t bs_raise_tpl(vorn_efi_uintn_t tpl) {
  simfw *fw = fw_or_die("RaiseTPL");
  uint64_t old = fw->tpl;
  fw->tpl = tpl;
  return old;
}

SIMFW_API void bs_restore_tpl(vorn_efi_uintn_t tpl) {
  simfw *fw = fw_or_die("RestoreTPL");
  fw->tpl = tpl;
}

// The common part of HandleProtocol and OpenProtocol. Attributes are checked but no opener is
// recorded, so an exclusive open does not conflict with another one and CloseProtocol has nothing
// to undo.
vorn_efi_status_t open_protocol(simfw *fw, vorn_efi_handle_t handle, vorn_efi_guid_t *protocol,
                                void **interface, uint32_t attributes) {
  const uint32_t known = VORN_EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL |
                         VORN_EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                         VORN_EFI_OPEN_PROTOCOL_TEST_PROTOCOL |
                         VORN_EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER |
                         VORN_EFI_OPEN_PROTOCOL_BY_DRIVER | VORN_EFI_OPEN_PROTOCOL_EXCLUSIVE;
  simfw_handle *h = simfw_lookup_handle(fw, handle);
  // Zero and any bit outside the known set are invalid.
  if (!h || !protocol || (attributes & ~known) || attributes == 0)
    return VORN_EFI_INVALID_PARAMETER;
  // A pure test asks only whether the protocol is there, so the interface pointer may be null and
  // is not written.
  bool test = attributes == VORN_EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  if (!interface && !test)
    return VORN_EFI_INVALID_PARAMETER;
  void *found = simfw_find_protocol(h, *protocol);
  // When the protocol is missing this stores null, so the caller is not left with an old pointer.
  if (!test)
    *interface = found;
  return found ? VORN_EFI_SUCCESS : VORN_EFI_UNSUPPORTED;
}

SIMFW_API vorn_efi_status_t bs_handle_protocol(vorn_efi_handle_t handle, vorn_efi_guid_t *protocol,
                                               void **interface) {
  simfw *fw = fw_or_die("HandleProtocol");
  return open_protocol(fw, handle, protocol, interface, VORN_EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

// The agent and controller are not looked at, as no record of opens is kept.
SIMFW_API vorn_efi_status_t bs_open_protocol(vorn_efi_handle_t handle, vorn_efi_guid_t *protocol,
                                             void **interface, vorn_efi_handle_t agent,
                                             vorn_efi_handle_t controller, uint32_t attributes) {
  simfw *fw = fw_or_die("OpenProtocol");
  return open_protocol(fw, handle, protocol, interface, attributes);
}

SIMFW_API vorn_efi_status_t bs_close_protocol(vorn_efi_handle_t handle, vorn_efi_guid_t *protocol,
                                              vorn_efi_handle_t agent,
                                              vorn_efi_handle_t controller) {
  simfw *fw = fw_or_die("CloseProtocol");
  simfw_handle *h = simfw_lookup_handle(fw, handle);
  if (!h || !protocol)
    return VORN_EFI_INVALID_PARAMETER;
  // With no record of opens, closing succeeds whenever the handle has the protocol, whether or not
  // it was opened before.
  return simfw_find_protocol(h, *protocol) ? VORN_EFI_SUCCESS : VORN_EFI_NOT_FOUND;
}

// The live handles matching a search, in creation order.
vorn_efi_status_t matching_handles(simfw *fw, vorn_efi_locate_search_type_t type,
                                   vorn_efi_guid_t *protocol, std::vector<simfw_handle *> *out) {
  out->clear();
  if (type == VORN_EFI_BY_PROTOCOL && !protocol)
    return VORN_EFI_INVALID_PARAMETER;
  // A search by registration is a valid type but finds nothing, because RegisterProtocolNotify is
  // a stub and gives out no registrations. Other unknown types are an error.
  if (type != VORN_EFI_ALL_HANDLES && type != VORN_EFI_BY_PROTOCOL)
    return type == VORN_EFI_BY_REGISTER_NOTIFY ? VORN_EFI_NOT_FOUND : VORN_EFI_INVALID_PARAMETER;
  for (auto &h : fw->handles) {
    // Skips dead handles, and new ones that have no protocol yet.
    if (h->magic != SIMFW_HANDLE_MAGIC || h->protocols.empty())
      continue;
    if (type == VORN_EFI_ALL_HANDLES || simfw_find_protocol(h.get(), *protocol))
      out->push_back(h.get());
  }
  return out->empty() ? VORN_EFI_NOT_FOUND : VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t bs_locate_handle(vorn_efi_locate_search_type_t type,
                                             vorn_efi_guid_t *protocol, void *search_key,
                                             vorn_efi_uintn_t *buffer_size,
                                             vorn_efi_handle_t *buffer) {
  simfw *fw = fw_or_die("LocateHandle");
  if (!buffer_size)
    return VORN_EFI_INVALID_PARAMETER;
  std::vector<simfw_handle *> found;
  vorn_efi_status_t status = matching_handles(fw, type, protocol, &found);
  if (status != VORN_EFI_SUCCESS)
    return status;
  uint64_t need = found.size() * sizeof(vorn_efi_handle_t);
  // The usual two-call pattern: a first call with size 0 learns the size, a second one gets the
  // handles. Three matches need 24 bytes with 8-byte handles.
  if (*buffer_size < need) {
    *buffer_size = need;
    return VORN_EFI_BUFFER_TOO_SMALL;
  }
  // A null buffer is an error only once the size is large enough, so the size query above may pass
  // null.
  if (!buffer)
    return VORN_EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < found.size(); i++)
    buffer[i] = found[i];
  *buffer_size = need;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t bs_locate_handle_buffer(vorn_efi_locate_search_type_t type,
                                                    vorn_efi_guid_t *protocol, void *search_key,
                                                    vorn_efi_uintn_t *count,
                                                    vorn_efi_handle_t **buffer) {
  // Unlike LocateHandle this allocates the array itself, and the caller has to free it. Count and
  // buffer are cleared before the search, so they read as empty after a failure.
  simfw *fw = fw_or_die("LocateHandleBuffer");
  if (!count || !buffer)
    return VORN_EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  std::vector<simfw_handle *> found;
  vorn_efi_status_t status = matching_handles(fw, type, protocol, &found);
  if (status != VORN_EFI_SUCCESS)
    return status;
  void *pool = nullptr;
  // Goes through the service table, so the memory comes from the same pool that the caller's
  // FreePool works on.
  status = fw->bs.allocate_pool(VORN_EFI_BOOT_SERVICES_DATA, found.size() * sizeof(void *), &pool);
  if (status != VORN_EFI_SUCCESS)
    return status;
  vorn_efi_handle_t *out = (vorn_efi_handle_t *)pool;
  for (size_t i = 0; i < found.size(); i++)
    out[i] = found[i];
  *count = found.size();
  *buffer = out;
  return VORN_EFI_SUCCESS;
}

// Returns the interface from the first live handle in creation order that has the protocol. The
// registration argument is ignored.
SIMFW_API vorn_efi_status_t bs_locate_protocol(vorn_efi_guid_t *protocol, void *registration,
                                               void **interface) {
  simfw *fw = fw_or_die("LocateProtocol");
  if (!protocol || !interface)
    return VORN_EFI_INVALID_PARAMETER;
  *interface = nullptr;
  for (auto &h : fw->handles) {
    if (h->magic != SIMFW_HANDLE_MAGIC)
      continue;
    if (void *p = simfw_find_protocol(h.get(), *protocol)) {
      *interface = p;
      return VORN_EFI_SUCCESS;
    }
  }
  return VORN_EFI_NOT_FOUND;
}

SIMFW_API vorn_efi_status_t bs_protocols_per_handle(vorn_efi_handle_t handle,
                                                    vorn_efi_guid_t ***guids,
                                                    vorn_efi_uintn_t *count) {
  simfw *fw = fw_or_die("ProtocolsPerHandle");
  simfw_handle *h = simfw_lookup_handle(fw, handle);
  if (!h || !guids || !count)
    return VORN_EFI_INVALID_PARAMETER;
  void *pool = nullptr;
  // The extra slot keeps the request above zero bytes even for a handle without protocols.
  vorn_efi_status_t status = fw->bs.allocate_pool(
      VORN_EFI_BOOT_SERVICES_DATA, (h->protocols.size() + 1) * sizeof(void *), &pool);
  if (status != VORN_EFI_SUCCESS)
    return status;
  // The array is the caller's to free, but its entries point into the handle's own protocol list,
  // so they hold only until that list changes.
  vorn_efi_guid_t **out = (vorn_efi_guid_t **)pool;
  for (size_t i = 0; i < h->protocols.size(); i++)
    out[i] = &h->protocols[i].guid;
  *guids = out;
  *count = h->protocols.size();
  return VORN_EFI_SUCCESS;
}

// Device-path nodes are walked with their length checked, so that a malformed
// path ends the walk instead of running away.
size_t device_path_size(const uint8_t *p, size_t limit = 65536) {
  // The result counts the 4-byte end node. 0 means that no end was found within the limit or that
  // a node was malformed.
  size_t off = 0;
  while (off + 4 <= limit) {
    // Bytes 2 and 3 of a node hold its length, low byte first, including the 4-byte header.
    uint16_t len = (uint16_t)(p[off + 2] | p[off + 3] << 8);
    // A length below the header size is malformed, and a length of 0 would keep the walk on the
    // same node for ever.
    if (len < 4)
      return 0;
    // The top bit of the type is ignored. Subtype 0xff ends the whole path; an end node with
    // another subtype only separates instances and is stepped over.
    if ((p[off] & 0x7f) == 0x7f && p[off + 1] == 0xff)
      return off + 4;
    off += len;
  }
  return 0;
}

// Finds the handle with the protocol whose device path is the longest leading part of the wanted
// one, then moves the caller's pointer past that part. If the wanted nodes take 12, 18 and 30
// bytes and the best handle covers the first two, the pointer moves on by 30, to the third node.
SIMFW_API vorn_efi_status_t bs_locate_device_path(vorn_efi_guid_t *protocol,
                                                  vorn_efi_device_path_t **device_path,
                                                  vorn_efi_handle_t *device) {
  simfw *fw = fw_or_die("LocateDevicePath");
  if (!protocol || !device_path || !*device_path || !device)
    return VORN_EFI_INVALID_PARAMETER;
  const uint8_t *want = (const uint8_t *)*device_path;
  size_t want_size = device_path_size(want);
  if (!want_size)
    return VORN_EFI_INVALID_PARAMETER;
  simfw_handle *best = nullptr;
  size_t best_len = 0;
  for (auto &h : fw->handles) {
    if (h->magic != SIMFW_HANDLE_MAGIC || !simfw_find_protocol(h.get(), *protocol))
      continue;
    const uint8_t *dp = (const uint8_t *)simfw_find_protocol(h.get(), kDevicePathGuid);
    if (!dp)
      continue;
    size_t size = device_path_size(dp);
    // A size of 0 marks a malformed path on the handle, which would make the subtraction below
    // wrap around.
    if (size < 4)
      continue;
    size_t len = size - 4;  // without the end node
    // A match covers whole nodes of the wanted path.
    if (len > want_size - 4 || memcmp(dp, want, len) != 0)
      continue;
    // Steps through the wanted path by its own node lengths; landing exactly on len shows that the
    // match ends between two nodes.
    size_t off = 0;
    while (off < len)
      off += (uint16_t)(want[off + 2] | want[off + 3] << 8);
    if (off != len)
      continue;
    // The test for no match yet lets a path of length 0 count, which is what a handle with only an
    // end node has. Among equal lengths the earliest handle stays.
    if (!best || len > best_len) {
      best = h.get();
      best_len = len;
    }
  }
  if (!best)
    return VORN_EFI_NOT_FOUND;
  *device = best;
  *device_path = (vorn_efi_device_path_t *)(want + best_len);
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t bs_install_protocol_interface(vorn_efi_handle_t *handle,
                                                          vorn_efi_guid_t *protocol,
                                                          uint32_t interface_type,
                                                          void *interface) {
  simfw *fw = fw_or_die("InstallProtocolInterface");
  // Interface type 0 is the native interface, the only type UEFI defines.
  if (!handle || !protocol || interface_type != 0)
    return VORN_EFI_INVALID_PARAMETER;
  simfw_handle *h;
  if (*handle) {
    h = simfw_lookup_handle(fw, *handle);
    if (!h)
      return VORN_EFI_INVALID_PARAMETER;
    // A handle carries a protocol at most once, so a lookup by GUID has one answer.
    if (simfw_find_protocol(h, *protocol))
      return VORN_EFI_INVALID_PARAMETER;
  } else {
    // The handle is created only after the checks, so a refused call leaves no empty handle
    // behind.
    h = simfw_new_handle(fw, "installed by the boot loader");
  }
  h->protocols.push_back({*protocol, interface});
  *handle = h;
  return VORN_EFI_SUCCESS;
}

vorn_efi_status_t uninstall(simfw *fw, vorn_efi_handle_t handle, vorn_efi_guid_t *protocol,
                            void *interface) {
  simfw_handle *h = simfw_lookup_handle(fw, handle);
  if (!h || !protocol)
    return VORN_EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < h->protocols.size(); i++) {
    // Both the GUID and the interface pointer have to match, so a caller cannot remove a protocol
    // by naming some other interface.
    if (simfw_guid_equal(h->protocols[i].guid, *protocol) && h->protocols[i].interface == interface) {
      h->protocols.erase(h->protocols.begin() + i);
      // A handle without protocols no longer exists; its record stays so that a
      // stale handle value is recognised as invalid rather than freed memory.
      if (h->protocols.empty())
        h->magic = 0;
      return VORN_EFI_SUCCESS;
    }
  }
  return VORN_EFI_NOT_FOUND;
}

SIMFW_API vorn_efi_status_t bs_uninstall_protocol_interface(vorn_efi_handle_t handle,
                                                            vorn_efi_guid_t *protocol,
                                                            void *interface) {
  simfw *fw = fw_or_die("UninstallProtocolInterface");
  return uninstall(fw, handle, protocol, interface);
}

SIMFW_API vorn_efi_status_t bs_reinstall_protocol_interface(vorn_efi_handle_t handle,
                                                            vorn_efi_guid_t *protocol,
                                                            void *old_interface,
                                                            void *new_interface) {
  simfw *fw = fw_or_die("ReinstallProtocolInterface");
  simfw_handle *h = simfw_lookup_handle(fw, handle);
  if (!h || !protocol)
    return VORN_EFI_INVALID_PARAMETER;
  for (auto &p : h->protocols) {
    if (simfw_guid_equal(p.guid, *protocol) && p.interface == old_interface) {
      // The entry is changed in place, so the handle never runs out of protocols on the way and
      // stays valid, which an uninstall followed by an install would not ensure.
      p.interface = new_interface;
      return VORN_EFI_SUCCESS;
    }
  }
  return VORN_EFI_NOT_FOUND;
}

// Takes pairs of GUID and interface up to a null GUID. Nothing is changed until the whole list has
// been read and checked.
SIMFW_API vorn_efi_status_t bs_install_multiple(vorn_efi_handle_t *handle, ...) {
  simfw *fw = fw_or_die("InstallMultipleProtocolInterfaces");
  if (!handle)
    return VORN_EFI_INVALID_PARAMETER;
  std::vector<std::pair<vorn_efi_guid_t *, void *>> pairs;
  // Callers use the Microsoft calling convention, where variable arguments are laid out
  // differently from the Linux one, so the ordinary va_list would read the wrong places.
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  // The bound stops the reading after 64 pairs even if no null GUID turns up.
  for (int i = 0; i < 64; i++) {
    vorn_efi_guid_t *guid = __builtin_va_arg(ap, vorn_efi_guid_t *);
    if (!guid)
      break;
    void *iface = __builtin_va_arg(ap, void *);
    pairs.push_back({guid, iface});
  }
  __builtin_ms_va_end(ap);
  simfw_handle *h = *handle ? simfw_lookup_handle(fw, *handle) : nullptr;
  // A handle value that was given but is not live is an error. Only a null handle asks for a new
  // one.
  if (*handle && !h)
    return VORN_EFI_INVALID_PARAMETER;
  // All or nothing: refuse when any protocol is already there or given twice.
  for (size_t i = 0; i < pairs.size(); i++) {
    if (h && simfw_find_protocol(h, *pairs[i].first))
      return VORN_EFI_INVALID_PARAMETER;
    // Two equal GUIDs within one call would pass the test above, as neither is installed yet, so
    // each pair is also compared with those before it.
    for (size_t j = 0; j < i; j++)
      if (simfw_guid_equal(*pairs[i].first, *pairs[j].first))
        return VORN_EFI_INVALID_PARAMETER;
  }
  if (!h)
    h = simfw_new_handle(fw, "installed by the boot loader");
  for (auto &p : pairs)
    h->protocols.push_back({*p.first, p.second});
  *handle = h;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t bs_uninstall_multiple(vorn_efi_handle_t handle, ...) {
  simfw *fw = fw_or_die("UninstallMultipleProtocolInterfaces");
  simfw_handle *h = simfw_lookup_handle(fw, handle);
  if (!h)
    return VORN_EFI_INVALID_PARAMETER;
  std::vector<std::pair<vorn_efi_guid_t *, void *>> pairs;
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  for (int i = 0; i < 64; i++) {
    vorn_efi_guid_t *guid = __builtin_va_arg(ap, vorn_efi_guid_t *);
    if (!guid)
      break;
    void *iface = __builtin_va_arg(ap, void *);
    pairs.push_back({guid, iface});
  }
  __builtin_ms_va_end(ap);
  // A first pass checks that every pair is present, so a wrong one is refused before anything has
  // been removed.
  for (auto &p : pairs) {
    bool present = false;
    for (auto &q : h->protocols)
      present |= simfw_guid_equal(q.guid, *p.first) && q.interface == p.second;
    if (!present)
      return VORN_EFI_INVALID_PARAMETER;
  }
  // Removing the last protocol also ends the handle, as in the single call.
  for (auto &p : pairs)
    uninstall(fw, handle, p.first, p.second);
  return VORN_EFI_SUCCESS;
}

// Has to run after each change to the list: the vector may have moved its storage, and the system
// table holds a plain pointer to it. The checksum covers the whole table and is computed with its
// own field set to 0, as UEFI requires.
void update_config_table(simfw *fw) {
  fw->st.num_table_entries = fw->config_tables.size();
  fw->st.configuration_table = fw->config_tables.empty() ? nullptr : fw->config_tables.data();
  fw->st.hdr.crc32 = 0;
  fw->st.hdr.crc32 = simfw_crc32(&fw->st, sizeof fw->st);
}

// One call serves three purposes: a known GUID with a table replaces the entry, a known GUID with
// null removes it, and a new GUID with a table adds one. Removing an unknown GUID is reported as
// not found.
SIMFW_API vorn_efi_status_t bs_install_configuration_table(vorn_efi_guid_t *guid, void *table) {
  simfw *fw = fw_or_die("InstallConfigurationTable");
  if (!guid)
    return VORN_EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < fw->config_tables.size(); i++) {
    if (simfw_guid_equal(fw->config_tables[i].vendor_guid, *guid)) {
      if (table)
        fw->config_tables[i].vendor_table = table;
      else
        fw->config_tables.erase(fw->config_tables.begin() + i);
      update_config_table(fw);
      return VORN_EFI_SUCCESS;
    }
  }
  if (!table)
    return VORN_EFI_NOT_FOUND;
  fw->config_tables.push_back({*guid, table});
  update_config_table(fw);
  return VORN_EFI_SUCCESS;
}

// Process exit codes are too narrow for EFI status values, so all but two are folded into one
// code.
int exit_status_for(vorn_efi_status_t status) {
  if (status == VORN_EFI_SUCCESS)
    return SIMFW_EXIT_SUCCESS;
  if (status == VORN_EFI_LOAD_ERROR)
    return SIMFW_EXIT_LOAD_ERROR;
  return SIMFW_EXIT_OTHER;
}

// Ends the whole process, as only the one loaded image runs here. Any other handle is refused, and
// that is the only way this returns to its caller.
SIMFW_API vorn_efi_status_t bs_exit(vorn_efi_handle_t image, vorn_efi_status_t status,
                                    vorn_efi_uintn_t data_size, vorn_efi_char16_t *data) {
  simfw *fw = fw_or_die("Exit");
  if (image != fw->image_handle)
    return VORN_EFI_INVALID_PARAMETER;
  // The size is in bytes and the text in 16-bit units, so a size of 10 allows at most five units.
  // A zero unit ends the text earlier.
  if (data && data_size >= 2) {
    size_t n = 0;
    while (n < data_size / 2 && data[n])
      n++;
    simfw_note(fw, "exit data: %s", simfw_utf16_to_utf8(data, n).c_str());
  }
  // These statuses share one exit code, so the value itself is printed to tell them apart.
  if (status != VORN_EFI_SUCCESS && status != VORN_EFI_LOAD_ERROR)
    simfw_note(fw, "exit status 0x%llx", (unsigned long long)status);
  simfw_exit(fw, exit_status_for(status), "exit");
}

SIMFW_API vorn_efi_status_t bs_exit_boot_services(vorn_efi_handle_t image, vorn_efi_uintn_t key) {
  simfw *fw = fw_or_die("ExitBootServices");
  // The key must be the current one. A caller holding an outdated memory map is refused and has to
  // fetch the map again.
  if (image != fw->image_handle || key != fw->map_key)
    return VORN_EFI_INVALID_PARAMETER;
  // Flushed while boot services still count as available, so pending console output is not lost in
  // the hand-over.
  simfw_console_flush(fw);
  // From here on fw_or_die treats a boot service call as misuse and ends the run.
  fw->boot_services_exited = true;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t bs_get_next_monotonic_count(uint64_t *count) {
  simfw *fw = fw_or_die("GetNextMonotonicCount");
  if (!count)
    return VORN_EFI_INVALID_PARAMETER;
  *count = ++fw->monotonic;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t bs_stall(vorn_efi_uintn_t microseconds) {
  simfw *fw = fw_or_die("Stall");
  // Text printed before the pause should be visible during it.
  simfw_console_flush(fw);
  // Whole seconds and the rest in nanoseconds: 2500000 microseconds become 2 s and 500000000 ns.
  struct timespec ts = {(time_t)(microseconds / 1000000), (long)(microseconds % 1000000) * 1000};
  // A signal cuts nanosleep short and leaves the remaining time in ts, so the loop sleeps for just
  // that rest.
  while (nanosleep(&ts, &ts) != 0) {
  }
  return VORN_EFI_SUCCESS;
}

// The watchdog is accepted and never fires: the kernel switches it off at start,
// and a hosted run is bounded by its own time limit instead.
SIMFW_API vorn_efi_status_t bs_set_watchdog_timer(vorn_efi_uintn_t timeout, uint64_t code,
                                                  vorn_efi_uintn_t data_size,
                                                  vorn_efi_char16_t *data) {
  fw_or_die("SetWatchdogTimer");
  // UEFI keeps the codes up to 0xffff for the firmware itself. With a timeout of 0, which switches
  // the watchdog off, the code does not matter.
  if (timeout && code <= 0xffff)
    return VORN_EFI_INVALID_PARAMETER;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t bs_calculate_crc32(void *data, vorn_efi_uintn_t size, uint32_t *crc) {
  fw_or_die("CalculateCrc32");
  if (!data || !size || !crc)
    return VORN_EFI_INVALID_PARAMETER;
  *crc = simfw_crc32(data, size);
  return VORN_EFI_SUCCESS;
}

SIMFW_API void bs_copy_mem(void *dest, const void *src, vorn_efi_uintn_t size) {
  fw_or_die("CopyMem");
  // CopyMem allows overlapping buffers, so memcpy would not do.
  memmove(dest, src, size);
}

SIMFW_API void bs_set_mem(void *buffer, vorn_efi_uintn_t size, uint8_t value) {
  fw_or_die("SetMem");
  // SetMem takes the size before the value, the other way round from memset.
  memset(buffer, value, size);
}

// The host-I/O protocol.
SIMFW_API vorn_efi_status_t hio_get_request(vorn_efi_host_io_t *self, vorn_efi_uintn_t *count) {
  simfw *fw = fw_or_die("host I/O");
  if (!count)
    return VORN_EFI_INVALID_PARAMETER;
  *count = fw->options.host_request.size();
  return VORN_EFI_SUCCESS;
}

// Copies one word of the host request, terminator included. A caller gets the number of words from
// get_request, then asks for each index from 0. An index past the end is reported as not found.
SIMFW_API vorn_efi_status_t hio_get_word(vorn_efi_host_io_t *self, vorn_efi_uintn_t index,
                                         char *buffer, vorn_efi_uintn_t *size) {
  simfw *fw = fw_or_die("host I/O");
  if (!size)
    return VORN_EFI_INVALID_PARAMETER;
  if (index >= fw->options.host_request.size())
    return VORN_EFI_NOT_FOUND;
  const std::string &w = fw->options.host_request[index];
  uint64_t need = w.size() + 1;
  // A null buffer is treated as too small, so it can be used to ask for the size. The word "ls"
  // needs 3 bytes.
  if (*size < need || !buffer) {
    *size = need;
    return VORN_EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, w.c_str(), need);
  *size = need;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t hio_write(vorn_efi_host_io_t *self, const void *data,
                                      vorn_efi_uintn_t size) {
  simfw *fw = fw_or_die("host I/O");
  // Without a callback from the host there is nowhere to write, which is reported as unsupported;
  // a callback that fails becomes a device error.
  if (!fw->options.host_write)
    return VORN_EFI_UNSUPPORTED;
  if (size && !data)
    return VORN_EFI_INVALID_PARAMETER;
  return fw->options.host_write(data, size) ? VORN_EFI_SUCCESS : VORN_EFI_DEVICE_ERROR;
}

SIMFW_API vorn_efi_status_t hio_begin(vorn_efi_host_io_t *self) {
  simfw *fw = fw_or_die("host I/O");
  // Console output from before this point is written out before the host is told that the work
  // begins.
  simfw_console_flush(fw);
  // This callback is optional: without it the call still succeeds, unlike write and finish.
  if (fw->options.host_begin)
    fw->options.host_begin();
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t hio_finish(vorn_efi_host_io_t *self, int32_t status,
                                       const char *message) {
  simfw *fw = fw_or_die("host I/O");
  if (!fw->options.host_finish)
    return VORN_EFI_UNSUPPORTED;
  simfw_console_flush(fw);
  // The callback is always given a string, empty when the caller passed null.
  fw->options.host_finish(status, message ? message : "");
  return VORN_EFI_SUCCESS;
}

void append_node(std::vector<uint8_t> &dp, uint8_t type, uint8_t subtype,
                 const std::vector<uint8_t> &payload) {
  // The length field counts the 4-byte header as well and has 16 bits, so a caller must keep the
  // whole node within 0xffff bytes.
  size_t len = 4 + payload.size();
  dp.push_back(type);
  dp.push_back(subtype);
  dp.push_back((uint8_t)len);
  dp.push_back((uint8_t)(len >> 8));
  dp.insert(dp.end(), payload.begin(), payload.end());
}

// Lays the PE image out in simulated memory as a firmware loader would: the
// headers at the base and every section at its address, the rest zero.
bool load_image(simfw *fw, std::string *error) {
  std::vector<uint8_t> file = fw->options.image;
  // Without an image a PE file with no sections stands in, so the steps below have something valid
  // to lay out.
  if (file.empty())
    file = emu_pe_write({});
  std::vector<uint8_t> layout;
  if (!vorn_pe::layout_image(file.data(), file.size(), &layout, error))
    return false;
  // Rounds up to whole pages: 4097 bytes take two.
  uint64_t pages = (layout.size() + 4095) / 4096, addr = 0;
  // The test for zero pages comes first, so the allocator is not called for an empty image. The
  // message below tells the two cases apart.
  if (pages == 0 || simfw_allocate_pages(fw, VORN_EFI_ALLOCATE_ANY_PAGES, VORN_EFI_LOADER_CODE,
                                         pages, &addr) != VORN_EFI_SUCCESS) {
    *error = pages ? "not enough memory for the image" : "the image has no size";
    return false;
  }
  uint8_t *base = (uint8_t *)(uintptr_t)addr;
  // Clears whole pages, so the part of the last page beyond the image is zero too.
  memset(base, 0, pages * 4096);
  memcpy(base, layout.data(), layout.size());
  // The structure is part of the instance, because its address is published as the interface and
  // must stay good for the whole run.
  vorn_efi_loaded_image_t &li = fw->loaded_image;
  memset(&li, 0, sizeof li);
  li.revision = 0x1000;
  li.system_table = &fw->st;
  li.image_base = base;
  li.image_size = layout.size();
  li.image_code_type = VORN_EFI_LOADER_CODE;
  li.image_data_type = VORN_EFI_LOADER_DATA;

  // The file path node holds the path as the firmware found the file.
  std::u16string path = simfw_utf8_to_utf16(fw->options.image_path);
  // The path as 16-bit units, low byte first, with a zero unit at the end: a backslash becomes 5c
  // 00.
  std::vector<uint8_t> payload;
  for (char16_t c : path) {
    payload.push_back((uint8_t)c);
    payload.push_back((uint8_t)(c >> 8));
  }
  payload.push_back(0);
  payload.push_back(0);
  // The node's length has to fit its 16-bit field, header included.
  if (payload.size() + 4 > 0xffff) {
    *error = "image path too long";
    return false;
  }
  append_node(fw->image_file_path, VORN_EFI_MEDIA_DEVICE_PATH_TYPE,
              VORN_EFI_FILE_PATH_DEVICE_PATH_SUBTYPE, payload);
  append_node(fw->image_file_path, VORN_EFI_END_DEVICE_PATH_TYPE,
              VORN_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
  // Taken only after both nodes have been appended, since appending may move the vector's storage.
  li.file_path = (vorn_efi_device_path_t *)fw->image_file_path.data();
  // The boot device has to be known by now, which is why the disks are set up before the image is
  // loaded.
  li.device_handle = fw->boot_device;
  // Published last, so a failed load does not leave a half-filled structure on the image handle.
  simfw_add_protocol(fw->image_handle, kLoadedImageGuid, &li);
  return true;
}

void init_tables(simfw *fw) {
  vorn_efi_boot_services &bs = fw->bs;
  // A slot that is not filled in below stays null, and the checksum field starts as 0.
  memset(&bs, 0, sizeof bs);
  bs.hdr.signature = 0x56524553544f4f42ULL;  // "BOOTSERV"
  // The major version is in the upper 16 bits and the minor one in the lower: 2 and 70 stand for
  // UEFI 2.7.
  bs.hdr.revision = (2 << 16) | 70;
  bs.hdr.header_size = sizeof bs;
  bs.raise_tpl = (void *)bs_raise_tpl;
  bs.restore_tpl = (void *)bs_restore_tpl;
  bs.create_event = (void *)bs_unsupported<STUB_CREATE_EVENT>;
  bs.set_timer = (void *)bs_unsupported<STUB_SET_TIMER>;
  bs.wait_for_event = (void *)bs_unsupported<STUB_WAIT_FOR_EVENT>;
  bs.signal_event = (void *)bs_unsupported<STUB_SIGNAL_EVENT>;
  bs.close_event = (void *)bs_unsupported<STUB_CLOSE_EVENT>;
  bs.check_event = (void *)bs_unsupported<STUB_CHECK_EVENT>;
  bs.install_protocol_interface = (void *)bs_install_protocol_interface;
  bs.reinstall_protocol_interface = (void *)bs_reinstall_protocol_interface;
  bs.uninstall_protocol_interface = (void *)bs_uninstall_protocol_interface;
  // Slots assigned without a cast have a typed declaration, so the compiler checks the signature.
  // Where a void pointer cast is used, the two have to be kept in step by hand.
  bs.handle_protocol = bs_handle_protocol;
  bs.register_protocol_notify = (void *)bs_unsupported<STUB_REGISTER_PROTOCOL_NOTIFY>;
  bs.locate_handle = bs_locate_handle;
  bs.locate_device_path = bs_locate_device_path;
  bs.install_configuration_table = (void *)bs_install_configuration_table;
  // The slot is typed but the stub has no parameters, so the cast goes by way of a void pointer to
  // the slot's own type.
  bs.load_image = (decltype(bs.load_image))(void *)bs_unsupported<STUB_LOAD_IMAGE>;
  bs.start_image = (decltype(bs.start_image))(void *)bs_unsupported<STUB_START_IMAGE>;
  bs.exit = bs_exit;
  bs.unload_image = (decltype(bs.unload_image))(void *)bs_unsupported<STUB_UNLOAD_IMAGE>;
  bs.exit_boot_services = bs_exit_boot_services;
  bs.get_next_monotonic_count = (void *)bs_get_next_monotonic_count;
  bs.stall = bs_stall;
  bs.set_watchdog_timer = bs_set_watchdog_timer;
  bs.connect_controller = (void *)bs_unsupported<STUB_CONNECT_CONTROLLER>;
  bs.disconnect_controller = (void *)bs_unsupported<STUB_DISCONNECT_CONTROLLER>;
  bs.open_protocol = bs_open_protocol;
  bs.close_protocol = bs_close_protocol;
  bs.open_protocol_information = (void *)bs_unsupported<STUB_OPEN_PROTOCOL_INFORMATION>;
  bs.protocols_per_handle = (void *)bs_protocols_per_handle;
  bs.locate_handle_buffer = (void *)bs_locate_handle_buffer;
  bs.locate_protocol = bs_locate_protocol;
  bs.install_multiple_protocol_interfaces = (void *)bs_install_multiple;
  bs.uninstall_multiple_protocol_interfaces = (void *)bs_uninstall_multiple;
  bs.calculate_crc32 = (void *)bs_calculate_crc32;
  bs.copy_mem = (void *)bs_copy_mem;
  bs.set_mem = (void *)bs_set_mem;
  bs.create_event_ex = (void *)bs_unsupported<STUB_CREATE_EVENT_EX>;
  // Fills further slots of the same table, among them the pool allocator used above, so it has to
  // come before the checksum is taken.
  simfw_install_memory_services(fw);
  simfw_install_runtime_services(fw);

  vorn_efi_system_table_t &st = fw->st;
  memset(&st, 0, sizeof st);
  st.hdr.signature = 0x5453595320494249ULL;  // "IBI SYST"
  st.hdr.revision = (2 << 16) | 70;
  st.hdr.header_size = sizeof st;
  // Stored in the instance, because the table keeps only a pointer to the characters.
  fw->vendor = u"vorn-emu";
  st.firmware_vendor = (vorn_efi_char16_t *)fw->vendor.c_str();
  st.firmware_revision = 0x00010000;
  st.boot_services = &fw->bs;
  st.runtime_services = &fw->rs;
  // Computed last, as a slot changed afterwards would make it wrong. The system table gets its
  // checksum later, from update_config_table.
  bs.hdr.crc32 = simfw_crc32(&bs, sizeof bs);
}

void init_host_io(simfw *fw) {
  vorn_efi_host_io_t &p = fw->host_io.proto;
  p.revision = VORN_EFI_HOST_IO_REVISION;
  p.get_request = hio_get_request;
  p.get_word = hio_get_word;
  p.write = hio_write;
  p.begin = hio_begin;
  p.finish = hio_finish;
  simfw_handle *h = simfw_new_handle(fw, "host I/O");
  // Published on a handle of its own once the functions are in place, so LocateProtocol finds a
  // complete interface.
  simfw_add_protocol(h, kHostIoGuid, &p);
}

}  // namespace

double simfw_now(void) {
  struct timespec ts;
  // The monotonic clock does not jump when the date is set. Its start is arbitrary, so only
  // differences between two results mean something.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

void simfw_note(simfw *fw, const char *fmt, ...) {
  // Writes out pending console text first, so the note appears after the output that led to it.
  simfw_console_flush(fw);
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // A message longer than 1023 bytes is cut, not overrun.
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // On a terminal in raw mode a newline alone does not return the carriage.
  const char *eol = fw->con_in.raw_active ? "\r\n" : "\n";
  fprintf(stderr, "%s: %s%s", fw->options.program.c_str(), buf, eol);
  fflush(stderr);
}

// Returns only while boot services are available; otherwise it names the service and ends the run.
void simfw_check_boot_services(simfw *fw, const char *service) {
  if (!fw->boot_services_exited)
    return;
  simfw_note(fw, "%s called after ExitBootServices", service);
  simfw_exit(fw, SIMFW_EXIT_MISUSE, "boot services used after ExitBootServices");
}

bool simfw_guid_equal(const vorn_efi_guid_t &a, const vorn_efi_guid_t &b) {
  // A GUID is 16 bytes without padding, so comparing the raw bytes is enough.
  return memcmp(&a, &b, sizeof a) == 0;
}

simfw_handle *simfw_new_handle(simfw *fw, const std::string &what) {
  // Each record has its own allocation, because its address is the handle value given out and must
  // not change when the list grows.
  fw->handles.push_back(std::make_unique<simfw_handle>());
  simfw_handle *h = fw->handles.back().get();
  h->magic = SIMFW_HANDLE_MAGIC;
  h->what = what;
  return h;
}

// Adds without looking for an existing entry, so the caller must not add the same GUID twice; the
// boot services check this themselves.
void simfw_add_protocol(simfw_handle *h, const vorn_efi_guid_t &guid, void *interface) {
  h->protocols.push_back({guid, interface});
}

simfw_handle *simfw_lookup_handle(simfw *fw, vorn_efi_handle_t handle) {
  // Only handle values this firmware gave out are looked at, so a stray pointer
  // is refused instead of dereferenced.
  for (auto &h : fw->handles)
    if (h.get() == handle)
      return h->magic == SIMFW_HANDLE_MAGIC ? h.get() : nullptr;
  return nullptr;
}

// Returns the interface pointer, or null when the handle does not have the protocol. It does not
// look at the magic, so callers have to make sure that the handle is live.
void *simfw_find_protocol(simfw_handle *h, const vorn_efi_guid_t &guid) {
  for (auto &p : h->protocols)
    if (simfw_guid_equal(p.guid, guid))
      return p.interface;
  return nullptr;
}

// The common CRC-32 with the reflected polynomial, one table lookup per byte. Passing an earlier
// result as crc continues it over further data, because the inversion on entry undoes the one on
// exit.
uint32_t simfw_crc32(const void *data, size_t n, uint32_t crc) {
  static uint32_t table[256];
  static bool ready;
  // The table is built on the first call and kept for later ones.
  if (!ready) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++)
        c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    ready = true;
  }
  const uint8_t *p = (const uint8_t *)data;
  crc = ~crc;
  for (size_t i = 0; i < n; i++)
    crc = table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

std::string simfw_utf16_to_utf8(const uint16_t *s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = s[i];
    // A high half followed by a low half forms one character: d83d de00 gives 0x10000 + 0xf400 +
    // 0x200 = 0x1f600. The index moves on here for the second unit.
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
      c = 0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00);
      i++;
    } else if (c >= 0xd800 && c < 0xe000) {
      // A half without its partner has no UTF-8 form, so the replacement character is written
      // instead.
      c = 0xfffd;
    }
    if (c < 0x80) {
      out += (char)c;
    } else if (c < 0x800) {
      // Two bytes hold 5 and 6 bits: 0xe9 becomes c3 a9. The longer forms below add further groups
      // of 6 bits.
      out += (char)(0xc0 | c >> 6);
      out += (char)(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += (char)(0xe0 | c >> 12);
      out += (char)(0x80 | ((c >> 6) & 0x3f));
      out += (char)(0x80 | (c & 0x3f));
    } else {
      out += (char)(0xf0 | c >> 18);
      out += (char)(0x80 | ((c >> 12) & 0x3f));
      out += (char)(0x80 | ((c >> 6) & 0x3f));
      out += (char)(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// Malformed input does not fail: each bad spot becomes a replacement character and decoding goes
// on after it.
std::u16string simfw_utf8_to_utf16(const std::string &s) {
  std::u16string out;
  size_t i = 0, n = s.size();
  while (i < n) {
    uint8_t b = (uint8_t)s[i];
    uint32_t c;
    size_t len;
    if (b < 0x80) {
      c = b;
      len = 1;
    } else if ((b & 0xe0) == 0xc0) {
      c = b & 0x1f;
      len = 2;
    } else if ((b & 0xf0) == 0xe0) {
      c = b & 0x0f;
      len = 3;
    } else if ((b & 0xf8) == 0xf0) {
      c = b & 0x07;
      len = 4;
    } else {
      // A continuation byte without a lead byte, or a byte that cannot start a sequence, is
      // replaced and skipped alone.
      out += u'\ufffd';
      i++;
      continue;
    }
    // A sequence cut off by the end of the string is refused before its missing bytes are read.
    bool ok = i + len <= n;
    for (size_t k = 1; ok && k < len; k++) {
      uint8_t cb = (uint8_t)s[i + k];
      ok = (cb & 0xc0) == 0x80;
      c = c << 6 | (cb & 0x3f);
    }
    if (!ok) {
      out += u'\ufffd';
      // Only the lead byte is skipped, so the bytes after it are decoded afresh: c3 41 gives a
      // replacement character and then "A".
      i++;
      continue;
    }
    i += len;
    if (c >= 0x10000 && c <= 0x10ffff) {
      // Splits the character into two halves of 10 bits: 0x1f600 less 0x10000 is 0xf600, which
      // gives d83d and de00.
      c -= 0x10000;
      out += (char16_t)(0xd800 + (c >> 10));
      out += (char16_t)(0xdc00 + (c & 0x3ff));
    } else if (c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) {
      // Values beyond Unicode and encoded surrogate halves are well formed as bytes but are no
      // characters, so the whole sequence becomes one replacement.
      out += u'\ufffd';
    } else {
      out += (char16_t)c;
    }
  }
  return out;
}

simfw *simfw_create(const simfw_options &options, std::string *error) {
  if (simfw_current) {
    *error = "a firmware instance exists already";
    return nullptr;
  }
  auto fw = std::make_unique<simfw>();
  fw->options = options;
  simfw_current = fw.get();
  init_tables(fw.get());
  simfw_install_image_services(fw.get());
  fw->image_handle = simfw_new_handle(fw.get(), "image");
  bool ok = simfw_memory_init(fw.get(), error) && simfw_vars_load(fw.get(), error) &&
            simfw_console_init(fw.get(), error) && simfw_disks_init(fw.get(), error) &&
            load_image(fw.get(), error);
  if (!ok) {
    simfw_destroy(fw.release());
    return nullptr;
  }
  init_host_io(fw.get());
  if (!simfw_osload_init(fw.get(), error) || !simfw_serial_init(fw.get(), error) ||
      !simfw_acpi_init(fw.get(), error) || !simfw_net_init(fw.get(), error) ||
      !simfw_gop_init(fw.get(), error)) {
    simfw_destroy(fw.release());
    return nullptr;
  }
  update_config_table(fw.get());
  return fw.release();
}

void simfw_destroy(simfw *fw) {
  if (!fw)
    return;
  simfw_gop_fini(fw);
  simfw_net_fini(fw);
  simfw_console_fini(fw);
  simfw_serial_fini(fw);
  simfw_disks_fini(fw);
  simfw_memory_fini(fw);
  if (simfw_current == fw)
    simfw_current = nullptr;
  delete fw;
}

vorn_efi_system_table_t *simfw_system_table(simfw *fw) { return &fw->st; }
vorn_efi_handle_t simfw_image_handle(simfw *fw) { return fw->image_handle; }
uint64_t simfw_memory_base(simfw *fw) { return fw->mem_base; }
uint64_t simfw_memory_size(simfw *fw) { return fw->mem_size; }

std::string simfw_take_output(simfw *fw) {
  simfw_console_flush(fw);
  std::string out;
  // The swap leaves the stored output empty, so each call returns only what was added since the
  // one before.
  out.swap(fw->captured);
  return out;
}

void simfw_exit(simfw *fw, int status, const std::string &reason) {
  static bool exiting;
  if (exiting)
    _exit(status);
  exiting = true;
  std::string error;
  if (!simfw_vars_save(fw, &error))
    simfw_note(fw, "%s", error.c_str());
  simfw_gop_fini(fw);
  simfw_net_fini(fw);
  simfw_console_fini(fw);
  simfw_serial_fini(fw);
  simfw_disks_report(fw);
  simfw_acpi_dump(fw);
  if (fw->options.on_exit)
    fw->options.on_exit(status, reason);
  fflush(stdout);
  fflush(stderr);
  exit(status);
}

// Modules built with the sanitizers call into the sanitizer runtime; the hosted
// module loader asks here for names that no kernel or module symbol provides.
extern "C" void *vorn_hosted_resolve_fallback(const char *name) {
  if (!name)
    return nullptr;
  // Only names with a sanitizer prefix go on to the lookup. Any other name gives null, so a symbol
  // missing from a module is not quietly bound to a host library function of the same name.
  if (strncmp(name, "__asan_", 7) != 0 && strncmp(name, "__ubsan_", 8) != 0)
    return nullptr;
  // Searches the libraries already loaded into the process and gives null when the sanitizer
  // runtime is not among them.
  return dlsym(RTLD_DEFAULT, name);
}
