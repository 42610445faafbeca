// SPDX-License-Identifier: GPL-3.0-or-later
// The gzip filter on files made by gzip at test time and put on a FAT volume
// (mkfs.vfat, mtools): levels 1 and 9, several members, stored blocks, header
// fields, damaged and truncated copies, files that are no gzip; and the
// in-memory zlib and raw deflate decoders on streams made by zlib and on
// hand-built deflate blocks for the damage no compressor writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <vorn/mod/deflate.h>
#include <vorn/err.h>
#include <vorn/file.h>

#include "unit/harness.h"
#include "unit/testutil.h"

namespace {

using vorn_test::bytes_t;
using vorn_test::read_host;
using vorn_test::sh;

std::string dir;

// The files: text.txt (repetitive text, many windows), random.bin (stored
// blocks once gzipped), and their gzip forms with the variations the filter
// must handle.
const char *make_files = R"(
set -e
cd "$1"
python3 - <<'EOF'
import random
r = random.Random(7)
words = ["alpha", "beta", "gamma", "delta", "kernel", "initrd", "boot", "menu", "entry\n"]
open("text.txt", "w").write(" ".join(r.choice(words) for _ in range(90000)))
open("random.bin", "wb").write(bytes(r.getrandbits(8) for _ in range(200000)))
open("part1.txt", "w").write("first member\n" * 3000)
open("part2.txt", "w").write("second member\n" * 5000)
EOF
gzip -1 -n -c text.txt > level1.gz
gzip -9 -n -c text.txt > level9.gz
gzip -n -c random.bin > stored.gz
{ gzip -n -c part1.txt; gzip -n -c < /dev/null; gzip -9 -n -c part2.txt; } > multi.gz
cat part1.txt part2.txt > multi.txt
gzip -9 -c part1.txt > named.gz
python3 - <<'EOF'
import struct
g = open("level9.gz", "rb").read()
# Extra field, name and comment in front of gzip's own deflate data.
h = bytearray(g[:10]); h[3] |= 0x04 | 0x08 | 0x10
h += struct.pack("<H", 5) + b"extra" + b"file.txt\0" + b"a comment\0"
open("fields.gz", "wb").write(bytes(h) + g[10:])
e = bytearray(g); e[3] |= 0x20
open("encrypted.gz", "wb").write(bytes(e))
b = bytearray(g); b[-6] ^= 0x55
open("badcrc.gz", "wb").write(bytes(b))
open("truncated.gz", "wb").write(g[:len(g) // 2])
c = bytearray(g); c[len(c) // 3] ^= 0xff; c[len(c) // 3 + 1] ^= 0x5a
open("corrupt.gz", "wb").write(bytes(c))
open("short.gz", "wb").write(g[:12])
s = bytearray(g); s[-4] ^= 1
open("badsize.gz", "wb").write(bytes(s))
open("padded.gz", "wb").write(g + bytes(1000))
EOF
head -c 9000 text.txt | gzip -9 -n > small.gz
python3 - <<'EOF'
s = bytearray(open("small.gz", "rb").read()); s[-8] ^= 0x10
open("small-badcrc.gz", "wb").write(bytes(s))
EOF
printf 'just text, no gzip\n' > plain.txt
truncate -s 24M fat.img
mkfs.vfat -F 16 fat.img >/dev/null
mcopy -i fat.img *.gz *.txt random.bin ::/
)";

class GzfilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = vorn_test::scratch_dir();
    vorn_test::write_host(dir + "/make.sh", bytes_t(make_files, make_files + strlen(make_files)));
    ASSERT_TRUE(sh("bash " + dir + "/make.sh " + dir));
    vorn_test::boot({.disks = {dir + "/fat.img"}});
  }
  void SetUp() override { vorn_errno = VORN_ERR_NONE; }
};

vorn_test::read_result read_gz(const std::string &name, size_t chunk = 65536) {
  return vorn_test::read_vorn_file("(hd0)/" + name, VORN_FILE_TYPE_CAT, chunk);
}

TEST_F(GzfilterTest, GzipFilesReadDecompressed) {
  struct {
    const char *file, *original;
    size_t chunk;
  } cases[] = {
      {"level1.gz", "text.txt", 65536},
      {"level9.gz", "text.txt", 7777},  // reads that straddle the windows
      {"stored.gz", "random.bin", 32768},
      {"multi.gz", "multi.txt", 10000},  // three members, one of them empty
      {"named.gz", "part1.txt", 65536},
      {"fields.gz", "text.txt", 65536},
      {"padded.gz", "text.txt", 65536},  // zeros after the member: its size field is not the last 4 bytes
      {"plain.txt", "plain.txt", 65536},  // no gzip: passes through
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.file);
    bytes_t want = read_host(dir + "/" + c.original);
    auto r = read_gz(c.file, c.chunk);
    ASSERT_TRUE(r.opened) << r.msg;
    EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_EQ(r.size, want.size());
    EXPECT_TRUE(r.data == want);
  }
}

TEST_F(GzfilterTest, FilesTheFilterDoesNotDecodeAreReturnedRaw) {
  // The encrypted flag, a file too short for a trailer, and the no-decompress type.
  struct {
    const char *file;
    vorn_file_type_t type;
  } cases[] = {
      {"encrypted.gz", VORN_FILE_TYPE_CAT},
      {"short.gz", VORN_FILE_TYPE_CAT},
      {"level9.gz", VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.file);
    auto r = vorn_test::read_vorn_file(std::string("(hd0)/") + c.file, c.type);
    ASSERT_TRUE(r.opened) << r.msg;
    EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_TRUE(r.data == read_host(dir + "/" + c.file));
  }
}

TEST_F(GzfilterTest, DamagedFilesGiveTheirErrors) {
  struct {
    const char *file, *message;
  } cases[] = {
      {"badcrc.gz", "checksum mismatch"},
      {"truncated.gz", "premature end of compressed"},
      {"corrupt.gz", ""},  // which deflate error depends on the bytes hit
      {"badsize.gz", "checksum mismatch"},
      // The lzop filter's header probe reads through the gzip filter and meets
      // the damage first: the reads after it still report the checksum.
      {"small-badcrc.gz", "checksum mismatch"},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.file);
    auto r = read_gz(c.file);
    ASSERT_TRUE(r.opened) << r.msg;
    EXPECT_EQ(r.err, VORN_ERR_BAD_COMPRESSED_DATA) << r.msg;
    EXPECT_NE(r.msg.find(c.message), std::string::npos) << r.msg;
  }
  // The bad CRC shows only once the last window is decoded: the data before it reads.
  vorn_file_t f = vorn_file_open("(hd0)/badcrc.gz", VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr);
  std::vector<char> buf(100000);
  EXPECT_EQ(vorn_file_read(f, buf.data(), buf.size()), (vorn_ssize_t)buf.size());
  (void)vorn_file_close(f);
}

TEST_F(GzfilterTest, SeeksBackwardsAndForwards) {
  bytes_t want = read_host(dir + "/text.txt");
  vorn_file_t f = vorn_file_open("(hd0)/level9.gz", VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->not_easily_seekable);
  // Backwards a byte at a time across several window edges, then jumps both ways.
  std::vector<uint64_t> pos;
  for (uint64_t p = 200000; p > 200000 - 3 * 32768 - 5; p -= 997)
    pos.push_back(p);
  for (uint64_t p : pos)
    EXPECT_EQ(vorn_test::reads_match(f, want, {p}, 1), "");
  EXPECT_EQ(vorn_test::reads_match(
                f, want, {0, 32767, 32768, 400000, 10, want.size() - 1, want.size()}, 40000),
            "");
  (void)vorn_file_close(f);
}

// Bits of a hand-built deflate stream: fields least significant bit first,
// Huffman codes most significant bit first.
struct bitwriter {
  std::vector<char> out;
  unsigned nbits = 0;
  void put(unsigned v, unsigned n) {
    for (unsigned i = 0; i < n; i++, nbits++) {
      if (nbits % 8 == 0)
        out.push_back(0);
      out.back() |= (char)(((v >> i) & 1) << (nbits % 8));
    }
  }
  void code(unsigned c, unsigned n) {
    for (unsigned i = n; i-- > 0;)
      put((c >> i) & 1, 1);
  }
};

std::vector<char> deflate_stream(void (*build)(bitwriter &)) {
  bitwriter w;
  build(w);
  return w.out;
}

TEST_F(GzfilterTest, DamagedDeflateStreamsInMemory) {
  struct {
    const char *what, *message;
    void (*build)(bitwriter &);
  } cases[] = {
      {"block type 3", "unknown block type 3", [](bitwriter &w) { w.put(1, 1), w.put(3, 2); }},
      {"stored length", "the length of a stored block does not match",
       [](bitwriter &w) { w.put(1, 1), w.put(0, 2), w.put(0, 5), w.put(1, 16), w.put(1, 16); }},
      {"match before the start", "too much data",
       // Fixed codes: length code 257 (7 bits 0000001), distance code 0.
       [](bitwriter &w) { w.put(1, 1), w.put(1, 2), w.code(1, 7), w.code(0, 5), w.code(0, 7); }},
      {"literal code 286", "an unused code found",
       [](bitwriter &w) { w.put(1, 1), w.put(1, 2), w.code(0xc6, 8); }},
      {"distance code 30", "an unused code found",
       // 'a' (0x30 + 0x61), then length 3 with distance code 30.
       [](bitwriter &w) {
         w.put(1, 1), w.put(1, 2), w.code(0x91, 8), w.code(1, 7), w.code(30, 5);
       }},
      {"287 literal codes", "too many codes found",
       [](bitwriter &w) { w.put(1, 1), w.put(2, 2), w.put(30, 5), w.put(0, 5), w.put(0, 4); }},
      {"over-full code-length code", "failed in building a Huffman code table",
       [](bitwriter &w) {
         w.put(1, 1), w.put(2, 2), w.put(0, 5), w.put(0, 5), w.put(15, 4);
         for (int i = 0; i < 19; i++)
           w.put(1, 3);
       }},
      {"stream cut short", "premature end of compressed",
       [](bitwriter &w) { w.put(1, 1), w.put(1, 2), w.code(0x91, 8); }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> in = deflate_stream(c.build), out(1000);
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_deflate_decompress(in.data(), in.size(), 0, out.data(), out.size()), -1);
    EXPECT_EQ(vorn_errno, VORN_ERR_BAD_COMPRESSED_DATA);
    EXPECT_NE(std::string(vorn_errmsg).find(c.message), std::string::npos) << vorn_errmsg;
  }
}

// zlib streams made by zlib itself (python3's zlib module), raw and wrapped.
bytes_t zlib_of(const std::string &host_file, int wbits, int level) {
  std::string out = dir + "/z" + std::to_string(wbits) + "-" + std::to_string(level);
  EXPECT_TRUE(sh("python3 -c 'import sys, zlib; c = zlib.compressobj(" + std::to_string(level) +
                 ", zlib.DEFLATED, " + std::to_string(wbits) +
                 "); d = open(sys.argv[1], \"rb\").read();"
                 " open(sys.argv[2], \"wb\").write(c.compress(d) + c.flush())' " +
                 host_file + " " + out));
  return read_host(out);
}

TEST_F(GzfilterTest, ZlibAndDeflateInMemory) {
  bytes_t text = read_host(dir + "/text.txt");
  for (int level : {0, 1, 9}) {
    SCOPED_TRACE(level);
    bytes_t z = zlib_of(dir + "/text.txt", 15, level), raw = zlib_of(dir + "/text.txt", -15, level);
    struct {
      uint64_t off;
      size_t len;
    } parts[] = {{0, text.size()}, {0, 100}, {40000, 70000}, {text.size() - 10, 10}};
    for (auto &p : parts) {
      std::vector<char> out(p.len);
      EXPECT_EQ(vorn_zlib_decompress((const char *)z.data(), z.size(), p.off, out.data(), p.len),
                (vorn_ssize_t)p.len);
      EXPECT_EQ(memcmp(out.data(), text.data() + p.off, p.len), 0);
      EXPECT_EQ(vorn_deflate_decompress((const char *)raw.data(), raw.size(), p.off, out.data(),
                                        p.len),
                (vorn_ssize_t)p.len);
      EXPECT_EQ(memcmp(out.data(), text.data() + p.off, p.len), 0);
    }
    // Asking for more than the stream holds gives what it holds.
    std::vector<char> out(text.size() + 500);
    EXPECT_EQ(vorn_zlib_decompress((const char *)z.data(), z.size(), 5, out.data(), out.size()),
              (vorn_ssize_t)text.size() - 5);
    EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
  }
}

// Stored blocks straight after coded ones (text and incompressible pieces in
// turn, and the empty stored blocks of zlib's flushes): the coded blocks'
// decoding loads input ahead, and those bytes must not leak into the block
// header that follows a stored block.
TEST_F(GzfilterTest, StoredBlocksAfterCodedBlocksDecodeExactly) {
  std::string out = dir + "/mixed.deflate", want = dir + "/mixed.raw";
  ASSERT_TRUE(sh("python3 - " + dir + " <<'EOF'\n"
                 "import sys, zlib\n"
                 "d = sys.argv[1]\n"
                 "import random\n"
                 "g = random.Random(5)\n"
                 "t = open(d + '/text.txt', 'rb').read()\n"
                 "parts = []\n"
                 "for i in range(12):\n"
                 "    parts += [t[i * 30000:i * 30000 + 20000 + i * 997],\n"
                 "              bytes(g.getrandbits(8) for _ in range(90000 + i * 1001))]\n"
                 "c = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
                 "z = b''\n"
                 "for i, p in enumerate(parts):\n"
                 "    z += c.compress(p)\n"
                 "    if i % 7 == 3:\n"
                 "        z += c.flush(zlib.Z_SYNC_FLUSH)\n"
                 "z += c.flush()\n"
                 "open(d + '/mixed.deflate', 'wb').write(z)\n"
                 "open(d + '/mixed.raw', 'wb').write(b''.join(parts))\n"
                 "EOF"));
  bytes_t z = read_host(out), raw = read_host(want);
  std::vector<char> got(raw.size());
  EXPECT_EQ(vorn_deflate_decompress((const char *)z.data(), z.size(), 0, got.data(), got.size()),
            (vorn_ssize_t)raw.size())
      << vorn_errmsg;
  EXPECT_EQ(memcmp(got.data(), raw.data(), raw.size()), 0);
}

// A zlib stream's Adler-32 is checked even when only part of the output is
// asked for: a Btrfs zlib extent whose second half was zeroed read as data.
TEST_F(GzfilterTest, ZlibStreamWithZeroedSecondHalfIsAnError) {
  bytes_t z = zlib_of(dir + "/text.txt", 15, 6);
  bytes_t zeroed = z, flipped = z, cut(z.begin(), z.end() - 4);
  std::fill(zeroed.begin() + zeroed.size() / 2, zeroed.end(), 0);
  flipped.back() ^= 1;
  struct {
    const char *what;
    const bytes_t &in;
    const char *message;
  } cases[] = {
      {"second half zeroed", zeroed, ""},
      {"checksum changed", flipped, "checksum mismatch"},
      {"checksum missing", cut, "premature end of compressed"},
  };
  std::vector<char> out(read_host(dir + "/text.txt").size());
  for (auto &c : cases) {
    for (auto [off, len] : {std::pair<uint64_t, size_t>{0, out.size()}, {0, 4096}, {8192, 4096}}) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(off));
      vorn_errno = VORN_ERR_NONE;
      EXPECT_EQ(vorn_zlib_decompress((const char *)c.in.data(), c.in.size(), off, out.data(), len),
                -1);
      EXPECT_EQ(vorn_errno, VORN_ERR_BAD_COMPRESSED_DATA);
      EXPECT_NE(std::string(vorn_errmsg).find(c.message), std::string::npos) << vorn_errmsg;
    }
  }
}

TEST_F(GzfilterTest, ZlibHeadersAreChecked) {
  struct {
    const char *what;
    std::vector<char> in;
  } cases[] = {
      {"method 9", {0x79, 0x5d, 0x03, 0x00}},
      {"check bits", {0x78, (char)0x9d, 0x03, 0x00}},
      {"preset dictionary", {0x78, (char)0xbb, 0, 0, 0, 0, 0x03, 0x00}},
      {"one byte", {0x78}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    char out[16];
    vorn_errno = VORN_ERR_NONE;
    EXPECT_EQ(vorn_zlib_decompress(c.in.data(), c.in.size(), 0, out, sizeof(out)), -1);
    EXPECT_EQ(vorn_errno, VORN_ERR_BAD_COMPRESSED_DATA);
    EXPECT_NE(std::string(vorn_errmsg).find("unsupported gzip format"), std::string::npos);
  }
  // The smallest valid stream: one empty fixed block.
  const char empty[] = {0x78, (char)0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
  char out[4];
  vorn_errno = VORN_ERR_NONE;
  EXPECT_EQ(vorn_zlib_decompress(empty, sizeof(empty), 0, out, sizeof(out)), 0);
  EXPECT_EQ(vorn_errno, VORN_ERR_NONE);
}

}  // namespace
