// SPDX-License-Identifier: GPL-3.0-or-later
// Loads an x86-64 Linux kernel (bzImage) and its initial ramdisks into firmware
// memory and starts it through the kernel's 64-bit EFI handover entry, with the
// firmware's boot services still running: the kernel's own EFI stub ends them.

#include <vorn/mod/linux.h>
#include <vorn/command.h>
#include <vorn/cxx/cpp.h>
#include <vorn/dl.h>
#include <vorn/efi/efi.h>
#include <vorn/file.h>
#include <vorn/mod/loader.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/cxx/storage.h>
#include <vorn/mod/verify.h>

void *vorn_linux_params = nullptr;

namespace {

constexpr vorn_size_t PAGE = 4096;
constexpr uint64_t BELOW_2G = 0x7fffffff;

// The setup header of the x86 boot protocol, as it stands at 0x1f1 both in the
// kernel file and in the boot parameters, with the fields up to protocol 2.11's
// handover_offset: the last one the loader reads.
struct setup_header {
  uint8_t setup_sects;
  vorn::le16 root_flags;
  vorn::le32 syssize;
  vorn::le16 ram_size;
  vorn::le16 vid_mode;
  vorn::le16 root_dev;
  vorn::le16 boot_flag;
  uint8_t jump[2];  // a short jump over the header: it ends at 0x202 + jump[1]
  vorn::le32 header;
  vorn::le16 version;
  vorn::le32 realmode_swtch;
  vorn::le16 start_sys_seg;
  vorn::le16 kernel_version;
  uint8_t type_of_loader;
  uint8_t loadflags;
  vorn::le16 setup_move_size;
  vorn::le32 code32_start;
  vorn::le32 ramdisk_image;
  vorn::le32 ramdisk_size;
  vorn::le32 bootsect_kludge;
  vorn::le16 heap_end_ptr;
  uint8_t ext_loader_ver;
  uint8_t ext_loader_type;
  vorn::le32 cmd_line_ptr;
  vorn::le32 initrd_addr_max;
  vorn::le32 kernel_alignment;
  uint8_t relocatable_kernel;
  uint8_t min_alignment;
  vorn::le16 xloadflags;
  vorn::le32 cmdline_size;
  vorn::le32 hardware_subarch;
  vorn::le64 hardware_subarch_data;
  vorn::le32 payload_offset;
  vorn::le32 payload_length;
  vorn::le64 setup_data;
  vorn::le64 pref_address;
  vorn::le32 init_size;
  vorn::le32 handover_offset;
} __attribute__((packed));

// The boot parameters ("zero page") up to the end of the setup header, which is
// also the layout of the kernel file's first sector and what follows. Only the
// fields the loader writes are named; the rest stays zero.
struct boot_params {
  uint8_t screen_apm_drive_info[0x0c0];
  vorn::le32 ext_ramdisk_image;
  vorn::le32 ext_ramdisk_size;
  vorn::le32 ext_cmd_line_ptr;
  uint8_t tables[0x1f1 - 0x0cc];
  setup_header hdr;
} __attribute__((packed));

// Offsets of the boot protocol, from the start of the file and the zero page.
constexpr vorn_size_t HDR = 0x1f1;
#define VORN_HDR_AT(field, off) \
  (offsetof(boot_params, hdr) + offsetof(setup_header, field) == (off))
static_assert(alignof(boot_params) == 1, "unaligned boot parameters");
static_assert(offsetof(boot_params, hdr) == HDR &&
                  offsetof(boot_params, ext_ramdisk_image) == 0x0c0 &&
                  offsetof(boot_params, ext_ramdisk_size) == 0x0c4 &&
                  offsetof(boot_params, ext_cmd_line_ptr) == 0x0c8,
              "zero-page layout");
static_assert(VORN_HDR_AT(setup_sects, 0x1f1) && VORN_HDR_AT(boot_flag, 0x1fe) &&
                  VORN_HDR_AT(jump, 0x200) && VORN_HDR_AT(version, 0x206) &&
                  VORN_HDR_AT(type_of_loader, 0x210) && VORN_HDR_AT(code32_start, 0x214) &&
                  VORN_HDR_AT(ramdisk_image, 0x218) && VORN_HDR_AT(ramdisk_size, 0x21c) &&
                  VORN_HDR_AT(ext_loader_ver, 0x226) && VORN_HDR_AT(ext_loader_type, 0x227) &&
                  VORN_HDR_AT(cmd_line_ptr, 0x228) && VORN_HDR_AT(xloadflags, 0x236) &&
                  VORN_HDR_AT(cmdline_size, 0x238) && VORN_HDR_AT(pref_address, 0x258) &&
                  VORN_HDR_AT(init_size, 0x260) && VORN_HDR_AT(handover_offset, 0x264),
              "setup header layout");
#undef VORN_HDR_AT
// A file shorter than this has no header the loader can read.
static_assert(sizeof(boot_params) == 0x268, "boot parameters up to handover_offset");

constexpr vorn_size_t PARAMS_SIZE = 1020;
// The longest header a jump byte can describe fits, after the fields before it.
static_assert(sizeof(boot_params) <= PARAMS_SIZE && HDR + 0xff + 0x11 <= PARAMS_SIZE,
              "setup header inside the parameter block");
constexpr unsigned MAX_SETUP_SECTS = 64;
constexpr uint16_t MIN_VERSION = 0x020b;
constexpr uint16_t XLF_KERNEL_64 = 1;
constexpr uint16_t XLF_CAN_BE_LOADED_ABOVE_4G = 2;
constexpr uint8_t LOADER_TYPE = 0x06;
constexpr const char BOOT_IMAGE[] = "BOOT_IMAGE=";
constexpr vorn_size_t BOOT_IMAGE_LEN = sizeof(BOOT_IMAGE) - 1;
constexpr vorn_size_t BOUNCE_MAX = 0x10000000;

// The 64-bit handover entry lies this far past the 32-bit one, handover_offset
// bytes into the protected-mode kernel.
constexpr uint64_t HANDOVER_64 = 0x200;

// Where page allocations are tried, in order, up to the entry with address 0.
struct alloc_choice {
  vorn_efi_physical_address_t addr;
  vorn_efi_allocate_type_t type;
};
alloc_choice vorn_linuxefi_allocation_choices[4] = {
    {BELOW_2G, VORN_EFI_ALLOCATE_MAX_ADDRESS},
    {BELOW_2G, VORN_EFI_ALLOCATE_MAX_ADDRESS},
    {BELOW_2G, VORN_EFI_ALLOCATE_MAX_ADDRESS},
    {0, VORN_EFI_ALLOCATE_ANY_PAGES},
};

// Firmware pages owned by the loader, with the page count they were taken with.
struct region {
  uint8_t *addr;
  vorn_size_t pages;
};

// Everything one loaded kernel owns.
struct kernel_state {
  region params;
  region cmdline;
  region kernel;
  region initrd;
  uint32_t handover_offset;
  bool above_4g;  // the kernel allows placement above 4 GiB
};

int loaded;
kernel_state cur;
vorn_dl_t my_mod;
uint8_t *bounce_buf;
vorn_size_t bounce_size;
vorn_command_t cmd_linux_reg, cmd_linuxefi_reg, cmd_initrd_reg, cmd_initrdefi_reg;

inline vorn_size_t pages_for(vorn_size_t bytes) { return bytes / PAGE + (bytes % PAGE != 0); }

// Pages for size bytes (at least one) through the allocation choices, or null
// with VORN_ERR_OUT_OF_MEMORY and msg. Failed attempts leave no error behind.
region kernel_alloc(vorn_size_t size, const char *msg) {
  region r = {nullptr, pages_for(size)};
  if (r.pages == 0)
    r.pages = 1;
  vorn_efi_physical_address_t prev = 0;
  for (unsigned i = 0; vorn_linuxefi_allocation_choices[i].addr != 0; i++) {
    const alloc_choice &c = vorn_linuxefi_allocation_choices[i];
    if (i > 0 && c.addr == prev)
      continue;
    prev = c.addr;
    vorn_dprintf("linux", "Trying to allocate %lu pages from %p\n", (unsigned long)r.pages,
                 (void *)(vorn_addr_t)c.addr);
    r.addr = (uint8_t *)vorn_efi_allocate_pages_real(c.addr, r.pages, c.type,
                                                     VORN_EFI_LOADER_DATA);
    if (r.addr) {
      vorn_dprintf("linux", "Allocated at %p\n", r.addr);
      break;
    }
  }
  while (vorn_error_pop()) {
  }
  vorn_errno = VORN_ERR_NONE;
  if (!r.addr) {
    vorn_set_error(VORN_ERR_OUT_OF_MEMORY, "%s", msg);
    r.pages = 0;
  }
  return r;
}

void kernel_free(region *r) {
  if (r->addr && r->pages)
    vorn_efi_free_pages((vorn_efi_physical_address_t)(vorn_addr_t)r->addr, r->pages);
  r->addr = nullptr;
  r->pages = 0;
}

// The zero page of a state, which is at least a page (the record's size).
boot_params *zero_page(const kernel_state *s) { return (boot_params *)s->params.addr; }

void set_ramdisk_fields(kernel_state *s, uint64_t addr, uint64_t size) {
  boot_params *bp = zero_page(s);
  if (!bp)
    return;
  bp->hdr.ramdisk_image.set((uint32_t)addr);
  bp->ext_ramdisk_image.set((uint32_t)(addr >> 32));
  bp->hdr.ramdisk_size.set((uint32_t)size);
  bp->ext_ramdisk_size.set((uint32_t)(size >> 32));
}

void release_state(kernel_state *s) {
  kernel_free(&s->initrd);
  kernel_free(&s->cmdline);
  kernel_free(&s->kernel);
  kernel_free(&s->params);
  s->handover_offset = 0;
  s->above_4g = false;
}

// The release routine of the registered loader: frees the kernel loaded last.
vorn_err_t vorn_linuxefi_unload(void) {
  if (loaded && my_mod)
    vorn_dl_unref(my_mod);
  loaded = 0;
  release_state(&cur);
  vorn_linux_params = nullptr;
  return VORN_ERR_NONE;
}

vorn_err_t vorn_linuxefi_boot(void) {
  return vorn_efi_linux_boot(cur.kernel.addr, cur.handover_offset, cur.params.addr);
}

// Reads exactly len bytes unless the file ends or fails first; the bytes read.
vorn_ssize_t read_full(vorn_file_t file, uint8_t *dest, vorn_size_t len) {
  vorn_size_t done = 0;
  while (done < len) {
    vorn_ssize_t n = vorn_file_read(file, dest + done, len - done);
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    done += (vorn_size_t)n;
  }
  return (vorn_ssize_t)done;
}

// Reads len bytes of file into dest through the bounce buffer, which is made
// at the first read and kept; the bytes read, or -1 (with the read's error
// pending, if it left one). A buffer made for a small first file (a microcode
// update before the initrd, say) grows when a larger file follows, so that
// the large one is not read in small pieces; when it cannot grow, the old one
// serves.
vorn_ssize_t vorn_linuxefi_read_bounced(vorn_file_t file, uint8_t *dest, vorn_size_t len) {
  if (len == 0)
    return 0;
  vorn_size_t wanted = len < BOUNCE_MAX ? len : BOUNCE_MAX;
  if (bounce_buf && bounce_size < wanted) {
    vorn_error_push();
    uint8_t *bigger = (uint8_t *)vorn_malloc(wanted);
    vorn_error_pop();
    if (bigger) {
      vorn_free(bounce_buf);
      bounce_buf = bigger;
      bounce_size = wanted;
    }
  }
  if (!bounce_buf) {
    vorn_size_t size = len < BOUNCE_MAX ? len : BOUNCE_MAX;
    vorn_error_push();
    while (size && !(bounce_buf = (uint8_t *)vorn_malloc(size)))
      size >>= 1;
    vorn_error_pop();
    if (!bounce_buf) {
      vorn_set_error(VORN_ERR_OUT_OF_MEMORY, N_("cannot allocate bounce buffer"));
      return -1;
    }
    bounce_size = size;
  }
  vorn_size_t done = 0;
  while (done < len) {
    vorn_size_t want = len - done < bounce_size ? len - done : bounce_size;
    vorn_ssize_t n = vorn_file_read(file, bounce_buf, want);
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    memcpy(dest + done, bounce_buf, (vorn_size_t)n);
    done += (vorn_size_t)n;
  }
  return (vorn_ssize_t)done;
}

// Bytes of the setup header from 0x1f1 to its end, as the jump over it says.
vorn_size_t header_len(const setup_header &h) { return (vorn_size_t)h.jump[1] + 0x11; }
// Where the protected-mode kernel starts in the file.
vorn_size_t pm_start(const setup_header &h) { return ((vorn_size_t)h.setup_sects + 1) * 512; }

// Checks the setup header of a kernel image read whole into file. The size
// checks come first, so that no field beyond the end of a short file is looked at.
vorn_err_t check_header(vorn::bytes file) {
  vorn_dprintf("linux", "checking lh->boot_flag\n");
  const boot_params *k = file.at<boot_params>(0);
  if (!k || k->hdr.boot_flag != 0xaa55 || !file.has(HDR, header_len(k->hdr)))
    return vorn_error(VORN_ERR_BAD_OS, N_("invalid magic number"));
  const setup_header &h = k->hdr;
  vorn_dprintf("linux", "checking lh->setup_sects\n");
  if (h.setup_sects > MAX_SETUP_SECTS || file.size() < pm_start(h))
    return vorn_error(VORN_ERR_BAD_OS, N_("too many setup sectors"));
  vorn_dprintf("linux", "checking lh->version\n");
  if (h.version < MIN_VERSION)
    return vorn_error(VORN_ERR_BAD_OS, N_("kernel too old"));
  vorn_dprintf("linux", "checking lh->handover_offset\n");
  if (h.handover_offset == 0)
    return vorn_error(VORN_ERR_BAD_OS, N_("kernel doesn't support EFI handover"));
  vorn_dprintf("linux", "checking lh->xloadflags\n");
  if (!(h.xloadflags & XLF_KERNEL_64))
    return vorn_error(VORN_ERR_BAD_OS, N_("kernel doesn't support 64-bit CPUs"));
  // boot jumps to the 64-bit entry, so it must be code that the loader copies
  // into kernel memory, not some address a crafted offset names. The zero
  // page's copy of a header that ends before this field holds only its low
  // bytes or none, so the offset the boot uses is never larger than this one.
  if (HANDOVER_64 + h.handover_offset >= (uint64_t)(file.size() - pm_start(h)))
    return vorn_error(VORN_ERR_BAD_OS, N_("EFI handover entry lies outside the kernel"));
  return VORN_ERR_NONE;
}

// Places the kernel named by argv[0] into the new state s; s holds whatever was
// allocated, also on failure.
vorn_err_t load_kernel(int argc, char **argv, kernel_state *s) {
  if (argc == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("filename expected"));

  vorn::unique_file file(vorn_file_open(argv[0], VORN_FILE_TYPE_LINUX_KERNEL));
  if (!file)
    return vorn_errno ? vorn_errno
                      : vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("file `%s' not found"), argv[0]);
  vorn_off_t fsize = vorn_file_size(file.get());
  // The unknown size (all ones) and anything the heap cannot hold end here.
  if (fsize >= ((vorn_off_t)1 << 40))
    return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("cannot allocate kernel buffer"));
  vorn_size_t size = (vorn_size_t)fsize;
  vorn::heap_ptr<uint8_t> buf((uint8_t *)vorn_malloc(size ? size : 1));
  if (!buf)
    return vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("cannot allocate kernel buffer"));
  if (read_full(file.get(), buf.get(), size) != (vorn_ssize_t)size)
    return vorn_error(VORN_ERR_FILE_READ_ERROR, N_("Can't read kernel %s"), argv[0]);

  if (size > 0xffffffffu || vorn_linuxefi_secure_validate(buf.get(), (uint32_t)size) < 0)
    return vorn_error(VORN_ERR_INVALID_COMMAND, N_("%s has invalid signature"), argv[0]);

  vorn_dprintf("linux", "original lh is at %p\n", buf.get() + HDR);
  vorn::bytes image(buf.get(), size);
  VORN_TRY(check_header(image));
  const setup_header &file_hdr = image.at<boot_params>(0)->hdr;

  s->above_4g = (file_hdr.xloadflags & XLF_CAN_BE_LOADED_ABOVE_4G) != 0;
  if (s->above_4g)
    vorn_dprintf("linux", "Loading kernel above 4GB is supported; enabling.\n");
  else
    vorn_dprintf("linux", "Loading kernel above 4GB is not supported\n");
  vorn_linuxefi_allocation_choices[2].addr = s->above_4g ? ~(uint64_t)0 : BELOW_2G;

  s->params = kernel_alloc(PARAMS_SIZE, N_("cannot allocate kernel parameters"));
  if (!s->params.addr)
    return vorn_errno;
  // The whole block, not only its first 1020 bytes: every field the kernel
  // is not told about must read as zero.
  vorn_memset(s->params.addr, 0, s->params.pages * PAGE);
  boot_params *bp = zero_page(s);
  setup_header &hdr = bp->hdr;
  vorn_dprintf("linux", "params = %p\n", bp);

  // The header as long as the file says (checked against the file's size),
  // which may be longer than the record: a page holds it.
  vorn_size_t hdr_len = header_len(file_hdr);
  vorn_dprintf("linux", "copying %lu bytes from %p to %p\n", (unsigned long)hdr_len, &file_hdr,
               &hdr);
  memcpy(s->params.addr + HDR, buf.get() + HDR, hdr_len);
  vorn_dprintf("linux", "new lh is at %p\n", &hdr);

  // The command line: "BOOT_IMAGE=" and the arguments, the file name first. A
  // header too small for the prefix still gets a terminated string.
  vorn_dprintf("linux", "setting up cmdline\n");
  uint32_t cmdline_size = hdr.cmdline_size;
  vorn_size_t cmdline_alloc = (cmdline_size > BOOT_IMAGE_LEN ? cmdline_size : BOOT_IMAGE_LEN) + 1;
  vorn_size_t capacity = cmdline_size > BOOT_IMAGE_LEN ? cmdline_size - BOOT_IMAGE_LEN : 1;
  s->cmdline = kernel_alloc(cmdline_alloc, N_("can't allocate cmdline"));
  if (!s->cmdline.addr)
    return vorn_errno;
  char *cmdline = (char *)s->cmdline.addr;
  vorn_dprintf("linux", "linux_cmdline = %p\n", cmdline);
  memcpy(cmdline, BOOT_IMAGE, BOOT_IMAGE_LEN);
  VORN_TRY(vorn_create_loader_cmdline(argc, argv, cmdline + BOOT_IMAGE_LEN, capacity,
                                      VORN_VERIFY_KERNEL_CMDLINE));
  vorn_dprintf("linux", "cmdline:%s\n", cmdline);

  uint64_t cmdline_addr = (uint64_t)(vorn_addr_t)cmdline;
  vorn_dprintf("linux", "setting lh->cmd_line_ptr to 0x%08x\n", (unsigned)cmdline_addr);
  hdr.cmd_line_ptr.set((uint32_t)cmdline_addr);
  if (cmdline_addr > 0xffffffffu) {
    vorn_dprintf("linux", "setting params->ext_cmd_line_ptr to 0x%08x\n",
                 (unsigned)(cmdline_addr >> 32));
    bp->ext_cmd_line_ptr.set((uint32_t)(cmdline_addr >> 32));
  }

  s->handover_offset = hdr.handover_offset;
  vorn_dprintf("linux", "handover_offset: 0x%08x\n", s->handover_offset);
  vorn_size_t start = pm_start(hdr);
  vorn_size_t pm_size = size - start;

  // The preferred address when it is below 2 GiB and free, else anywhere below
  // 2 GiB. An image larger than init_size gets room for all of it.
  uint64_t pref = hdr.pref_address;
  uint32_t init_size = hdr.init_size;
  vorn_dprintf("linux", "lh->pref_address: %p\n", (void *)(vorn_addr_t)pref);
  alloc_choice saved[4];
  memcpy(saved, vorn_linuxefi_allocation_choices, sizeof saved);
  if (pref < BELOW_2G) {
    vorn_linuxefi_allocation_choices[0].addr = pref;
    vorn_linuxefi_allocation_choices[0].type = VORN_EFI_ALLOCATE_ADDRESS;
  }
  vorn_linuxefi_allocation_choices[1].addr = BELOW_2G;
  vorn_linuxefi_allocation_choices[2].addr = BELOW_2G;
  s->kernel = kernel_alloc(init_size > pm_size ? init_size : pm_size, N_("can't allocate kernel"));
  memcpy(vorn_linuxefi_allocation_choices, saved, sizeof saved);
  if (!s->kernel.addr)
    return vorn_errno;
  vorn_dprintf("linux", "kernel_mem = %p\n", s->kernel.addr);

  uint64_t kaddr = (uint64_t)(vorn_addr_t)s->kernel.addr;
  vorn_dprintf("linux", "setting lh->code32_start to 0x%08x\n", (unsigned)kaddr);
  hdr.code32_start.set((uint32_t)kaddr);
  memcpy(s->kernel.addr, buf.get() + start, pm_size);
  vorn_dprintf("linux", "setting lh->type_of_loader = 0x%02x\n", LOADER_TYPE);
  hdr.type_of_loader = LOADER_TYPE;
  vorn_dprintf("linux", "setting lh->ext_loader_{type,ver} = {0x%02x,0x%02x}\n", 0, 2);
  hdr.ext_loader_type = 0;
  hdr.ext_loader_ver = 2;
  return VORN_ERR_NONE;
}

vorn_err_t vorn_cmd_linux(vorn_command_t, int argc, char **argv) {
  if (my_mod)
    vorn_dl_ref(my_mod);
  kernel_state ns = {};
  vorn_err_t err = load_kernel(argc, argv, &ns);
  if (err != VORN_ERR_NONE) {
    release_state(&ns);
    if (my_mod)
      vorn_dl_unref(my_mod);
    // A failed load leaves no kernel: one loaded before is released as well,
    // so that boot cannot start a kernel other than the one asked for.
    if (loaded) {
      vorn_error_push();
      vorn_loader_unset();
      vorn_error_pop();
    }
    return err;
  }
  // Registering runs the release routine of the loader set before (ours frees
  // the previous kernel); the new kernel takes its place only after that.
  vorn_loader_set(vorn_linuxefi_boot, vorn_linuxefi_unload, 0);
  cur = ns;
  loaded = 1;
  vorn_linux_params = cur.params.addr;
  return VORN_ERR_NONE;
}

vorn_err_t load_initrd(int argc, char **argv) {
  vorn::heap_ptr<vorn_file_t> files(vorn::zalloc_array<vorn_file_t>((vorn_size_t)argc));
  if (!files)
    return vorn_errno;
  vorn_err_t err = VORN_ERR_NONE;
  uint64_t total = 0;
  int opened = 0;
  for (; opened < argc; opened++) {
    files[opened] = vorn_file_open(argv[opened], VORN_FILE_TYPE_LINUX_INITRD |
                                                     VORN_FILE_TYPE_NO_DECOMPRESS);
    if (!files[opened]) {
      err = vorn_errno ? vorn_errno : VORN_ERR_FILE_NOT_FOUND;
      break;
    }
    uint64_t fsize = vorn_file_size(files[opened]), padded;
    if (!vorn::add_ok<uint64_t>(fsize, 3, &padded) ||
        !vorn::add_ok(total, padded & ~(uint64_t)3, &total)) {
      opened++;
      err = vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("can't allocate initrd"));
      break;
    }
  }

  if (err == VORN_ERR_NONE) {
    // Only the ramdisk given last is kept.
    set_ramdisk_fields(&cur, 0, 0);
    kernel_free(&cur.initrd);
    vorn_linuxefi_allocation_choices[2].addr = cur.above_4g ? ~(uint64_t)0 : BELOW_2G;
    if (total > (vorn_size_t)-1 - PAGE)
      err = vorn_error(VORN_ERR_OUT_OF_MEMORY, N_("can't allocate initrd"));
    else
      cur.initrd = kernel_alloc((vorn_size_t)total, N_("can't allocate initrd"));
    if (err == VORN_ERR_NONE && !cur.initrd.addr)
      err = vorn_errno;
  }
  if (err == VORN_ERR_NONE) {
    vorn_dprintf("linux", "initrd_mem = %p\n", cur.initrd.addr);
    set_ramdisk_fields(&cur, (uint64_t)(vorn_addr_t)cur.initrd.addr, total);
    uint8_t *ptr = cur.initrd.addr;
    for (int i = 0; i < argc; i++) {
      vorn_size_t fsize = (vorn_size_t)vorn_file_size(files[i]);
      vorn_ssize_t n = vorn_linuxefi_read_bounced(files[i], ptr, fsize);
      if (n != (vorn_ssize_t)fsize) {
        err = vorn_errno != VORN_ERR_NONE
                  ? vorn_errno
                  : vorn_error(VORN_ERR_FILE_READ_ERROR, N_("premature end of file %s"), argv[i]);
        break;
      }
      ptr += fsize;
      vorn_size_t pad = (4 - (fsize & 3)) & 3;
      vorn_memset(ptr, 0, pad);
      ptr += pad;
    }
  }

  for (int i = 0; i < opened; i++)
    if (files[i])
      (void)vorn_file_close(files[i]);
  if (err != VORN_ERR_NONE) {
    set_ramdisk_fields(&cur, 0, 0);
    kernel_free(&cur.initrd);
  }
  return err;
}

vorn_err_t vorn_cmd_initrd(vorn_command_t, int argc, char **argv) {
  if (argc == 0)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("filename expected"));
  if (!loaded)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("you need to load the kernel first"));
  vorn_err_t err = load_initrd(argc, argv);
  // Closing files must not hide the error that ended the command.
  if (err != VORN_ERR_NONE && vorn_errno == VORN_ERR_NONE)
    vorn_errno = err;
  return err;
}

// Bytes an argument takes on the command line, without its separator.
vorn_size_t arg_size(const char *c) {
  vorn_size_t n = 0;
  bool space = false;
  for (; *c; c++) {
    if (c[0] == '\\' && c[1] == 'x' && vorn_isxdigit(c[2]) && vorn_isxdigit(c[3])) {
      n += 4;
      c += 3;
      continue;
    }
    if (*c == '\\' || *c == '"' || *c == '\'')
      n += 2;
    else
      n += 1;
    if (*c == ' ')
      space = true;
  }
  return space ? n + 2 : n;
}

}  // namespace

// Sum of every argument's size plus its separator; at least 1 for the terminator.
VORN_API unsigned int vorn_loader_cmdline_size(int argc, char *argv[]) {
  vorn_size_t total = 0;
  for (int i = 0; i < argc; i++)
    total += arg_size(argv[i]) + 1;
  return total ? (unsigned int)total : 1;
}

// Writes the joined arguments into buf and asks the verifiers about them.
VORN_API vorn_err_t vorn_create_loader_cmdline(int argc, char *argv[], char *buf, vorn_size_t size,
                                               vorn_verify_string_type_t type) {
  if (size == 0)
    return VORN_ERR_NONE;
  char *out = buf;
  vorn_size_t left = size;
  for (int i = 0; i < argc; i++) {
    vorn_size_t need = arg_size(argv[i]);
    if (need + 1 > left)
      break;
    left -= need + 1;
    bool space = vorn_strchr(argv[i], ' ') != nullptr;
    if (space)
      *out++ = '"';
    for (const char *c = argv[i]; *c; c++) {
      if (c[0] == '\\' && c[1] == 'x' && vorn_isxdigit(c[2]) && vorn_isxdigit(c[3])) {
        memcpy(out, c, 4);
        out += 4;
        c += 3;
        continue;
      }
      if (*c == '\\' || *c == '"' || *c == '\'')
        *out++ = '\\';
      *out++ = *c;
    }
    if (space)
      *out++ = '"';
    *out++ = ' ';
  }
  if (out != buf)
    out--;
  *out = '\0';
  return vorn_verify_string(buf, type);
}

// Asks the shim loader's lock protocol about a kernel image.
VORN_API int vorn_linuxefi_secure_validate(void *data, uint32_t size) {
  vorn_efi_guid_t guid = VORN_EFI_SHIM_LOCK_GUID;
  vorn_efi_shim_lock_protocol_t *shim_lock =
      (vorn_efi_shim_lock_protocol_t *)vorn_efi_locate_protocol(&guid, nullptr);
  vorn_dprintf("secureboot", "shim_lock: %p\n", shim_lock);
  if (!shim_lock) {
    vorn_dprintf("secureboot", "shim not available\n");
    return vorn_efi_secure_boot() ? -1 : 0;
  }
  vorn_dprintf("secureboot", "Asking shim to verify kernel signature\n");
  vorn_efi_status_t status = shim_lock->verify(data, size);
  vorn_dprintf("secureboot", "shim_lock->verify(): %ld\n", (long)status);
  if (status == VORN_EFI_SUCCESS) {
    vorn_dprintf("secureboot", "Kernel signature verification passed\n");
    return 1;
  }
  vorn_dprintf("secureboot", "Kernel signature verification failed (0x%lx)\n",
               (unsigned long)status);
  return -1;
}

namespace {

// The one place where control passes to the kernel. On the hosted runner the
// simulated firmware offers a protocol that takes the hand-over instead, so
// the hosted boot loader never runs the kernel's code.
void enter_kernel(void *entry, void *kernel_params) {
  vorn_efi_guid_t guid = VORN_EFI_HOSTED_HANDOVER_GUID;
  vorn_efi_hosted_handover_t *hosted =
      (vorn_efi_hosted_handover_t *)vorn_efi_locate_protocol(&guid, nullptr);
  if (hosted) {
    (void)vorn_efi_call(hosted->enter, hosted, entry, vorn_efi_image_handle,
                        vorn_efi_system_table, kernel_params);
    return;
  }
#ifndef VORN_HOSTED
  typedef void (*handover_func)(vorn_efi_handle_t, vorn_efi_system_table_t *, void *);
  asm volatile("cli" ::: "memory");
  ((handover_func)entry)(vorn_efi_image_handle, vorn_efi_system_table, kernel_params);
#endif
}

}  // namespace

// Points the loaded image at the kernel (its EFI stub looks there) and enters
// it at the 64-bit handover entry, 512 bytes past the 32-bit one.
VORN_API vorn_err_t vorn_efi_linux_boot(void *kernel_addr, uint32_t handover_offset,
                                        void *kernel_params) {
  vorn_efi_loaded_image_t *image = vorn_efi_get_loaded_image(vorn_efi_image_handle);
  void *old_base = nullptr;
  if (image) {
    old_base = image->image_base;
    image->image_base = kernel_addr;
  } else {
    vorn_dprintf("linux", "Loaded Image base address could not be set\n");
  }
  vorn_dprintf("linux", "kernel_addr: %p handover_offset: %p params: %p\n", kernel_addr,
               (void *)(vorn_addr_t)handover_offset, kernel_params);
  void *entry = (uint8_t *)kernel_addr + handover_offset + 512;
  vorn_dprintf("linux", "handover_func() = %p\n", entry);
  enter_kernel(entry, kernel_params);
  // The kernel came back: this program is its own image again.
  if (image)
    image->image_base = old_base;
  return vorn_error(VORN_ERR_BUG, N_("the kernel returned"));
}

VORN_MOD_INIT(linux) {
  my_mod = mod;
  cmd_linux_reg = vorn_register_command("linux", vorn_cmd_linux, nullptr, N_("Load Linux."));
  cmd_linuxefi_reg = vorn_register_command("linuxefi", vorn_cmd_linux, nullptr, N_("Load Linux."));
  cmd_initrd_reg = vorn_register_command("initrd", vorn_cmd_initrd, nullptr, N_("Load initrd."));
  cmd_initrdefi_reg =
      vorn_register_command("initrdefi", vorn_cmd_initrd, nullptr, N_("Load initrd."));
}

VORN_MOD_FINI(linux) {
  vorn_command_t *cmds[] = {&cmd_linux_reg, &cmd_linuxefi_reg, &cmd_initrd_reg,
                            &cmd_initrdefi_reg};
  for (vorn_command_t *c : cmds) {
    if (*c)
      vorn_unregister_command(*c);
    *c = nullptr;
  }
  vorn_free(bounce_buf);
  bounce_buf = nullptr;
  bounce_size = 0;
  my_mod = nullptr;
}
