// SPDX-License-Identifier: GPL-3.0-or-later
// LoadImage, StartImage and UnloadImage of the simulated firmware. A loaded
// image is a PE file laid out in simulated memory on a handle of its own with
// a loaded-image protocol, as firmware does it; starting it runs none of its
// code: the start is recorded on standard error (the device it came from, its
// file path, its size and CRC-32, its load options) and the image returns
// EFI_SUCCESS, as an application that has done its work. When the variable
// VORN_EMU_START_VARS names a file, every firmware variable as the started
// image would see it (volatile ones too) is written there at the start, one
// a line: GUID NAME ATTRIBUTES HEX-DATA.
//
// Under secure boot (simfw_options::secure_boot) the firmware's own check is
// played by the trusted-image list: an image that is not one of them loads
// with EFI_SECURITY_VIOLATION and cannot be started.
#include "simfw_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tools/peimage.h"

namespace {

const vorn_efi_guid_t kLoadedImageGuid = VORN_EFI_LOADED_IMAGE_GUID;
const vorn_efi_guid_t kDevicePathGuid = VORN_EFI_DEVICE_PATH_GUID;
const size_t kMaxPathBytes = 64 * 1024;

struct loaded {
  simfw_handle *handle;
  vorn_efi_loaded_image_t li;
  std::vector<uint8_t> file_path;  // the path below the device, with its end node
  uint64_t base = 0, pages = 0;
  uint32_t crc = 0;
  size_t size = 0;
  bool may_start = true;
  bool started = false;
};

// The images loaded so far, also unloaded ones (their handles stay valid
// numbers without protocols, as freed handles are never reused here).
std::vector<std::unique_ptr<loaded>> images;

uint16_t node_len(const uint8_t *p) { return (uint16_t)(p[2] | p[3] << 8); }

// The length of a device path up to and including its end node, or 0 when it
// is malformed or longer than the bound.
size_t path_size(const uint8_t *p) {
  size_t n = 0;
  for (;;) {
    if (n + 4 > kMaxPathBytes)
      return 0;
    uint16_t len = node_len(p + n);
    if (len < 4 || n + len > kMaxPathBytes)
      return 0;
    bool end = (p[n] & 0x7f) == VORN_EFI_END_DEVICE_PATH_TYPE &&
               p[n + 1] == VORN_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE;
    n += len;
    if (end)
      return n;
  }
}

// The handle with a device path that is the longest leading part of path
// (whole nodes), and the length of that part.
simfw_handle *device_of(simfw *fw, const uint8_t *path, size_t size, size_t *prefix) {
  simfw_handle *best = nullptr;
  *prefix = 0;
  for (auto &h : fw->handles) {
    const uint8_t *dp = (const uint8_t *)simfw_find_protocol(h.get(), kDevicePathGuid);
    if (!dp)
      continue;
    size_t dsize = path_size(dp);
    if (dsize < 4)
      continue;
    size_t body = dsize - 4;  // without the end node
    if (body <= *prefix || body > size - 4 || memcmp(dp, path, body) != 0)
      continue;
    // The match must end at a node boundary of path.
    size_t n = 0;
    while (n < body)
      n += node_len(path + n);
    if (n == body) {
      best = h.get();
      *prefix = body;
    }
  }
  return best;
}

// Text of the file-path nodes of a device path ("\EFI\x.efi").
std::string file_path_text(const uint8_t *p) {
  std::string out;
  for (size_t n = 0;;) {
    uint16_t len = node_len(p + n);
    if ((p[n] & 0x7f) == VORN_EFI_END_DEVICE_PATH_TYPE || len < 4)
      return out;
    if ((p[n] & 0x7f) == VORN_EFI_MEDIA_DEVICE_PATH_TYPE &&
        p[n + 1] == VORN_EFI_FILE_PATH_DEVICE_PATH_SUBTYPE) {
      std::vector<uint16_t> units;
      for (size_t i = 4; i + 1 < len; i += 2) {
        uint16_t u = (uint16_t)(p[n + i] | p[n + i + 1] << 8);
        if (!u)
          break;
        units.push_back(u);
      }
      out += simfw_utf16_to_utf8(units.data(), units.size());
    }
    n += len;
  }
}

loaded *find_image(simfw *fw, vorn_efi_handle_t handle) {
  simfw_handle *h = simfw_lookup_handle(fw, handle);
  for (auto &l : images)
    if (l->handle == h && !l->started)
      return l.get();
  return nullptr;
}

void drop_image(simfw *fw, loaded *l) {
  if (l->pages)
    (void)simfw_free_pages(fw, l->base, l->pages);
  l->pages = 0;
  l->handle->protocols.clear();
  l->started = true;  // no longer startable
}

void write_variables(simfw *fw, const char *path) {
  FILE *f = fopen(path, "w");
  if (!f) {
    simfw_note(fw, "cannot write %s", path);
    return;
  }
  for (const simfw_var &v : fw->vars) {
    if (fw->boot_services_exited && !(v.attributes & VORN_EFI_VARIABLE_RUNTIME_ACCESS))
      continue;
    std::vector<uint16_t> units(v.name.begin(), v.name.end());
    fprintf(f, "%s %s 0x%x ", simfw_format_guid(v.guid).c_str(),
            simfw_utf16_to_utf8(units.data(), units.size()).c_str(), v.attributes);
    for (uint8_t b : v.data)
      fprintf(f, "%02x", b);
    fputc('\n', f);
  }
  if (fclose(f) != 0)
    simfw_note(fw, "cannot write %s", path);
}

SIMFW_API vorn_efi_status_t bs_load_image(vorn_efi_boolean_t boot_policy,
                                          vorn_efi_handle_t parent, vorn_efi_device_path_t *dp,
                                          void *source, vorn_efi_uintn_t source_size,
                                          vorn_efi_handle_t *out) {
  simfw *fw = simfw_current;
  simfw_check_boot_services(fw, "LoadImage");
  if (!out || !simfw_lookup_handle(fw, parent))
    return VORN_EFI_INVALID_PARAMETER;
  *out = nullptr;
  if (!source) {
    // Reading the file through the firmware's own file system is not simulated.
    simfw_note(fw, "LoadImage without a source buffer is not supported");
    return VORN_EFI_NOT_FOUND;
  }
  std::string error;
  std::vector<uint8_t> layout;
  if (!vorn_pe::layout_image((const uint8_t *)source, source_size, &layout, &error)) {
    simfw_note(fw, "LoadImage: %s", error.c_str());
    return VORN_EFI_LOAD_ERROR;
  }
  auto l = std::make_unique<loaded>();
  l->size = source_size;
  l->crc = simfw_crc32(source, source_size);
  l->pages = (layout.size() + 4095) / 4096;
  if (simfw_allocate_pages(fw, VORN_EFI_ALLOCATE_ANY_PAGES, VORN_EFI_LOADER_CODE, l->pages,
                           &l->base) != VORN_EFI_SUCCESS) {
    l->pages = 0;
    return VORN_EFI_OUT_OF_RESOURCES;
  }
  memset((void *)(uintptr_t)l->base, 0, l->pages * 4096);
  memcpy((void *)(uintptr_t)l->base, layout.data(), layout.size());

  simfw_handle *device = nullptr;
  size_t prefix = 0, size = dp ? path_size((const uint8_t *)dp) : 0;
  if (dp && !size) {
    (void)simfw_free_pages(fw, l->base, l->pages);
    return VORN_EFI_INVALID_PARAMETER;
  }
  if (dp)
    device = device_of(fw, (const uint8_t *)dp, size, &prefix);
  if (dp)
    l->file_path.assign((const uint8_t *)dp + prefix, (const uint8_t *)dp + size);
  else
    l->file_path = {VORN_EFI_END_DEVICE_PATH_TYPE, VORN_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

  l->handle = simfw_new_handle(fw, "loaded image " + std::to_string(images.size()));
  vorn_efi_loaded_image_t &li = l->li;
  memset(&li, 0, sizeof li);
  li.revision = 0x1000;
  li.parent_handle = parent;
  li.system_table = &fw->st;
  li.device_handle = device;
  li.file_path = (vorn_efi_device_path_t *)l->file_path.data();
  li.image_base = (void *)(uintptr_t)l->base;
  li.image_size = layout.size();
  li.image_code_type = VORN_EFI_LOADER_CODE;
  li.image_data_type = VORN_EFI_LOADER_DATA;
  simfw_add_protocol(l->handle, kLoadedImageGuid, &li);

  if (fw->options.secure_boot) {
    bool trusted = false;
    for (const std::vector<uint8_t> &t : fw->options.shim_trusted)
      trusted |= t.size() == source_size && memcmp(t.data(), source, source_size) == 0;
    l->may_start = trusted;
  }
  simfw_note(fw, "image loaded: %s from %s, %zu bytes, crc32 0x%08x",
             file_path_text(l->file_path.data()).c_str(),
             device ? device->what.c_str() : "no device", l->size, l->crc);
  *out = l->handle;
  bool may_start = l->may_start;
  images.push_back(std::move(l));
  return may_start ? VORN_EFI_SUCCESS : VORN_EFI_SECURITY_VIOLATION;
}

SIMFW_API vorn_efi_status_t bs_start_image(vorn_efi_handle_t handle, vorn_efi_uintn_t *exit_size,
                                           vorn_efi_char16_t **exit_data) {
  simfw *fw = simfw_current;
  simfw_check_boot_services(fw, "StartImage");
  loaded *l = find_image(fw, handle);
  if (!l)
    return VORN_EFI_INVALID_PARAMETER;
  if (!l->may_start)
    return VORN_EFI_SECURITY_VIOLATION;
  std::string options = "none";
  if (l->li.load_options && l->li.load_options_size >= 2) {
    const uint16_t *u = (const uint16_t *)l->li.load_options;
    size_t n = 0;
    while (n < l->li.load_options_size / 2 && u[n])
      n++;
    options = "[" + simfw_utf16_to_utf8(u, n) + "]";
  }
  simfw_note(fw, "image started: %s from %s, %zu bytes, crc32 0x%08x, load options %s (%u bytes)",
             file_path_text(l->file_path.data()).c_str(),
             l->li.device_handle ? simfw_lookup_handle(fw, l->li.device_handle)->what.c_str()
                                 : "no device",
             l->size, l->crc, options.c_str(), l->li.load_options_size);
  if (const char *path = getenv("VORN_EMU_START_VARS"))
    write_variables(fw, path);
  if (exit_size)
    *exit_size = 0;
  if (exit_data)
    *exit_data = nullptr;
  // An application that returns is unloaded by the firmware.
  drop_image(fw, l);
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t bs_unload_image(vorn_efi_handle_t handle) {
  simfw *fw = simfw_current;
  simfw_check_boot_services(fw, "UnloadImage");
  loaded *l = find_image(fw, handle);
  if (!l)
    return VORN_EFI_INVALID_PARAMETER;
  simfw_note(fw, "image unloaded: %s", file_path_text(l->file_path.data()).c_str());
  drop_image(fw, l);
  return VORN_EFI_SUCCESS;
}

}  // namespace

void simfw_install_image_services(simfw *fw) {
  images.clear();
  fw->bs.load_image = bs_load_image;
  fw->bs.start_image = bs_start_image;
  fw->bs.unload_image = bs_unload_image;
}
