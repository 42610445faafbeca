// SPDX-License-Identifier: GPL-3.0-or-later
// The lzop filter on files made by lzop at test time and put on a FAT volume
// (mkfs.vfat, mtools): several blocks with Adler-32 or CRC-32 checksums or
// none, stored blocks, compressed-data checksums, damaged copies, and files
// that are no lzop file or whose end marker is not at the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/mod/lzo.h>

#include "unit/harness.h"
#include "unit/testutil.h"

namespace {

using vorn_test::bytes_t;
using vorn_test::read_host;
using vorn_test::sh;

// Builds a set of compressed, damaged and plain files once per suite with a shell script, serves
// them to the booted test machine as disk (hd0), and compares what comes through the file layer
// with the host's copies. The shared scratch folder is filled before the machine boots, and the
// tests take both the script's results and the expected bytes from it. The last test goes around
// the file layer and feeds one block's data straight to the decompressor.
std::string dir;

const char *make_files = R"(
set -e
cd "$1"
python3 - <<'EOF'
import random
r = random.Random(11)
words = ["alpha", "beta", "gamma", "delta", "kernel", "initrd", "boot", "menu", "entry\n"]
# More than two of lzop's 256 KiB blocks.
open("text.txt", "w").write(" ".join(r.choice(words) for _ in range(120000)))
open("random.bin", "wb").write(bytes(r.getrandbits(8) for _ in range(300000)))
EOF
lzop -c text.txt > adler.lzo
lzop --crc32 -c text.txt > crc.lzo
lzop -F -c text.txt > nosum.lzo
lzop -9 -c text.txt > best.lzo
lzop -c random.bin > stored.lzo
lzop -F -c random.bin > stored-nosum.lzo
gzip -n -c adler.lzo > adler.lzo.gz
python3 - <<'EOF'
import struct, zlib

def blocks(b):
    """Header length and the blocks (offset, usize, csize, fields) of an lzop file."""
    flags = struct.unpack(">I", b[17:21])[0]
    pos = 34 + b[33] + 4
    out = []
    while True:
        u = struct.unpack(">I", b[pos:pos + 4])[0]
        if u == 0:
            return flags, out, pos
        c = struct.unpack(">I", b[pos + 4:pos + 8])[0]
        n = 8 + (4 if flags & 0x101 else 0) + (4 if flags & 0x202 and c != u else 0)
        out.append((pos, u, c, n))
        pos += n + c

def with_header_sum(h):
    h = bytearray(h)
    s = zlib.adler32(bytes(h[9:-4])) if not struct.unpack(">I", h[17:21])[0] & 0x1000 \
        else zlib.crc32(bytes(h[9:-4]))
    h[-4:] = struct.pack(">I", s)
    return bytes(h)

a = open("adler.lzo", "rb").read()
flags, bl, end = blocks(a)
first = bl[0][0]
# Every block with a checksum of its compressed data too (Adler-32).
n = open("nosum.lzo", "rb").read()
_, nbl, _ = blocks(n)
h = bytearray(n[:first]); h[17:21] = struct.pack(">I", struct.unpack(">I", h[17:21])[0] | 0x2)
body = b""
for pos, u, c, k in nbl:
    data = n[pos + 8:pos + 8 + c]
    body += n[pos:pos + 8] + (struct.pack(">I", zlib.adler32(data)) if c != u else b"") + data
open("csum.lzo", "wb").write(with_header_sum(h) + body + b"\0\0\0\0")
bad = bytearray(with_header_sum(h) + body + b"\0\0\0\0")
bad[first + 8] ^= 1
open("csum-bad.lzo", "wb").write(bytes(bad))

# Damage: a flipped data byte (the checksum or the decoder notices), a wrong
# uncompressed checksum; a compressed size above the uncompressed one.
d = bytearray(a); d[bl[1][0] + bl[1][3] + 100] ^= 0x40
open("flipped.lzo", "wb").write(bytes(d))
d = bytearray(a); d[bl[0][0] + 8] ^= 1
open("badsum.lzo", "wb").write(bytes(d))
d = bytearray(n); pos = nbl[0][0]
d[pos + 4:pos + 8] = struct.pack(">I", nbl[0][1] + 1)
open("bigger.lzo", "wb").write(bytes(d))
# No lzop file the filter takes: a wrong header checksum, bytes after the end
# marker, a missing end marker (and the size above, seen at open).
d = bytearray(a); d[first - 1] ^= 1
open("badheader.lzo", "wb").write(bytes(d))
open("trailing.lzo", "wb").write(a + b"junk")
open("noend.lzo", "wb").write(a[:-4])
EOF
printf 'just text, no lzop\n' > plain.txt
truncate -s 24M fat.img
mkfs.vfat -F 16 fat.img >/dev/null
mcopy -i fat.img *.lzo *.lzo.gz *.txt random.bin ::/
)";

class LzofilterTest : public ::testing::Test {
 protected:
  // The disk image must exist before boot is given its path, so a failed script ends the setup at
  // the assertion. The length from strlen keeps the terminating null byte out of make.sh.
  static void SetUpTestSuite() {
    dir = vorn_test::scratch_dir();
    vorn_test::write_host(dir + "/make.sh", bytes_t(make_files, make_files + strlen(make_files)));
    ASSERT_TRUE(sh("bash " + dir + "/make.sh " + dir));
    vorn_test::boot({.disks = {dir + "/fat.img"}});
  }
  // An error left by an earlier test would otherwise look like one raised by this test's open or
  // read.
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
};

vorn_test::read_result read_lzo(const std::string &name, size_t chunk = 65536,
                                vorn_file_type_t type = VORN_FILE_TYPE_CAT) {
  return vorn_test::read_vorn_file("(hd0)/" + name, type, chunk);
}

TEST_F(LzofilterTest, LzopFilesReadDecompressed) {
  struct {
    const char *file, *original;
    size_t chunk;
  } cases[] = {
      {"adler.lzo", "text.txt", 65536},
      {"crc.lzo", "text.txt", 100000},  // reads that span blocks
      {"nosum.lzo", "text.txt", 4095},
      {"best.lzo", "text.txt", 1 << 20},
      {"csum.lzo", "text.txt", 65536},
      {"stored.lzo", "random.bin", 65536},
      {"stored-nosum.lzo", "random.bin", 77777},
      {"plain.txt", "plain.txt", 65536},
      // Through the gzip filter: the lzop filter's probe and its walk over the
      // blocks read the gzip filter's output, which must read on as new after.
      {"adler.lzo.gz", "text.txt", 65536},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.file);
    bytes_t want = read_host(dir + "/" + c.original);
    auto r = read_lzo(c.file, c.chunk);
    ASSERT_TRUE(r.opened) << r.msg;
    EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_EQ(r.size, want.size());
    EXPECT_TRUE(r.data == want);
  }
}

TEST_F(LzofilterTest, DamagedBlocksAreCorrupted) {
  for (const char *file : {"flipped.lzo", "badsum.lzo", "csum-bad.lzo"}) {
    SCOPED_TRACE(file);
    auto r = read_lzo(file);
    // The damage lies in block data or checksums, which are looked at when a block is read, so
    // opening still succeeds and the error comes from the read.
    ASSERT_TRUE(r.opened) << r.msg;
    EXPECT_EQ(r.err, VORN_ERR_BAD_COMPRESSED_DATA) << r.msg;
    EXPECT_TRUE(vorn_test::ends_with(r.msg, "lzop file corrupted")) << r.msg;
  }
}

TEST_F(LzofilterTest, FilesThatAreNoLzopFileReadRaw) {
  struct {
    const char *file;
    vorn_file_type_t type;
  } cases[] = {
      {"badheader.lzo", VORN_FILE_TYPE_CAT},
      {"trailing.lzo", VORN_FILE_TYPE_CAT},
      {"noend.lzo", VORN_FILE_TYPE_CAT},
      {"bigger.lzo", VORN_FILE_TYPE_CAT},  // block headers are checked at open
      {"adler.lzo", VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.file);
    auto r = read_lzo(c.file, 65536, c.type);
    ASSERT_TRUE(r.opened) << r.msg;
    // Turning a file down is no failure: the open leaves no error behind and the caller gets the
    // bytes as they are on the disk.
    EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_TRUE(r.data == read_host(dir + "/" + c.file));
  }
}

TEST_F(LzofilterTest, ReadsInsideAndAcrossBlocksAnyOrder) {
  bytes_t want = read_host(dir + "/text.txt");
  vorn_file_t f = vorn_file_open("(hd0)/crc.lzo", VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr);
  const uint64_t block = 256 * 1024;
  // The first read, from 262134, crosses a block boundary by ten bytes. The following offsets jump
  // back, skip ahead to the third block and start exactly on a boundary, so a block kept from the
  // previous read must not be taken for the wanted one. The last ones include a read with three
  // bytes left and one at the very end.
  EXPECT_EQ(vorn_test::reads_match(f, want,
                                   {block - 10, 5, 2 * block + 7, block, 0, want.size() - 3,
                                    block - 1, want.size()},
                                   20),
            "");
  (void)vorn_file_close(f);
}

TEST_F(LzofilterTest, DecompressorStaysInsideItsBuffers) {
  // A block of lzop's own output decoded into a buffer one byte too small.
  bytes_t a = read_host(dir + "/nosum.lzo");
  // The same sum as in the script's blocks(): fixed part, name length, header checksum.
  size_t first = 34 + a[33] + 4;
  // The casts come before the shifts because a byte is promoted to a signed int, which a top byte
  // of 0x80 or more would overflow. The bytes 00 04 00 00 give 262144.
  auto be = [&](size_t p) {
    return (uint32_t)a[p] << 24 | (uint32_t)a[p + 1] << 16 | (uint32_t)a[p + 2] << 8 | a[p + 3];
  };
  uint32_t u = be(first), c = be(first + 4);
  // A stored block holds plain bytes instead of an LZO stream, so the calls below need one that
  // really shrank.
  ASSERT_LT(c, u);
  std::vector<uint8_t> out(u);
  // n goes in as the room in the output and comes back as the length written, so it is set again
  // before each call.
  vorn_size_t n = u;
  // This file has no checksum fields, so the data follows directly after the two 4-byte sizes.
  EXPECT_EQ(vorn_lzo1x_decompress(a.data() + first + 8, c, out.data(), &n), 0);
  EXPECT_EQ(n, u);
  n = u - 1;
  EXPECT_NE(vorn_lzo1x_decompress(a.data() + first + 8, c, out.data(), &n), 0);
  n = u;
  // One input byte less cuts into the stream's end marker, which must be reported even though the
  // output would fit.
  EXPECT_NE(vorn_lzo1x_decompress(a.data() + first + 8, c - 1, out.data(), &n), 0);
}

}  // namespace
