// SPDX-License-Identifier: GPL-3.0-or-later
// RAID-4/5 recovery ("raid5rec"): a chunk of a member that cannot be read is
// the XOR of the same sectors of every other member of its row (the other
// data chunks and the parity chunk). Without this module a degraded RAID-5
// array is listed but a read that meets the missing member fails.
#include <vorn/cxx/cpp.h>
#include <vorn/err.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/arraydisk.h>

namespace {

vorn_err_t raid5_recover(vorn_arraydisk_segment *seg, unsigned failed, char *buf,
                         vorn_disk_addr_t sector, vorn_size_t size) {
  if (size % VORN_DISK_SECTOR_SIZE != 0 || failed >= seg->node_count)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("invalid RAID-5 recovery request"));
  vorn::heap_ptr<char> tmp((char *)vorn_malloc(size ? size : 1));
  if (!tmp)
    return vorn_errno;
  vorn_memset(buf, 0, size);
  for (unsigned i = 0; i < seg->node_count; i++) {
    if (i == failed)
      continue;
    // A second member missing leaves nothing to rebuild from.
    VORN_TRY(vorn_arraydisk_read_node(&seg->nodes[i], sector, size >> VORN_DISK_SECTOR_BITS,
                                      tmp.get()));
    for (vorn_size_t k = 0; k < size; k++)
      buf[k] ^= tmp[k];
  }
  return VORN_ERR_NONE;
}

}  // namespace

VORN_MOD_INIT(raid5rec) { vorn_raid5_recover_func = raid5_recover; }
VORN_MOD_FINI(raid5rec) { vorn_raid5_recover_func = nullptr; }
