// SPDX-License-Identifier: GPL-3.0-or-later
// Disks: one Block I/O handle per image file and, as firmware does, one per
// partition of its GPT or MBR (logical partitions nested below their extended
// partition) and one per El Torito boot image of a CD-ROM, each with the device
// path real firmware builds: PciRoot / PCI / SATA port [/ HD or CD node].
//
// The tables are read here with the host's own code, checked against the disk's
// size; a damaged table gives no partition handles, never a failure.
#include "simfw_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace {

// Opens each configured image, attaches it as a block device and adds a child device for each
// partition or boot image found on it. The parsers just collect block ranges; simfw_disks_init
// turns these into devices that share the image's descriptor and differ in their first block. A
// request from the kernel is matched to its device by protocol address, checked against the
// device's own range and shifted to an offset in the file. Devices stay at fixed addresses until
// simfw_disks_fini, since handles and protocols point into them.
const vorn_efi_guid_t kBlockIoGuid = VORN_EFI_BLOCK_IO_GUID;
const vorn_efi_guid_t kDevicePathGuid = VORN_EFI_DEVICE_PATH_GUID;

const uint32_t kAcpiPciRootHid = 0x0a0341d0;  // EISA "PNP0A03"
const uint8_t kSataPciDevice = 0x1f, kSataPciFunction = 2;
// Also bounds the number of boot records read, as each turn of the walk visits a new one.
const unsigned kMaxLogicalPartitions = 128;
// Limits what a header can make the parser load; with 128-byte entries it allows 32768 of them.
const uint64_t kMaxGptEntryBytes = 4 * 1024 * 1024;

// One table entry in a form common to MBR and GPT, ready for append_hd_node. parent is an index
// into the same vector, so a container must be added before its logical partitions and entries
// must not be reordered.
struct part_info {
  uint32_t number;
  uint64_t start, size;  // device blocks, from the start of the disk
  uint8_t signature[16];
  uint8_t partmap_type;    // 1 MBR, 2 GPT
  uint8_t signature_type;  // 0 none, 1 MBR signature, 2 GUID
  bool container;
  int parent;  // index of the extended partition holding it, or -1
};

// Assembles bytes, so the pointer may be unaligned. The top byte is widened first because a value
// of 0x80 or more shifted by 24 would not fit an int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
uint64_t le64(const uint8_t *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// Reads exactly n bytes or fails. The range test subtracts instead of adding off + n, which could
// wrap for a huge offset taken from a damaged table.
bool read_at(const simfw_image_file &f, uint64_t off, void *buf, size_t n) {
  if (off > f.size || n > f.size - off)
    return false;
  size_t done = 0;
  while (done < n) {
    ssize_t k = pread(f.fd, (uint8_t *)buf + done, n - done, (off_t)(off + done));
    if (k < 0 && errno == EINTR)
      continue;
    // 0 means the file ended early, for example because it shrank after its size was taken; that
    // counts as a failure too.
    if (k <= 0)
      return false;
    done += (size_t)k;
  }
  return true;
}

// Reads whole blocks at an address that may come straight from the disk, so both products are
// checked for overflow and one read is held to 1 GiB. out is sized and zeroed before the read, so
// it can have contents even when the result is false.
bool read_blocks(const simfw_image_file &f, uint32_t bs, uint64_t lba, uint64_t count,
                 std::vector<uint8_t> *out) {
  uint64_t bytes;
  if (__builtin_mul_overflow(count, (uint64_t)bs, &bytes) || bytes > (1u << 30))
    return false;
  out->assign(bytes, 0);
  uint64_t off;
  if (__builtin_mul_overflow(lba, (uint64_t)bs, &off))
    return false;
  return read_at(f, off, out->data(), bytes);
}

// Writes type, subtype, length and payload. The length is little-endian and includes the 4 header
// bytes: the 38-byte hard drive payload gives 42, stored as 2a 00.
void append_node(std::vector<uint8_t> &dp, uint8_t type, uint8_t subtype, const void *payload,
                 size_t n) {
  size_t len = 4 + n;
  dp.push_back(type);
  dp.push_back(subtype);
  dp.push_back((uint8_t)len);
  dp.push_back((uint8_t)(len >> 8));
  dp.insert(dp.end(), (const uint8_t *)payload, (const uint8_t *)payload + n);
}
void append_end(std::vector<uint8_t> &dp) {
  append_node(dp, VORN_EFI_END_DEVICE_PATH_TYPE, VORN_EFI_END_ENTIRE_DEVICE_PATH_SUBTYPE,
              nullptr, 0);
}
// The path without its end node, to append to.
std::vector<uint8_t> without_end(const std::vector<uint8_t> &dp) {
  // Expects a finished path, whose last 4 bytes are the end node from append_end. A child path
  // left with that node in the middle would be read as ending at the parent.
  return std::vector<uint8_t>(dp.begin(), dp.end() - 4);
}

std::vector<uint8_t> disk_path(uint16_t port) {
  std::vector<uint8_t> dp;
  uint8_t acpi[8];
  uint32_t hid = kAcpiPciRootHid, uid = 0;
  memcpy(acpi, &hid, 4);
  memcpy(acpi + 4, &uid, 4);
  append_node(dp, VORN_EFI_ACPI_DEVICE_PATH_TYPE, VORN_EFI_ACPI_DEVICE_PATH_SUBTYPE, acpi, 8);
  // The node stores the function before the device number.
  uint8_t pci[2] = {kSataPciFunction, kSataPciDevice};
  append_node(dp, VORN_EFI_HARDWARE_DEVICE_PATH_TYPE, VORN_EFI_PCI_DEVICE_PATH_SUBTYPE, pci, 2);
  uint16_t sata[3] = {port, 0xffff, 0};
  append_node(dp, VORN_EFI_MESSAGING_DEVICE_PATH_TYPE, VORN_EFI_SATA_DEVICE_PATH_SUBTYPE, sata, 6);
  append_end(dp);
  return dp;
}

// Copies field by field, because the node is packed (4 + 8 + 8 + 16 + 1 + 1 = 38 bytes) while the
// struct has its own order and padding.
void append_hd_node(std::vector<uint8_t> &dp, const part_info &p) {
  uint8_t node[38];
  memcpy(node, &p.number, 4);
  memcpy(node + 4, &p.start, 8);
  memcpy(node + 12, &p.size, 8);
  memcpy(node + 20, p.signature, 16);
  node[36] = p.partmap_type;
  node[37] = p.signature_type;
  append_node(dp, VORN_EFI_MEDIA_DEVICE_PATH_TYPE, VORN_EFI_HARD_DRIVE_DEVICE_PATH_SUBTYPE, node,
              sizeof node);
}

// GPT: the protective MBR, then the primary header or, when it is damaged, the
// backup; both checked with their CRCs like firmware does.
bool gpt_header_valid(const simfw_image_file &f, uint32_t bs, uint64_t blocks, uint64_t lba,
                      std::vector<uint8_t> *header, std::vector<uint8_t> *entries) {
  if (lba == 0 || lba >= blocks || !read_blocks(f, bs, lba, 1, header))
    return false;
  uint8_t *h = header->data();
  if (memcmp(h, "EFI PART", 8) != 0)
    return false;
  uint32_t hsize = le32(h + 12);
  // 92 is the end of the last field read below, the entry checksum at 88. The upper limit keeps
  // the checksummed part within the one block that was read.
  if (hsize < 92 || hsize > bs)
    return false;
  uint32_t crc = le32(h + 16);
  std::vector<uint8_t> copy(h, h + hsize);
  // The header's checksum was computed with its own field set to zero, so the field is cleared in
  // a copy and h stays as read.
  memset(&copy[16], 0, 4);
  if (simfw_crc32(copy.data(), hsize) != crc)
    return false;
  uint64_t my_lba = le64(h + 24), first = le64(h + 40), last = le64(h + 48);
  uint64_t entries_lba = le64(h + 72);
  uint32_t count = le32(h + 80), esize = le32(h + 84), ecrc = le32(h + 88);
  // A header must name the block it lies in, which rejects a copy that ended up somewhere else.
  if (my_lba != lba || first > last || last >= blocks)
    return false;
  // At least 128 bytes per entry makes the fixed offsets in parse_gpt fall inside the entry. The
  // product is taken in 64 bits, as two 32-bit values can exceed 32.
  if (esize < 128 || esize % 8 || (uint64_t)count * esize > kMaxGptEntryBytes)
    return false;
  // Rounded up to whole blocks: 128 entries of 128 bytes are 16384 bytes, 32 blocks of 512.
  uint64_t ebytes = (uint64_t)count * esize, eblocks = (ebytes + bs - 1) / bs;
  if (entries_lba == 0 || entries_lba >= blocks || eblocks > blocks - entries_lba)
    return false;
  if (!read_blocks(f, bs, entries_lba, eblocks, entries))
    return false;
  // Drops the padding from that rounding, as the checksum covers the entries alone.
  entries->resize(ebytes);
  return simfw_crc32(entries->data(), ebytes) == ecrc;
}

// Tries block 1, then the backup position named by a damaged primary, then the last block, where
// the backup normally lies. header and entries hold the copy that passed.
bool parse_gpt(const simfw_image_file &f, uint32_t bs, uint64_t blocks,
               std::vector<part_info> *parts) {
  std::vector<uint8_t> header, entries;
  bool ok = gpt_header_valid(f, bs, blocks, 1, &header, &entries);
  // The size test matters: on a disk too small to have a block 1 nothing was read and header is
  // empty. The position found here may be damaged as well, but gpt_header_valid checks it against
  // the disk.
  if (!ok && header.size() >= 40 && memcmp(header.data(), "EFI PART", 8) == 0)
    ok = gpt_header_valid(f, bs, blocks, le64(header.data() + 32), &header, &entries);
  if (!ok)
    ok = gpt_header_valid(f, bs, blocks, blocks - 1, &header, &entries);
  if (!ok)
    return false;
  uint64_t first = le64(&header[40]), last = le64(&header[48]);
  uint32_t count = le32(&header[80]), esize = le32(&header[84]);
  static const uint8_t zero[16] = {};
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *e = &entries[(size_t)i * esize];
    // An all-zero type marks an unused slot.
    if (memcmp(e, zero, 16) == 0)
      continue;
    uint64_t s = le64(e + 32), l = le64(e + 40);
    if (s > l || s < first || l > last)
      continue;  // outside the usable area: firmware ignores such an entry
    part_info p = {};
    // Numbers follow the slot, not the count of partitions found: with slots 0 and 2 in use they
    // are 1 and 3.
    p.number = i + 1;
    p.start = s;
    // Both ends are inclusive: 2048 to 4095 is 2048 blocks.
    p.size = l - s + 1;
    // Bytes 16 to 31 identify this one partition; the first 16 just give its type.
    memcpy(p.signature, e + 16, 16);
    p.partmap_type = 2;
    p.signature_type = 2;
    p.parent = -1;
    parts->push_back(p);
  }
  return true;
}

bool is_extended(uint8_t type) { return type == 0x05 || type == 0x0f || type == 0x85; }

// MBR with extended and logical partitions. A table that claims space beyond the
// disk, overlapping entries or a boot flag other than 0 and 0x80 is not a table
// (a FAT boot sector has the same signature and boot code where the entries are).
void parse_mbr(const simfw_image_file &f, uint32_t bs, uint64_t blocks, const uint8_t *mbr,
               std::vector<part_info> *parts) {
  struct entry {
    uint8_t type;
    uint64_t start, size;
  } e[4];
  for (int i = 0; i < 4; i++) {
    const uint8_t *p = mbr + 446 + 16 * i;
    e[i] = {p[4], le32(p + 8), le32(p + 12)};
    // Tested before empty slots are skipped, so a stray flag in an unused slot rejects the table
    // as well.
    if (p[0] != 0 && p[0] != 0x80)
      return;
    if (e[i].type == 0 || e[i].size == 0)
      continue;
    // Block 0 holds the table itself, so no partition can start there. start and size come from
    // 32-bit fields and are added in 64 bits, so the sum cannot wrap.
    if (e[i].start == 0 || e[i].start + e[i].size > blocks)
      return;
  }
  for (int i = 0; i < 4; i++)
    for (int j = i + 1; j < 4; j++) {
      if (!e[i].type || !e[i].size || !e[j].type || !e[j].size)
        continue;
      // Ends are exclusive, so neighbours are allowed: 100 to 150 and 150 to 160 pass because 150
      // < 150 is false.
      if (e[i].start < e[j].start + e[j].size && e[j].start < e[i].start + e[i].size)
        return;
    }
  uint32_t disk_signature = le32(mbr + 440);
  auto make = [&](uint32_t number, uint64_t start, uint64_t size) {
    part_info p = {};
    p.number = number;
    p.start = start;
    p.size = size;
    // Fills 4 of the 16 signature bytes; the rest stay zero from the initialiser.
    memcpy(p.signature, &disk_signature, 4);
    p.partmap_type = 1;
    p.signature_type = 1;
    p.parent = -1;
    return p;
  };
  for (int i = 0; i < 4; i++) {
    if (!e[i].type || !e[i].size)
      continue;
    part_info p = make(i + 1, e[i].start, e[i].size);
    if (!is_extended(e[i].type)) {
      parts->push_back(p);
      continue;
    }
    // The extended partition gets an entry too, as its logical partitions need its node in their
    // paths; the mark keeps it from being chosen for boot.
    p.container = true;
    parts->push_back(p);
    int parent = (int)parts->size() - 1;
    uint64_t ext_start = e[i].start, ext_end = e[i].start + e[i].size;
    uint64_t ebr = ext_start;
    std::set<uint64_t> seen;
    // 1 to 4 belong to the primary slots, so logical partitions start at 5. The number advances
    // just for those accepted.
    uint32_t number = 5;
    std::vector<uint8_t> sector;
    // The chain of extended boot records, bounded and with every link checked,
    // so that a loop or a link out of the partition ends the walk.
    while (seen.size() < kMaxLogicalPartitions && seen.insert(ebr).second) {
      if (!read_blocks(f, bs, ebr, 1, &sector) || sector[510] != 0x55 || sector[511] != 0xaa)
        break;
      const uint8_t *l = &sector[446], *n = &sector[462];
      // A logical partition counts from its own boot record, while the link further down counts
      // from the start of the extended partition. With that start at 2048 and a record at 12048, a
      // relative start of 63 gives 12111.
      uint64_t ls = ebr + le32(l + 8), lsize = le32(l + 12);
      // A relative start of 0 would put the partition on top of its boot record. A bad entry is
      // left out, but the walk still follows its link.
      if (l[4] && lsize && le32(l + 8) && ls < ext_end && lsize <= ext_end - ls) {
        part_info lp = make(number++, ls, lsize);
        lp.parent = parent;
        parts->push_back(lp);
      }
      if (!is_extended(n[4]) || le32(n + 12) == 0)
        break;
      uint64_t next = ext_start + le32(n + 8);
      if (next <= ext_start || next >= ext_end)
        break;
      ebr = next;
    }
  }
}

void parse_partitions(const simfw_image_file &f, uint32_t bs, uint64_t blocks,
                      std::vector<part_info> *parts) {
  std::vector<uint8_t> mbr;
  // The block size test comes first because bytes 510 and 511 are read below.
  if (bs < 512 || !read_blocks(f, bs, 0, 1, &mbr) || mbr[510] != 0x55 || mbr[511] != 0xaa)
    return;
  bool protective = false;
  for (int i = 0; i < 4; i++)
    protective |= mbr[446 + 16 * i + 4] == 0xee;
  if (protective) {
    // The result is not used: with a damaged GPT the disk has no partitions. Falling back to the
    // MBR would present the protective entry as a real one.
    parse_gpt(f, bs, blocks, parts);
    return;
  }
  parse_mbr(f, bs, blocks, mbr.data(), parts);
}

// El Torito: the boot record volume descriptor names the boot catalog, whose
// bootable entries become CD-ROM media children.
struct boot_image {
  uint64_t start, size;  // 2048-byte blocks
};
// Collects the boot images of a CD-ROM. Each step reads a block number from the one before and
// checks it first, and anything unexpected leaves out empty or as far as it got.
void parse_el_torito(const simfw_image_file &f, uint64_t blocks, std::vector<boot_image> *out) {
  std::vector<uint8_t> vd, cat;
  if (blocks <= 17 || !read_blocks(f, 2048, 17, 1, &vd))
    return;
  if (vd[0] != 0 || memcmp(&vd[1], "CD001", 5) != 0 ||
      memcmp(&vd[7], "EL TORITO SPECIFICATION", 23) != 0)
    return;
  uint64_t catalog = le32(&vd[0x47]);
  if (catalog >= blocks || !read_blocks(f, 2048, catalog, 1, &cat))
    return;
  if (cat[0] != 1 || cat[30] != 0x55 || cat[31] != 0xaa)
    return;
  uint16_t sum = 0;
  // The 16 words of the validation entry must add up to zero modulo 65536.
  for (int i = 0; i < 32; i += 2)
    sum = (uint16_t)(sum + le16(&cat[i]));
  if (sum != 0)
    return;
  auto take = [&](const uint8_t *e) {
    // 0x88 marks a bootable entry; others are passed over.
    if (e[0] != 0x88)
      return;
    uint64_t rba = le32(e + 8), count = le16(e + 6);
    if (rba == 0 || rba >= blocks)
      return;
    // The entry counts 512-byte sectors, so this rounds up to 2048-byte blocks: 4 sectors give 1
    // block, 5 give 2.
    uint64_t size = (count * 512 + 2047) / 2048;
    // A count of 0 still gives one block, because add_blockdev computes the last block as count -
    // 1.
    if (size == 0)
      size = 1;
    // An image said to run past the end of the disc is cut there and still attached.
    if (size > blocks - rba)
      size = blocks - rba;
    out->push_back({rba, size});
  };
  // The default entry follows the validation entry directly, without a section header.
  take(&cat[32]);
  // Section headers (0x90, the last one 0x91), each followed by its entries.
  size_t pos = 64;
  // One block of the catalog was read, so the records end after 2048 bytes whatever counts the
  // headers claim.
  while (pos + 32 <= cat.size()) {
    uint8_t id = cat[pos];
    if (id != 0x90 && id != 0x91)
      break;
    unsigned n = le16(&cat[pos + 2]);
    pos += 32;
    for (unsigned k = 0; k < n && pos + 32 <= cat.size(); k++, pos += 32) {
      take(&cat[pos]);
      // Stops on the last extension record, so that the loop's own step of 32 moves to the next
      // entry. The test for 64 keeps the record after pos inside the block.
      while (pos + 64 <= cat.size() && cat[pos + 32] == 0x44)  // extension records
        pos += 32;
    }
    if (id == 0x91)
      break;
  }
}

// Compares addresses and does not read through self, so null or a foreign pointer just gives null.
simfw_blockdev *blockdev_of(vorn_efi_block_io_t *self) {
  simfw *fw = simfw_current;
  for (auto &d : fw->blockdevs)
    if (&d->box.proto == self)
      return d.get();
  return nullptr;
}

// Shared by reads and writes. The order decides which error a caller sees: a wrong media id comes
// before a bad buffer, and a null buffer is refused even for size 0.
vorn_efi_status_t check_request(simfw_blockdev *d, uint32_t media_id, vorn_efi_lba_t lba,
                                vorn_efi_uintn_t size, void *buffer) {
  if (!d)
    return VORN_EFI_INVALID_PARAMETER;
  if (media_id != d->media.media_id)
    return VORN_EFI_MEDIA_CHANGED;
  if (!buffer)
    return VORN_EFI_INVALID_PARAMETER;
  // An empty request succeeds before the range is looked at, so its block number does not matter.
  // Callers test size themselves to stop there.
  if (size == 0)
    return VORN_EFI_SUCCESS;
  if (size % d->media.block_size)
    return VORN_EFI_BAD_BUFFER_SIZE;
  uint64_t count = size / d->media.block_size;
  // size is a non-zero multiple here, so count is at least 1. With last block 99, a request at 98
  // for 2 blocks passes (1 > 1 is false) and one for 3 fails.
  if (lba > d->media.last_block || count - 1 > d->media.last_block - lba)
    return VORN_EFI_INVALID_PARAMETER;
  if (d->media.io_align > 1 && (uintptr_t)buffer % d->media.io_align)
    return VORN_EFI_INVALID_PARAMETER;
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t bio_reset(vorn_efi_block_io_t *self, vorn_efi_boolean_t extended) {
  simfw_check_boot_services(simfw_current, "BlockIo.Reset");
  return blockdev_of(self) ? VORN_EFI_SUCCESS : VORN_EFI_INVALID_PARAMETER;
}

SIMFW_API vorn_efi_status_t bio_read(vorn_efi_block_io_t *self, uint32_t media_id,
                                     vorn_efi_lba_t lba, vorn_efi_uintn_t size, void *buffer) {
  simfw_check_boot_services(simfw_current, "BlockIo.ReadBlocks");
  // Disk access counts as work for the console's idle count, so a piped line is not handed out
  // while a command is still reading.
  simfw_current->con_in.idle_polls = 0;
  simfw_blockdev *d = blockdev_of(self);
  vorn_efi_status_t status = check_request(d, media_id, lba, size, buffer);
  if (status != VORN_EFI_SUCCESS || size == 0)
    return status;
  // Counted once the request is found valid and before the read, so reads that fail on the host
  // are included.
  simfw_current->read_requests++;
  simfw_current->read_bytes += size;
  if (size > simfw_current->read_largest)
    simfw_current->read_largest = size;
  // lba counts from the start of this device. For a partition at block 2048 with 512-byte blocks,
  // block 0 is at byte 1048576.
  uint64_t off = (d->first_block + lba) * d->media.block_size;
  return read_at(*d->file, off, buffer, size) ? VORN_EFI_SUCCESS : VORN_EFI_DEVICE_ERROR;
}

SIMFW_API vorn_efi_status_t bio_write(vorn_efi_block_io_t *self, uint32_t media_id,
                                      vorn_efi_lba_t lba, vorn_efi_uintn_t size, void *buffer) {
  simfw_check_boot_services(simfw_current, "BlockIo.WriteBlocks");
  simfw_current->con_in.idle_polls = 0;
  simfw_blockdev *d = blockdev_of(self);
  // Comes before check_request, so a read-only device answers write-protected even to a badly
  // formed request; a wrong media id is still reported as changed media.
  if (d && d->media.read_only && media_id == d->media.media_id)
    return VORN_EFI_WRITE_PROTECTED;
  vorn_efi_status_t status = check_request(d, media_id, lba, size, buffer);
  if (status != VORN_EFI_SUCCESS || size == 0)
    return status;
  uint64_t off = (d->first_block + lba) * d->media.block_size;
  size_t done = 0;
  // pwrite may take less than asked, so it goes on from where it stopped. After an error the part
  // already written stays in the image.
  while (done < size) {
    ssize_t k = pwrite(d->file->fd, (const uint8_t *)buffer + done, size - done,
                       (off_t)(off + done));
    if (k < 0 && errno == EINTR)
      continue;
    if (k <= 0)
      return VORN_EFI_DEVICE_ERROR;
    done += (size_t)k;
  }
  return VORN_EFI_SUCCESS;
}

SIMFW_API vorn_efi_status_t bio_flush(vorn_efi_block_io_t *self) {
  simfw_check_boot_services(simfw_current, "BlockIo.FlushBlocks");
  simfw_blockdev *d = blockdev_of(self);
  if (!d)
    return VORN_EFI_INVALID_PARAMETER;
  // A read-only device has nothing to write back. EINVAL means the descriptor does not support
  // syncing, which is not treated as a device error.
  if (!d->media.read_only && fdatasync(d->file->fd) != 0 && errno != EINVAL)
    return VORN_EFI_DEVICE_ERROR;
  return VORN_EFI_SUCCESS;
}

// Creates a device for count blocks from first, where count must be at least 1. The vector holds
// pointers, so devices stay put as it grows and the raw pointers in handles and protocols remain
// valid.
simfw_blockdev *add_blockdev(simfw *fw, std::shared_ptr<simfw_image_file> file, uint32_t bs,
                             uint64_t first, uint64_t count, bool read_only, bool removable,
                             bool partition, std::vector<uint8_t> path, const std::string &what) {
  fw->blockdevs.push_back(std::make_unique<simfw_blockdev>());
  simfw_blockdev *d = fw->blockdevs.back().get();
  d->box.proto.revision = 0x00010000;
  d->box.proto.media = &d->media;
  d->box.proto.reset = bio_reset;
  d->box.proto.read_blocks = bio_read;
  d->box.proto.write_blocks = bio_write;
  d->box.proto.flush_blocks = bio_flush;
  d->box.owner = d;
  memset(&d->media, 0, sizeof d->media);
  d->media.media_id = 0;
  d->media.removable_media = removable;
  d->media.media_present = 1;
  d->media.logical_partition = partition;
  d->media.read_only = read_only;
  d->media.block_size = bs;
  d->media.io_align = 0;
  d->media.last_block = count - 1;
  // Shared by the whole disk and its children, which use one descriptor.
  d->file = std::move(file);
  d->first_block = first;
  d->partition = partition;
  // Must be in place before its data pointer is registered below, and must not change size
  // afterwards, as the protocol points at the vector's storage.
  d->device_path = std::move(path);
  d->handle = simfw_new_handle(fw, what);
  simfw_add_protocol(d->handle, kBlockIoGuid, &d->box.proto);
  simfw_add_protocol(d->handle, kDevicePathGuid, d->device_path.data());
  return d;
}

// Opens the image and finds its size. On failure the descriptor may already be open in f, and
// closing it is left to the caller.
bool open_image(const simfw_disk &disk, bool writable, simfw_image_file *f, std::string *error) {
  f->path = disk.path;
  f->fd = open(disk.path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (f->fd < 0) {
    *error = disk.path + ": " + strerror(errno) +
             (writable && (errno == EACCES || errno == EROFS) ? " (attach it read-only)" : "");
    return false;
  }
  struct stat st;
  if (fstat(f->fd, &st) != 0) {
    *error = disk.path + ": " + strerror(errno);
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    f->size = (uint64_t)st.st_size;
  } else if (S_ISBLK(st.st_mode)) {
    uint64_t size = 0;
    // A block device shows no size in st_size, so the kernel is asked for it, in bytes.
    if (ioctl(f->fd, BLKGETSIZE64, &size) != 0) {
      *error = disk.path + ": cannot get the device size: " + strerror(errno);
      return false;
    }
    f->size = size;
  } else {
    *error = disk.path + ": not a regular file or block device";
    return false;
  }
  return true;
}

}  // namespace

// Attaches the disks in the order of the options and picks the boot device. On an error it returns
// false with the earlier disks still attached, for simfw_disks_fini to release.
bool simfw_disks_init(simfw *fw, std::string *error) {
  simfw_handle *first_disk_boot = nullptr, *first_cd_boot = nullptr;
  for (size_t i = 0; i < fw->options.disks.size(); i++) {
    const simfw_disk &disk = fw->options.disks[i];
    uint32_t bs = disk.block_size ? disk.block_size : disk.cdrom ? 2048 : 512;
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 1536 & 1535
    // is 1024.
    if (bs < 512 || bs > 65536 || (bs & (bs - 1))) {
      *error = disk.path + ": block size " + std::to_string(bs) +
               " is not a power of two between 512 and 65536";
      return false;
    }
    // A CD-ROM is read-only whatever the options say, and its file is then opened without write
    // access.
    bool read_only = disk.read_only || disk.cdrom;
    auto file = std::make_shared<simfw_image_file>();
    if (!open_image(disk, !read_only, file.get(), error)) {
      if (file->fd >= 0)
        close(file->fd);
      return false;
    }
    // Rounds down, so a partial block at the end cannot be reached.
    uint64_t blocks = file->size / bs;
    if (blocks == 0) {
      *error = disk.path + ": smaller than one block of " + std::to_string(bs) + " bytes";
      close(file->fd);
      return false;
    }
    std::string what = (disk.cdrom ? "CD-ROM " : "disk ") + std::to_string(i);
    // The whole disk comes first because the children's paths are built from its path. The disk's
    // index serves as its SATA port, which keeps the paths distinct.
    simfw_blockdev *whole = add_blockdev(fw, file, bs, 0, blocks, read_only, disk.cdrom, false,
                                         disk_path((uint16_t)i), what);
    simfw_handle *boot = nullptr;
    if (disk.cdrom) {
      std::vector<boot_image> images;
      parse_el_torito(*file, blocks, &images);
      for (size_t k = 0; k < images.size(); k++) {
        std::vector<uint8_t> dp = without_end(whole->device_path);
        uint8_t node[20];
        uint32_t entry = (uint32_t)(k + 1);
        // The payload is the entry number from 1, then start and size in blocks: 4 + 8 + 8 = 20
        // bytes.
        memcpy(node, &entry, 4);
        memcpy(node + 4, &images[k].start, 8);
        memcpy(node + 12, &images[k].size, 8);
        append_node(dp, VORN_EFI_MEDIA_DEVICE_PATH_TYPE, VORN_EFI_CDROM_DEVICE_PATH_SUBTYPE, node,
                    sizeof node);
        append_end(dp);
        simfw_blockdev *c = add_blockdev(fw, file, bs, images[k].start, images[k].size, true, true,
                                         true, dp, what + " boot image " + std::to_string(k + 1));
        if (!boot)
          boot = c->handle;
      }
    } else {
      std::vector<part_info> parts;
      parse_partitions(*file, bs, blocks, &parts);
      std::vector<simfw_blockdev *> made;
      for (const part_info &p : parts) {
        std::vector<uint8_t> dp = without_end(whole->device_path);
        // A logical partition's path has two hard drive nodes, the extended partition's and then
        // its own.
        if (p.parent >= 0)
          append_hd_node(dp, parts[p.parent]);
        append_hd_node(dp, p);
        append_end(dp);
        simfw_blockdev *c = add_blockdev(fw, file, bs, p.start, p.size, read_only, false, true, dp,
                                         what + " partition " + std::to_string(p.number));
        c->container = p.container;
        made.push_back(c);
        // A container is passed over, as it holds boot records and other partitions rather than a
        // file system.
        if (!boot && !p.container)
          boot = c->handle;
      }
    }
    // Without a usable partition or boot image the whole disk takes its place, so a disk with no
    // table can still be booted from.
    if (!boot)
      boot = whole->handle;
    if (disk.cdrom && !first_cd_boot)
      first_cd_boot = boot;
    if (!disk.cdrom && !first_disk_boot)
      first_disk_boot = boot;
  }
  // The image comes from the first disk's first partition (the first CD-ROM when
  // there is no disk).
  fw->boot_device = first_disk_boot ? first_disk_boot : first_cd_boot;
  return true;
}

// Goes to the host's standard error and not through the firmware console, so it stays out of
// captured output. Writes are not counted.
void simfw_disks_report(simfw *fw) {
  if (!fw->options.io_stats)
    return;
  fprintf(stderr, "%s: blockio: %llu reads, %llu bytes, largest %llu bytes\n",
          fw->options.program.c_str(), (unsigned long long)fw->read_requests,
          (unsigned long long)fw->read_bytes, (unsigned long long)fw->read_largest);
}

void simfw_disks_fini(simfw *fw) {
  std::set<int> closed;
  for (auto &d : fw->blockdevs) {
    // Devices of one image have the same descriptor, and the set makes sure it is closed once; a
    // second close could hit a descriptor reused for something else.
    if (d->file && d->file->fd >= 0 && closed.insert(d->file->fd).second) {
      close(d->file->fd);
    }
  }
  for (auto &d : fw->blockdevs)
    if (d->file)
      d->file->fd = -1;
  // Frees the devices with their protocol tables and paths, so handles that refer to them must not
  // be used after this.
  fw->blockdevs.clear();
}
