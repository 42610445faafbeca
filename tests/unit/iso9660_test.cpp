// SPDX-License-Identifier: GPL-3.0-or-later
// The ISO 9660 driver on images that xorriso makes at test time from the
// shared content tree: Rock Ridge with Joliet (as a CD-ROM with 2048-byte
// sectors and as a plain disk), Joliet alone and plain ISO 9660 names; read
// back byte for byte and listed against the tree. Damaged copies of those
// images are served from memory.

#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "unit/harness.h"
#include "unit/testutil.h"

#include <vorn/device.h>
#include <vorn/dl.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>

namespace {

using vorn_test::bytes_t;
using vorn_test::memdisk_put;
using vorn_test::read_host;
using vorn_test::sh;
using vorn_test::sh_output;
using vorn_test::write_host;

// Generates disc images on the first call of fixture(), boots the harness with them attached as
// disks, and compares what the ISO 9660 driver returns with the host's copy of the same tree.
// Tests reach the intact images by device name (cd0, hd0, hd1, hd2), so the order of the disk list
// in fixture() is part of their expectations. For unusual or broken metadata a test loads an image
// into iso_image, finds the bytes to change by walking its directory records, and mounts the
// edited copy through memdisk_put. The reading helpers copy the error code and message into their
// result before clearing vorn_errno, so one failed access does not colour the next. B is the block
// size by which block numbers in the images become byte offsets.
constexpr size_t B = 2048;

// ---- the content tree and its manifest -----------------------------------------

struct manifest {
  // Paths in all three containers are absolute, with "/" as the root directory; links maps the
  // path of a symbolic link to its target text and files maps a path to its size.
  std::set<std::string> dirs;
  std::map<std::string, size_t> files;
  std::map<std::string, std::string> links;

  // Names directly below dir, with whether each is a directory.
  std::map<std::string, bool> children(const std::string &dir) const {
    std::map<std::string, bool> out;
    auto add = [&](const std::string &path, bool is_dir) {
      // The root has no parent. Without this return it would be entered as a child of itself with
      // an empty name.
      if (path == "/")
        return;
      size_t slash = path.rfind('/');
      // For "/boot/config.cfg" the last slash is at 5, so the parent is "/boot" and the name
      // "config.cfg". For "/hello.txt" the slash is at 0 and substr would give an empty parent,
      // hence the special case.
      std::string parent = slash == 0 ? "/" : path.substr(0, slash);
      if (parent == dir)
        out[path.substr(slash + 1)] = is_dir;
    };
    for (auto &d : dirs)
      add(d, true);
    for (auto &f : files)
      add(f.first, false);
    for (auto &l : links)
      add(l.first, false);
    return out;
  }
};

// Lets Python parse the JSON and print one tab-separated line per item, tagged D, F or L, so that
// no JSON parser is needed here. The format relies on paths and link targets that contain neither
// a tab nor a newline. The path of the JSON file goes to the shell in single quotes, so it must
// not contain one.
manifest read_manifest(const std::string &json) {
  std::string lines = sh_output(
      "python3 -c 'import json,sys\nm=json.load(open(sys.argv[1]))\n"
      "for d in m[\"dirs\"]: print(\"D\\t\"+d)\n"
      "for f,s in m[\"files\"].items(): print(\"F\\t%s\\t%d\" % (f,s))\n"
      "for l,t in m[\"symlinks\"].items(): print(\"L\\t%s\\t%s\" % (l,t))' '" +
      json + "'");
  manifest m;
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t start = 0;
    // Splits at the tabs: "F\t/hello.txt\t14" gives three fields. The piece after the last tab has
    // no tab behind it and is added after the loop.
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(line.substr(start, tab - start));
    f.push_back(line.substr(start));
    if (f[0] == "D")
      m.dirs.insert(f[1]);
    else if (f[0] == "F")
      m.files[f[1]] = std::stoul(f[2]);
    else if (f[0] == "L")
      m.links[f[1]] = f[2];
  }
  return m;
}

// ---- the images ----------------------------------------------------------------

const char *const RRJ_LABEL = "VORN_ISO";
const char *const JOLIET_LABEL = "J\xc3\xb6liet-\xe5\x90\x8d\xe5\x89\x8d";  // Jöliet-名前

// What fixture() built and where it lies. Unless ok is set the other members may be only partly
// filled, and why holds the reason that tests give for skipping.
struct images {
  bool ok = false;
  std::string why;
  std::string tree, multi;
  manifest man;
  std::string rrj, joliet, plain, fat;
  // The FAT image is optional: without mkfs.vfat the suite still runs and just the check that uses
  // this image as a foreign file system is left out.
  bool have_fat = false;
};

// Repeatable pseudo-random bytes: the same n and seed give the same contents on each run, and
// different seeds tell the parts of a file apart. The arithmetic is meant to wrap at 32 bits.
bytes_t pattern(size_t n, unsigned seed) {
  bytes_t b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after very few
    // steps.
    b[i] = (uint8_t)(x >> 16);
  }
  return b;
}

// Builds the images on the first call and returns the same object afterwards; initialisation of
// the static pointer runs the lambda once. The object is never deleted, so the paths stay valid
// until the process ends. A failure returns early with ok still false and a reason in why, and is
// not tried again by later tests.
const images &fixture() {
  static images *v = [] {
    images *m = new images;
    for (const char *t : {"xorriso", "python3"})
      if (!vorn_test::have_tool(t)) {
        m->why = std::string(t) + " is needed";
        return m;
      }
    const std::string &d = vorn_test::scratch_dir();
    const std::string src = getenv("VORN_SOURCE_DIR") ? getenv("VORN_SOURCE_DIR") : "../..";
    m->tree = d + "/tree";
    m->multi = d + "/multi";
    m->rrj = d + "/rrj.iso";
    m->joliet = d + "/joliet.iso";
    m->plain = d + "/plain.iso";
    m->fat = d + "/fat.img";
    if (!sh("python3 '" + src + "/tests/fs/mktree.py' '" + m->tree +
            "' --entries 300 --big-mib 3")) {
      m->why = "tests/fs/mktree.py failed (is VORN_SOURCE_DIR set?)";
      return m;
    }
    m->man = read_manifest(m->tree + ".manifest.json");
    sh("mkdir -p '" + m->multi + "'");
    // The first two parts fill whole blocks and the third does not, as in a file of several
    // extents where just the last may end inside a block. FileOfThreeExtentsReadsAsOne later joins
    // them into one file.
    write_host(m->multi + "/part1", pattern(3 * B, 1));
    write_host(m->multi + "/part2", pattern(2 * B, 2));
    write_host(m->multi + "/part3", pattern(1000, 3));
    const std::string x = "xorriso -as mkisofs ";
    // The modification dates are fixed, 16 digits from the year down to hundredths of a second,
    // because the volume tests expect them back as UUIDs and times. Only the plain image gets
    // /multi, so a search for a file in it has one possible answer.
    bool good =
        sh(x + "-R -J -V " + RRJ_LABEL + " --modification-date=2024061512304500 -o '" + m->rrj +
           "' '" + m->tree + "'") &&
        sh(x + "-J --norock -V '" + JOLIET_LABEL +
           "' --modification-date=2024010203040506 -o '" + m->joliet + "' '" + m->tree + "'") &&
        sh(x + "--norock -V PLAIN --modification-date=2023123123595900 -graft-points -o '" +
           m->plain + "' '" + m->tree + "' /multi='" + m->multi + "'");
    if (!good) {
      m->why = "xorriso failed";
      return m;
    }
    // The size given to mkfs.vfat counts blocks of 1024 bytes, so this makes an image of 2 MiB.
    m->have_fat = vorn_test::have_tool("mkfs.vfat") &&
                  sh("mkfs.vfat -C -n NOTISO '" + m->fat + "' 2048");
    // The order gives the device names: hd0 has Rock Ridge and Joliet, hd1 Joliet alone, hd2 plain
    // names, and hd3 is the FAT image if there is one. cd0 is the same image file as hd0.
    // Inserting a disk before the end would shift the names that the tests use.
    std::vector<std::string> disks = {m->rrj, m->joliet, m->plain};
    if (m->have_fat)
      disks.push_back(m->fat);
    vorn_test::boot({.disks = disks, .cdroms = {m->rrj}});
    vorn_test::memdisk_register();
    // Set last, after the boot, so that ok means both that the images exist and that the harness
    // has them attached.
    m->ok = true;
    return m;
  }();
  return *v;
}

// A macro and not a function because GTEST_SKIP returns from the function it stands in, which has
// to be the test body itself. It belongs at the top of a test, since the first use in the process
// also builds the images and boots the harness.
#define NEED_IMAGES()                             \
  do {                                            \
    if (!fixture().ok)                            \
      GTEST_SKIP() << fixture().why;              \
  } while (0)

using vorn_test::fs_named;
vorn_fs_t iso_fs() { return fs_named("iso9660"); }

// ---- listing and reading through the driver ---------------------------------------

struct entry {
  std::string name;
  bool dir = false;
  bool mtimeset = false;
  bool case_insensitive = false;
  int32_t mtime = 0;
};

// One directory as the driver listed it. Entries are keyed by name, so repeated names would fall
// together here; count is taken from the harness's own container instead, and tests compare it
// separately.
struct listing {
  vorn_err_t err = VORN_ERR_NONE;
  std::string message;
  std::map<std::string, entry> entries;
  size_t count = 0;
};

// Never fails by itself: an error of the driver ends up in err and message, possibly beside
// entries that were reported before it. Callers check err first.
listing list_dir(const std::string &device, const std::string &path) {
  vorn_test::dir_listing d = vorn_test::list_directory(iso_fs(), device, path, 100000);
  listing l;
  l.err = d.err;
  l.message = d.message;
  for (auto &[name, info] : d.entries) {
    entry &e = l.entries[name];
    e.name = name;
    e.dir = info.dir;
    e.mtimeset = info.mtimeset;
    e.case_insensitive = info.case_insensitive;
    e.mtime = info.mtime;
  }
  l.count = d.entries.size();
  return l;
}

std::string file(const std::string &device, const std::string &path) {
  return "(" + device + ")" + path;
}

// Reads a whole file in pieces of chunk bytes.
vorn_test::read_result read_chunked(const std::string &name, size_t chunk) {
  vorn_test::read_result r;
  vorn_errno = VORN_ERR_NONE;
  vorn_file_t f = vorn_file_open(name.c_str(), VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
  if (!f) {
    r.err = vorn_errno;
    r.msg = vorn_errmsg;
    vorn_errno = VORN_ERR_NONE;
    return r;
  }
  std::vector<char> buf(chunk);
  for (;;) {
    vorn_ssize_t n = vorn_file_read(f, buf.data(), chunk);
    if (n < 0) {
      r.err = vorn_errno;
      r.msg = vorn_errmsg;
      break;
    }
    if (n == 0)
      break;
    r.data.insert(r.data.end(), buf.begin(), buf.begin() + n);
  }
  (void)vorn_file_close(f);  // the checks above decide
  vorn_errno = VORN_ERR_NONE;
  return r;
}

void expect_file(const std::string &name, const bytes_t &want) {
  SCOPED_TRACE(name);
  vorn_test::read_result r = vorn_test::read_vorn_file(name);
  ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
  ASSERT_EQ(r.data.size(), want.size());
  // Compared with == inside EXPECT_TRUE, so a mismatch in a file of megabytes prints one line and
  // not both buffers. The sizes are asserted first because they tell more about what went wrong.
  // An ASSERT here leaves this helper, and the calling test goes on with its next file.
  EXPECT_TRUE(r.data == want) << "contents differ";
}

void expect_same_as_host(const std::string &name, const std::string &host) {
  expect_file(name, read_host(host));
}

// Uses lstat so that for a symbolic link the time is that of the link, which is what the link's
// own directory entry records. Returns -1 if the path does not exist.
time_t host_mtime(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0)
    return (time_t)-1;
  return st.st_mtime;
}

// Takes the year and month as people write them and converts to the bases of struct tm: 2024
// becomes 124 and June becomes 5. timegm reads the fields as UTC, so the result does not depend on
// the time zone of the host. The result has 32 bits, so the date must lie between December 1901
// and January 2038.
int32_t utc(int y, int mo, int d, int h, int mi, int s) {
  struct tm t = {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  return (int32_t)timegm(&t);
}

// ---- the images as bytes, for finding what to damage --------------------------------

struct iso_image {
  bytes_t b;
  explicit iso_image(const std::string &path) : b(read_host(path)) {}

  // Reads four bytes with the lowest first. For a both-endian field at off this is its first half,
  // so a change to the second half alone would not be seen here.
  uint32_t u32(size_t off) const {
    return (uint32_t)b[off] | (uint32_t)b[off + 1] << 8 | (uint32_t)b[off + 2] << 16 |
           (uint32_t)b[off + 3] << 24;
  }
  // Writes both halves of a both-endian 32-bit field.
  void put32(size_t off, uint32_t v) {
    // For 0x01020304 the eight bytes become 04 03 02 01 01 02 03 04. Writing both halves keeps the
    // field consistent whichever half is read.
    for (int i = 0; i < 4; i++) {
      b[off + i] = (uint8_t)(v >> (8 * i));
      b[off + 7 - i] = (uint8_t)(v >> (8 * i));
    }
  }
  // Given a directory's record, this is the offset of the directory's first record, "."; for
  // example extent(root()) is the "." record of the root, which carries the system use entries of
  // the root.
  size_t extent(size_t rec) const { return (size_t)u32(rec + 2) * B; }
  uint32_t size(size_t rec) const { return u32(rec + 10); }

  // Offset of the system use area of a record and its end.
  size_t su_start(size_t rec) const {
    unsigned n = b[rec + 32];
    // The fixed part is 33 bytes and the name follows; a pad byte keeps the area at an even
    // distance from the record. HELLO.TXT;1 has 11 bytes, so its area starts at 44; PART1.;1 has
    // 8, so it starts at 33 + 8 + 1 = 42.
    return rec + 33 + n + (n % 2 == 0 ? 1 : 0);
  }
  size_t su_end(size_t rec) const { return rec + b[rec]; }
  // The first entry with signature sig in [start, end), or 0.
  size_t su_find(size_t start, size_t end, const char *sig) const {
    // An entry's third byte is its whole length, header included. A length below 4 stops the walk,
    // since a zero there would keep p in place for ever. CE entries are not followed, so an entry
    // moved to a continuation area is not found. 0 can mean "none" because no entry lies at the
    // very start of an image.
    for (size_t p = start; p + 4 <= end && b[p + 2] >= 4; p += b[p + 2])
      if (b[p] == (uint8_t)sig[0] && b[p + 1] == (uint8_t)sig[1])
        return p;
    return 0;
  }
  size_t su_entry(size_t rec, const char *sig) const {
    return su_find(su_start(rec), su_end(rec), sig);
  }
  // Where the continuation area named by the record's "CE" entry lies.
  size_t continuation(size_t rec, uint32_t *len = nullptr) const {
    size_t ce = su_entry(rec, "CE");
    if (!ce)
      return 0;
    if (len)
      *len = u32(ce + 20);
    // A CE entry holds three both-endian fields: block at 4, offset within that block at 12 and
    // length at 20. Block 30 with offset 100 gives 30 * 2048 + 100 = 61540. A record without a CE
    // entry gives 0 and leaves len alone.
    return (size_t)u32(ce + 4) * B + u32(ce + 12);
  }
  std::string identifier(size_t rec) const {
    return std::string((const char *)&b[rec + 33], b[rec + 32]);
  }
  std::string nm_name(size_t rec) const {
    size_t nm = su_entry(rec, "NM");
    // Five bytes come before the name: two of signature, the length, the version and the flags. A
    // name that is split over several NM entries gives just its first piece, so a very long name
    // is not matched this way.
    if (!nm || b[nm + 2] < 5)
      return "";
    return std::string((const char *)&b[nm + 5], b[nm + 2] - 5);
  }

  // The record's system use entries move to a continuation area at `area`
  // (in the unused system area before block 16), its "SL" entries replaced by
  // one "SL" entry per element of links, each a list of components (flags,
  // content). The record keeps a "CE" entry where its "PX" entry was.
  using component = std::pair<uint8_t, std::string>;
  void relink(size_t rec, size_t area, const std::vector<std::vector<component>> &links) {
    size_t px = su_entry(rec, "PX"), nm = su_entry(rec, "NM");
    // The CE entry takes the place of PX, which must therefore come first and be 36 bytes long: 28
    // for CE and 8 for the filler behind it. If an assertion fails the function returns and the
    // image stays unchanged.
    ASSERT_EQ(px, su_start(rec));
    ASSERT_EQ(b[px + 2], 36);
    ASSERT_NE(nm, 0u);
    // Leaves 512 bytes for the new area before the first volume descriptor. The entries built
    // below are expected to stay under that; their size is not known at this point.
    ASSERT_LT(area + 512, 16 * B);
    bytes_t cont(&b[px], &b[px + 36]);
    cont.insert(cont.end(), &b[nm], &b[nm + b[nm + 2]]);
    for (auto &link : links) {
      // Signature, length to be filled in, version and flags. The entry's own flags stay 0 even if
      // another SL entry follows it; a name that goes on is marked in its component.
      bytes_t sl = {'S', 'L', 0, 1, 0};
      for (auto &c : link) {
        sl.push_back(c.first);
        sl.push_back((uint8_t)c.second.size());
        sl.insert(sl.end(), c.second.begin(), c.second.end());
      }
      // The length is known once the components are in: root, "boot" and "config.cfg" give 5 + 2 +
      // 6 + 12 = 25. It is a single byte, so one entry must not grow beyond 255.
      sl[2] = (uint8_t)sl.size();
      cont.insert(cont.end(), sl.begin(), sl.end());
    }
    memcpy(&b[area], cont.data(), cont.size());
    b[px] = 'C';
    b[px + 1] = 'E';
    b[px + 2] = 28;
    b[px + 3] = 1;
    put32(px + 4, (uint32_t)(area / B));
    put32(px + 12, (uint32_t)(area % B));
    put32(px + 20, (uint32_t)cont.size());
    // Fills the last 8 of the 36 bytes with an entry of an unknown signature, so that the area
    // still divides into whole entries. The old NM and SL entries behind it keep their bytes; the
    // expected targets come out only if the driver goes to the continuation area as soon as it
    // meets CE.
    memcpy(&b[px + 28], "XX\x08\x01\0\0\0\0", 8);
  }

  // The records of a directory, in order.
  std::vector<size_t> records(size_t dir_rec) const {
    std::vector<size_t> out;
    size_t start = extent(dir_rec), len = size(dir_rec);
    for (size_t p = 0; p < len;) {
      size_t at = start + p;
      // Records do not cross a block boundary; a zero length byte marks the unused rest of a
      // block. From p = 2010 the walk goes on at (2010 / 2048 + 1) * 2048 = 2048. Without the jump
      // p would never advance.
      if (b[at] == 0) {
        p = (p / B + 1) * B;
        continue;
      }
      // "." and ".." are included, so the first real entry of a directory has index 2.
      out.push_back(at);
      p += b[at];
    }
    return out;
  }
  // The root's directory record is embedded in the volume descriptor at offset 156. Block 16 holds
  // the primary descriptor; in the images with Joliet, block 17 holds the supplementary one.
  size_t root(unsigned vd = 16) const { return vd * B + 156; }
  // The record of a path whose components are identifiers or Rock Ridge names.
  size_t find(const std::string &path, unsigned vd = 16) const {
    // Starts at the root and goes down one component at a time, so find("/") returns the record
    // inside the descriptor. A path is matched without its version number: "/hello.txt" finds the
    // identifier HELLO.TXT;1 as well as a Rock Ridge name hello.txt.
    size_t cur = root(vd);
    std::istringstream in(path);
    std::string comp;
    while (std::getline(in, comp, '/')) {
      if (comp.empty())
        continue;
      size_t found = 0;
      for (size_t r : records(cur)) {
        std::string id = identifier(r), up = comp;
        for (auto &ch : up)
          ch = (char)toupper((unsigned char)ch);
        if (id == up || id == up + ";1" || nm_name(r) == comp) {
          found = r;
          break;
        }
      }
      if (!found) {
        // Reports the failure here and returns 0, which tests then reject with ASSERT_NE before
        // they use it as an offset.
        ADD_FAILURE() << "no record for " << path;
        return 0;
      }
      cur = found;
    }
    return cur;
  }
};

// ---- Rock Ridge ----------------------------------------------------------------

// The image with Rock Ridge and Joliet as a CD-ROM and as a disk.
const char *const RR_DEVICES[] = {"cd0", "hd0"};

TEST(Iso9660RockRidge, ListingsMatchTheTree) {
  NEED_IMAGES();
  const images &im = fixture();
  for (const char *dev : RR_DEVICES) {
    for (const std::string &dir : im.man.dirs) {
      SCOPED_TRACE(std::string(dev) + " " + dir);
      listing l = list_dir(dev, dir);
      ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
      std::map<std::string, bool> want = im.man.children(dir);
      want["."] = true;
      want[".."] = true;
      // Compared besides the map because the map alone would hide a name that was reported twice.
      EXPECT_EQ(l.count, want.size());
      std::map<std::string, bool> got;
      for (auto &e : l.entries)
        got[e.first] = e.second.dir;
      EXPECT_EQ(got, want);
      for (auto &e : l.entries) {
        EXPECT_FALSE(e.second.case_insensitive) << e.first;
        if (e.first == "." || e.first == "..")
          continue;
        EXPECT_TRUE(e.second.mtimeset) << e.first;
        // The root is joined as an empty prefix so that the path reads tree/hello.txt and not
        // tree//hello.txt. "." and ".." were skipped above, so no host path is built for them.
        EXPECT_EQ(e.second.mtime, host_mtime(im.tree + (dir == "/" ? "" : dir) + "/" + e.first))
            << e.first;
      }
    }
  }
}

TEST(Iso9660RockRidge, FilesAreByteExact) {
  NEED_IMAGES();
  const images &im = fixture();
  for (const char *dev : RR_DEVICES)
    for (auto &f : im.man.files)
      expect_same_as_host(file(dev, f.first), im.tree + f.first);
}

TEST(Iso9660RockRidge, ReadsInPiecesAcrossBlocks) {
  NEED_IMAGES();
  const images &im = fixture();
  const bytes_t want = read_host(im.tree + "/binary.dat");
  // The odd sizes are one byte off a sector or a block, so successive reads start at ever
  // different positions within a block. 2049 makes each full read cross a block boundary, and
  // 65536 covers many blocks in one request.
  for (size_t chunk : {1u, 511u, 2047u, 2049u, 65536u}) {
    SCOPED_TRACE(chunk);
    vorn_test::read_result r = read_chunked(file("cd0", "/binary.dat"), chunk);
    EXPECT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_TRUE(r.data == want);
  }
}

// One request for a whole extent, not one per block.
TEST(Iso9660RockRidge, BigFileIsReadInLargeRequests) {
  NEED_IMAGES();
  vorn_errno = VORN_ERR_NONE;
  vorn_file_t f = vorn_file_open(file("hd0", "/big.bin").c_str(), VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  struct counter {
    unsigned calls = 0;
    uint64_t bytes = 0;
  } c;
  f->read_hook = [](vorn_disk_addr_t, unsigned, unsigned length, void *data) {
    counter *c = (counter *)data;
    c->calls++;
    c->bytes += length;
  };
  f->read_hook_data = &c;
  std::vector<char> buf((size_t)vorn_file_size(f));
  ASSERT_EQ(vorn_file_read(f, buf.data(), buf.size()), (vorn_ssize_t)buf.size()) << vorn_errmsg;
  (void)vorn_file_close(f);  // the checks above decide
  EXPECT_EQ(c.bytes, buf.size());
  // 3 MiB in 2048-byte requests would be 1536 of them.
  EXPECT_LT(c.calls, 200u);
  EXPECT_TRUE(bytes_t(buf.begin(), buf.end()) == read_host(fixture().tree + "/big.bin"));
}

TEST(Iso9660RockRidge, SymbolicLinks) {
  NEED_IMAGES();
  const images &im = fixture();
  // The case with "/link-dir/.." needs ".." to be applied after the link is followed: link-dir
  // leads to /boot/loader-files, whose parent is /boot. Dropping the two components from the text
  // of the path would give /config.cfg instead. Opening a link to a directory as a file fails by
  // type and not as missing.
  struct {
    const char *path;
    const char *host;  // null: an error
    vorn_err_t err;
  } cases[] = {
      {"/link-relative", "/hello.txt", VORN_ERR_NONE},
      {"/boot/link-up", "/hello.txt", VORN_ERR_NONE},
      {"/link-absolute", "/boot/config.cfg", VORN_ERR_NONE},
      {"/link-dir/notes.txt", "/boot/loader-files/notes.txt", VORN_ERR_NONE},
      {"/link-dir/../config.cfg", "/boot/config.cfg", VORN_ERR_NONE},
      {"/link-dangling", nullptr, VORN_ERR_FILE_NOT_FOUND},
      {"/link-loop-a", nullptr, VORN_ERR_SYMLINK_LOOP},
      {"/link-dir", nullptr, VORN_ERR_BAD_FILE_TYPE},
  };
  for (const char *dev : RR_DEVICES) {
    for (auto &c : cases) {
      SCOPED_TRACE(std::string(dev) + c.path);
      if (c.host) {
        expect_same_as_host(file(dev, c.path), im.tree + c.host);
      } else {
        vorn_test::read_result r = vorn_test::read_vorn_file(file(dev, c.path));
        EXPECT_EQ(r.err, c.err) << r.msg;
      }
    }
  }
  // A link in the last component is followed for a listing too, so it shows what is in the target
  // directory.
  listing l = list_dir("cd0", "/link-dir");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
  EXPECT_EQ(l.entries.count("notes.txt"), 1u);
}

// Link components joined into a target: "/" between components, none after
// a root component or within a component continued in the next one, "." and
// ".." as components, several "SL" entries of one record adding up.
TEST(Iso9660RockRidge, SymlinkComponentsAreJoined) {
  NEED_IMAGES();
  const images &im = fixture();
  const iso_image orig(im.rrj);
  const size_t rec = orig.find("/link-relative");
  ASSERT_NE(rec, 0u);
  using c = iso_image::component;
  // The flag byte of a component decides what it stands for: 8 the root, 2 the current directory,
  // 4 the parent, each with empty content. 1 marks a name that goes on in the next component and 0
  // an ordinary, complete name.
  const c root = {8, ""}, cur = {2, ""}, up = {4, ""};
  // The link lies in the root directory, so relative targets start there. {1, "bo"}, {0, "ot"},
  // {0, "config.cfg"} must become boot/config.cfg: no slash after the piece flagged 1, one after
  // the piece that ends the name. The same holds when the pieces "con" and "fig.cfg" lie in two SL
  // entries.
  struct {
    const char *what;
    std::vector<std::vector<c>> links;
    const char *host;
  } cases[] = {
      {"root, boot, config.cfg", {{root, {0, "boot"}, {0, "config.cfg"}}}, "/boot/config.cfg"},
      {"boot continued in the next component", {{{1, "bo"}, {0, "ot"}, {0, "config.cfg"}}},
       "/boot/config.cfg"},
      {"current directory first", {{cur, {0, "boot"}, {0, "loader-files"}, {0, "notes.txt"}}},
       "/boot/loader-files/notes.txt"},
      {"parent in the middle", {{{0, "boot"}, up, {0, "hello.txt"}}}, "/hello.txt"},
      {"two SL entries", {{{0, "boot"}}, {{0, "config.cfg"}}}, "/boot/config.cfg"},
      {"a component continued in the next SL entry", {{{0, "boot"}, {1, "con"}}, {{0, "fig.cfg"}}},
       "/boot/config.cfg"},
      {"volume root component ignored", {{{0, "boot"}, {0x10, "vol"}, {0, "config.cfg"}}},
       "/boot/config.cfg"},
  };
  int n = 0;
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    iso_image img = orig;
    // Block 4 is in the system area, so the new entries overwrite no descriptor, directory or file
    // of the image.
    img.relink(rec, 4 * B, k.links);
    std::string disk = memdisk_put("sl-" + std::to_string(n++), img.b);
    expect_same_as_host(file(disk, "/link-relative"), im.tree + k.host);
  }
}

// The image has a Joliet tree too; Rock Ridge names win and match exactly.
TEST(Iso9660RockRidge, NamesAreExactAndLong) {
  NEED_IMAGES();
  const images &im = fixture();
  // The generated name is looked up in the manifest by its prefix, so the test does not have to
  // repeat how mktree.py builds it.
  std::string long_name;
  for (auto &f : im.man.files)
    if (f.first.rfind("/long-name-", 0) == 0)
      long_name = f.first;
  ASSERT_GT(long_name.size(), 200u);
  expect_same_as_host(file("cd0", long_name), im.tree + long_name);
  expect_same_as_host(file("cd0", "/Mixed Case Name.TXT"), im.tree + "/Mixed Case Name.TXT");
  // These would match if the driver fell back to ISO 9660 identifiers or ignored case; on an image
  // with Rock Ridge names they must be reported as missing.
  for (const char *path : {"/HELLO.TXT", "/mixed case name.txt", "/HELLO.TXT;1"}) {
    vorn_test::read_result r = vorn_test::read_vorn_file(file("cd0", path));
    EXPECT_EQ(r.err, VORN_ERR_FILE_NOT_FOUND) << path;
  }
}

TEST(Iso9660Open, MissingAndMistypedPathsAreErrors) {
  NEED_IMAGES();
  // A path that goes through a regular file is an error of type, while one that goes through a
  // missing directory is an error of existence. The message is checked as well since several cases
  // share a code.
  struct {
    const char *path;
    vorn_err_t err;
    const char *message;
  } cases[] = {
      {"/nope", VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"/boot/nope/x", VORN_ERR_FILE_NOT_FOUND, "not found"},
      {"/boot", VORN_ERR_BAD_FILE_TYPE, "not a regular file"},
      {"/", VORN_ERR_BAD_FILE_TYPE, "not a regular file"},
      {"/hello.txt/x", VORN_ERR_BAD_FILE_TYPE, "not a directory"},
  };
  for (auto &c : cases) {
    vorn_test::read_result r = vorn_test::read_vorn_file(file("cd0", c.path));
    EXPECT_EQ(r.err, c.err) << c.path << ": " << r.msg;
    EXPECT_NE(r.msg.find(c.message), std::string::npos) << c.path << ": " << r.msg;
  }
  listing l = list_dir("cd0", "/hello.txt");
  EXPECT_EQ(l.err, VORN_ERR_BAD_FILE_TYPE);
}

// ---- Joliet and plain names --------------------------------------------------------

// xorriso leaves a path out of the Joliet tree when its names in UTF-16 and
// a byte for each "/" come to more than 240 bytes.
bool joliet_too_long(const std::string &path) {
  size_t bytes = 0;
  // In UTF-8 the bytes 10xxxxxx continue a character and count nothing; the first byte of a
  // character counts as one UTF-16 unit of two bytes. A name of 119 ASCII letters in the root
  // gives 1 + 238 = 239 and is kept; 120 letters give 241 and are left out.
  for (unsigned char c : path)
    bytes += c == '/' ? 1 : (c & 0xc0) != 0x80 ? 2 : 0;
  return bytes > 240;
}

TEST(Iso9660Joliet, ListingsMatchTheTree) {
  NEED_IMAGES();
  const images &im = fixture();
  for (const std::string &dir : im.man.dirs) {
    if (joliet_too_long(dir))
      continue;
    SCOPED_TRACE(dir);
    listing l = list_dir("hd1", dir);
    ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
    std::map<std::string, bool> want;
    want["."] = true;
    want[".."] = true;
    for (auto &c : im.man.children(dir)) {
      std::string path = (dir == "/" ? "" : dir) + "/" + c.first;
      if (im.man.links.count(path))
        continue;  // links need Rock Ridge
      // Has to come before the test of the whole path below: the name is shortened first, so the
      // file is in the image although its full path would count as too long. The exact cut is
      // taken from the listing and then held to its length, its extension and the contents of the
      // original file.
      if (c.first.size() > 103) {
        // Joliet names are cut short, keeping the extension.
        std::string cut;
        for (auto &e : l.entries)
          if (e.first.rfind("long-name-", 0) == 0)
            cut = e.first;
        EXPECT_GE(cut.size(), 64u) << cut;
        EXPECT_LE(cut.size(), 103u) << cut;
        EXPECT_EQ(cut.substr(cut.size() - 4), ".txt");
        want[cut] = false;
        expect_same_as_host(file("hd1", (dir == "/" ? "" : dir) + "/" + cut), im.tree + path);
        continue;
      }
      // Applies to directories as well as files: an entry left out of the tree must not be
      // expected in its parent's listing.
      if (joliet_too_long(path))
        continue;
      want[c.first] = c.second;
    }
    std::map<std::string, bool> got;
    for (auto &e : l.entries) {
      got[e.first] = e.second.dir;
      EXPECT_FALSE(e.second.case_insensitive) << e.first;
    }
    EXPECT_EQ(got, want);
  }
}

TEST(Iso9660Joliet, FilesAreByteExactAndNamesExact) {
  NEED_IMAGES();
  const images &im = fixture();
  for (auto &f : im.man.files)
    if (f.first.size() < 60)
      expect_same_as_host(file("hd1", f.first), im.tree + f.first);
  // The literal is split after \xaf and \xb6 because a hex escape takes in every hex digit that
  // follows; the letters c and d would otherwise become part of the escape.
  const std::string utf8 = "/\xc3\xbcn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9-\xe5\x90\x8d\xe5\x89\x8d.txt";
  expect_same_as_host(file("hd1", utf8), im.tree + utf8);
  // Upper and lower case must match exactly in Joliet names. The link is missing because symbolic
  // links are Rock Ridge entries, which this image does not have.
  for (const char *path : {"/HELLO.TXT", "/link-relative", "/Boot/config.cfg"}) {
    vorn_test::read_result r = vorn_test::read_vorn_file(file("hd1", path));
    EXPECT_EQ(r.err, VORN_ERR_FILE_NOT_FOUND) << path;
  }
}

TEST(Iso9660Plain, NamesAreFoldedAndMatchedWithoutCase) {
  NEED_IMAGES();
  const images &im = fixture();
  listing l = list_dir("hd2", "/");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
  // HELLO.TXT;1 and EMPTY.;1 on the disc.
  for (const char *name : {"hello.txt", "empty", "big.bin", "boot", "multi"}) {
    ASSERT_EQ(l.entries.count(name), 1u) << name;
    // The flag tells callers to compare names without regard to case. Version number and trailing
    // dot are removed and letters folded to lower case, so HELLO.TXT;1 is listed as hello.txt and
    // EMPTY.;1 as empty.
    EXPECT_TRUE(l.entries[name].case_insensitive) << name;
  }
  EXPECT_TRUE(l.entries["boot"].dir);
  EXPECT_FALSE(l.entries["hello.txt"].dir);
  EXPECT_EQ(l.entries.count("HELLO.TXT;1"), 0u);
  EXPECT_FALSE(l.entries["."].case_insensitive);
  for (const char *path : {"/hello.txt", "/HELLO.TXT", "/Hello.Txt"})
    expect_same_as_host(file("hd2", path), im.tree + "/hello.txt");
  expect_same_as_host(file("hd2", "/BOOT/Config.CFG"), im.tree + "/boot/config.cfg");
  expect_same_as_host(file("hd2", "/big.bin"), im.tree + "/big.bin");
  // Ends as the last path under /deep/ in the order of the map. Reading it goes through nested
  // directories with plain names.
  std::string deep;
  for (auto &f : im.man.files)
    if (f.first.rfind("/deep/", 0) == 0)
      deep = f.first;
  expect_same_as_host(file("hd2", deep), im.tree + deep);
  listing e = list_dir("hd2", "/multi");
  ASSERT_EQ(e.err, VORN_ERR_NONE) << e.message;
  // ".", ".." and the three parts.
  EXPECT_EQ(e.count, 5u);
}

// ---- volume ------------------------------------------------------------------------

TEST(Iso9660Volume, LabelUuidAndModificationTime) {
  NEED_IMAGES();
  vorn_fs_t fs = iso_fs();
  ASSERT_NE(fs, nullptr);
  struct {
    const char *device;
    const char *label;
    const char *uuid;
    int32_t mtime;
  } cases[] = {
      {"cd0", RRJ_LABEL, "2024-06-15-12-30-45-00", utc(2024, 6, 15, 12, 30, 45)},
      {"hd0", RRJ_LABEL, "2024-06-15-12-30-45-00", utc(2024, 6, 15, 12, 30, 45)},
      {"hd1", JOLIET_LABEL, "2024-01-02-03-04-05-06", utc(2024, 1, 2, 3, 4, 5)},
      {"hd2", "PLAIN", "2023-12-31-23-59-59-00", utc(2023, 12, 31, 23, 59, 59)},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.device);
    vorn_device_t dev = vorn_device_open(c.device);
    ASSERT_NE(dev, nullptr) << vorn_errmsg;
    EXPECT_EQ(vorn_fs_probe(dev), fs);
    char *label = nullptr, *uuid = nullptr;
    int32_t mtime = 0;
    EXPECT_EQ(fs->fs_label(dev, &label), VORN_ERR_NONE) << vorn_errmsg;
    EXPECT_EQ(fs->fs_uuid(dev, &uuid), VORN_ERR_NONE) << vorn_errmsg;
    EXPECT_EQ(fs->fs_mtime(dev, &mtime), VORN_ERR_NONE) << vorn_errmsg;
    EXPECT_STREQ(label, c.label);
    EXPECT_STREQ(uuid, c.uuid);
    EXPECT_EQ(mtime, c.mtime);
    vorn_free(label);
    vorn_free(uuid);
    (void)vorn_device_close(dev);  // the checks above decide
  }
  vorn_errno = VORN_ERR_NONE;
}

// probe and search see what the driver reports, and find the right disk.
TEST(Iso9660Volume, ProbeAndSearchFindTheDisk) {
  NEED_IMAGES();
  vorn_test::take_output();
  ASSERT_EQ(vorn_test::run("probe --set=v --fs (hd1)"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_STREQ(vorn_env_get("v"), "iso9660");
  ASSERT_EQ(vorn_test::run("probe --set=v --label (hd1)"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_STREQ(vorn_env_get("v"), JOLIET_LABEL);
  ASSERT_EQ(vorn_test::run("probe --set=v --fs-uuid (hd2)"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_STREQ(vorn_env_get("v"), "2023-12-31-23-59-59-00");
  // The searches use values that one disk alone has. The UUID and label of cd0 and hd0 would not
  // do, since both serve the same image and either name could come back.
  ASSERT_EQ(vorn_test::run("search --set=v --fs-uuid 2024-01-02-03-04-05-06"), VORN_ERR_NONE)
      << vorn_errmsg;
  EXPECT_STREQ(vorn_env_get("v"), "hd1");
  ASSERT_EQ(vorn_test::run("search --set=v --label PLAIN"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_STREQ(vorn_env_get("v"), "hd2");
  ASSERT_EQ(vorn_test::run("search --set=v --file /multi/part3"), VORN_ERR_NONE) << vorn_errmsg;
  EXPECT_STREQ(vorn_env_get("v"), "hd2");
  vorn_test::take_output();
  vorn_errno = VORN_ERR_NONE;
}

// Every registered driver looks at every image; only iso9660 takes an ISO,
// and iso9660 takes nothing else.
TEST(Iso9660Volume, NoOtherDriverTakesAnImageAndNoImageOfAnotherKindIsTaken) {
  NEED_IMAGES();
  auto any = [](const char *, const vorn_dirhook_info *, void *) { return 1; };
  std::vector<std::string> isos = {"cd0", "hd0", "hd1", "hd2"};
  for (const std::string &d : isos) {
    vorn_device_t dev = vorn_device_open(d.c_str());
    ASSERT_NE(dev, nullptr);
    vorn_fs_t fs;
    FOR_FILESYSTEMS(fs) {
      if (!fs->fs_dir)
        continue;
      vorn_errno = VORN_ERR_NONE;
      vorn_err_t err = fs->fs_dir(dev, "/", any, nullptr);
      if (strcmp(fs->name, "iso9660") == 0)
        EXPECT_EQ(err, VORN_ERR_NONE) << d << ": " << vorn_errmsg;
      else
        EXPECT_NE(err, VORN_ERR_NONE) << fs->name << " took " << d;
    }
    (void)vorn_device_close(dev);  // the checks above decide
  }
  vorn_errno = VORN_ERR_NONE;
  std::vector<std::pair<std::string, bytes_t>> others = {
      {"zeros", bytes_t(1 << 20)}, {"noise", pattern(1 << 20, 7)}, {"short", bytes_t(512)}};
  if (fixture().have_fat)
    others.push_back({"fat", read_host(fixture().fat)});
  for (auto &o : others) {
    listing l = list_dir(memdisk_put("other-" + o.first, o.second), "/");
    EXPECT_EQ(l.err, VORN_ERR_BAD_FS) << o.first << ": " << l.message;
  }
}

TEST(Iso9660Module, OpenFileHoldsAModuleReference) {
  NEED_IMAGES();
  vorn_dl_t mod = vorn_dl_get("iso9660");
  ASSERT_NE(mod, nullptr);
  int before = mod->ref_count;
  vorn_file_t f = vorn_file_open(file("cd0", "/hello.txt").c_str(), VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_EQ(mod->ref_count, before + 1);
  (void)vorn_file_close(f);  // the checks above decide
  EXPECT_EQ(mod->ref_count, before);
  EXPECT_EQ(vorn_file_open(file("cd0", "/nope").c_str(), VORN_FILE_TYPE_CAT), nullptr);
  EXPECT_EQ(mod->ref_count, before);
  listing l = list_dir("cd0", "/");
  EXPECT_EQ(mod->ref_count, before);
  vorn_errno = VORN_ERR_NONE;
}

// ---- dates ---------------------------------------------------------------------

TEST(Iso9660Dates, RecordingDates) {
  NEED_IMAGES();
  const iso_image orig(fixture().rrj);
  const size_t rec = orig.find("/hello.txt");
  ASSERT_NE(rec, 0u);
  // The offset counts quarter hours east of Greenwich and is subtracted to get UTC: -20 is five
  // hours west, so 10:20:30 becomes 15:20:30, and 4 turns it into 09:20:30. Second 60 is accepted
  // and counts on into the next minute. Valid dates that do not fit 32-bit time, such as June
  // 2038, count as having no time.
  struct {
    const char *what;
    uint8_t date[7];  // years since 1900, month, day, hour, minute, second, offset
    bool set;
    int32_t mtime;
  } cases[] = {
      {"plain UTC", {124, 3, 1, 10, 20, 30, 0}, true, utc(2024, 3, 1, 10, 20, 30)},
      {"five hours west", {124, 3, 1, 10, 20, 30, (uint8_t)-20}, true,
       utc(2024, 3, 1, 15, 20, 30)},
      {"one hour east", {124, 3, 1, 10, 20, 30, 4}, true, utc(2024, 3, 1, 9, 20, 30)},
      {"29 February 2000", {100, 2, 29, 0, 0, 0, 0}, true, utc(2000, 2, 29, 0, 0, 0)},
      {"29 February 1999", {99, 2, 29, 0, 0, 0, 0}, false, 0},
      {"31 April", {99, 4, 31, 0, 0, 0, 0}, false, 0},
      {"month 13", {99, 13, 1, 0, 0, 0, 0}, false, 0},
      {"month 0", {99, 0, 1, 0, 0, 0, 0}, false, 0},
      {"hour 24", {99, 1, 1, 24, 0, 0, 0}, false, 0},
      {"leap second", {99, 1, 1, 0, 0, 60, 0}, true, utc(1999, 1, 1, 0, 1, 0)},
      {"second 61", {99, 1, 1, 0, 0, 61, 0}, false, 0},
      {"1900", {0, 1, 1, 0, 0, 0, 0}, false, 0},
      {"early 1901", {1, 1, 1, 0, 0, 0, 0}, false, 0},
      {"late 1901", {1, 12, 31, 0, 0, 0, 0}, true, utc(1901, 12, 31, 0, 0, 0)},
      {"early 2038", {138, 1, 1, 0, 0, 0, 0}, true, utc(2038, 1, 1, 0, 0, 0)},
      {"late 2038", {138, 6, 1, 0, 0, 0, 0}, false, 0},
      {"2039", {139, 1, 1, 0, 0, 0, 0}, false, 0},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    iso_image img = orig;
    // The date takes up the 7 bytes from offset 18 of the record, between the sizes and the flags.
    memcpy(&img.b[rec + 18], c.date, 7);
    listing l = list_dir(memdisk_put("date-" + std::to_string(n++), img.b), "/");
    ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
    ASSERT_EQ(l.entries.count("hello.txt"), 1u);
    const entry &e = l.entries["hello.txt"];
    // A date that cannot be used must not cost the entry itself: the listing succeeds and still
    // shows the file, just without a time.
    EXPECT_EQ(e.mtimeset, c.set);
    if (c.set) {
      EXPECT_EQ(e.mtime, c.mtime);
    }
  }
}

TEST(Iso9660Dates, VolumeModificationDate) {
  NEED_IMAGES();
  const iso_image orig(fixture().rrj);
  vorn_fs_t fs = iso_fs();
  struct {
    const char *what;
    const char *digits;  // 16 bytes; null: all zero bytes
    int8_t offset;
    const char *uuid;  // null: none, with the error below
    int32_t mtime;
    const char *mtime_error;  // null: mtime succeeds
  } cases[] = {
      {"zone five hours west", "2024061512304500", -20, "2024-06-15-12-30-45-00",
       utc(2024, 6, 15, 17, 30, 45), nullptr},
      {"hundredths ignored", "2024061512304599", 0, "2024-06-15-12-30-45-99",
       utc(2024, 6, 15, 12, 30, 45), nullptr},
      {"all zero bytes", nullptr, 0, nullptr, 0, "empty date"},
      {"month 13", "2024136512304500", 0, "2024-13-65-12-30-45-00", 0, "incorrect date"},
      {"digits zero", "0000000000000000", 0, "0000-00-00-00-00-00-00", 0, "incorrect date"},
      {"not digits", "2024-6-15 123045", 0, "2024--6--1-5 -12-30-45", 0, "incorrect date"},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    iso_image img = orig;
    uint8_t *d = &img.b[16 * B + 830];
    if (c.digits)
      memcpy(d, c.digits, 16);
    else
      memset(d, 0, 16);
    d[16] = (uint8_t)c.offset;
    std::string disk = memdisk_put("voldate-" + std::to_string(n++), img.b);
    vorn_device_t dev = vorn_device_open(disk.c_str());
    ASSERT_NE(dev, nullptr);
    char *uuid = nullptr;
    vorn_errno = VORN_ERR_NONE;
    vorn_err_t err = fs->fs_uuid(dev, &uuid);
    if (c.uuid) {
      EXPECT_EQ(err, VORN_ERR_NONE) << vorn_errmsg;
      EXPECT_STREQ(uuid, c.uuid);
    } else {
      EXPECT_EQ(err, VORN_ERR_BAD_NUMBER);
      EXPECT_NE(strstr(vorn_errmsg, "no creation date in filesystem to generate UUID"), nullptr)
          << vorn_errmsg;
      EXPECT_EQ(uuid, nullptr);
    }
    vorn_free(uuid);
    int32_t mtime = 0;
    vorn_errno = VORN_ERR_NONE;
    err = fs->fs_mtime(dev, &mtime);
    if (c.mtime_error) {
      EXPECT_EQ(err, VORN_ERR_BAD_NUMBER);
      EXPECT_NE(strstr(vorn_errmsg, c.mtime_error), nullptr) << vorn_errmsg;
    } else {
      EXPECT_EQ(err, VORN_ERR_NONE) << vorn_errmsg;
      EXPECT_EQ(mtime, c.mtime);
    }
    vorn_errno = VORN_ERR_NONE;
    (void)vorn_device_close(dev);  // the checks above decide
  }
}

// ---- descriptors and extents -------------------------------------------------------

// Which descriptor is used: Rock Ridge keeps the primary one, without it the
// Joliet one is taken; a later descriptor replaces an earlier one.
TEST(Iso9660Mount, DescriptorChoice) {
  NEED_IMAGES();
  vorn_fs_t fs = iso_fs();
  struct {
    const char *what;
    std::string image;
    std::function<void(iso_image &)> patch;
    const char *label;
    bool plain_names;
  } cases[] = {
      {"Rock Ridge: the Joliet label is not used", fixture().rrj,
       [](iso_image &i) { memcpy(&i.b[17 * B + 40], "\0O\0T\0H\0E\0R", 10); }, RRJ_LABEL, false},
      {"Joliet: the primary label is not used", fixture().joliet,
       [](iso_image &i) { memcpy(&i.b[16 * B + 40], "OTHER", 5); }, JOLIET_LABEL, false},
      // Not Joliet: the primary descriptor is used, whose label xorriso wrote
      // as the same UTF-8 bytes, and the names are plain.
      {"escape sequence %/G is not Joliet", fixture().joliet,
       [](iso_image &i) { i.b[17 * B + 90] = 0x47; }, JOLIET_LABEL, true},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    iso_image img(c.image);
    c.patch(img);
    std::string disk = memdisk_put("desc-" + std::to_string(n++), img.b);
    vorn_device_t dev = vorn_device_open(disk.c_str());
    ASSERT_NE(dev, nullptr);
    char *label = nullptr;
    EXPECT_EQ(fs->fs_label(dev, &label), VORN_ERR_NONE) << vorn_errmsg;
    EXPECT_STREQ(label, c.label);
    vorn_free(label);
    (void)vorn_device_close(dev);  // the checks above decide
    listing l = list_dir(disk, "/");
    ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
    ASSERT_EQ(l.entries.count("hello.txt"), 1u);
    EXPECT_EQ(l.entries["hello.txt"].case_insensitive, c.plain_names);
    EXPECT_EQ(l.entries.count("Mixed Case Name.TXT"), c.plain_names ? 0u : 1u);
  }
  vorn_errno = VORN_ERR_NONE;
}

// Three records of one file: the first two carry the multi-extent flag, and
// the extents are out of order on disk.
TEST(Iso9660Extents, FileOfThreeExtentsReadsAsOne) {
  NEED_IMAGES();
  const images &im = fixture();
  iso_image img(im.plain);
  size_t dir = img.find("/MULTI");
  ASSERT_NE(dir, 0u);
  std::vector<size_t> recs = img.records(dir);
  ASSERT_EQ(recs.size(), 5u);
  size_t r1 = recs[2], r2 = recs[3], r3 = recs[4];
  ASSERT_EQ(img.identifier(r1), "PART1.;1");
  // Swap the first two extents: the file is part2, part1, part3.
  for (int i = 2; i < 18; i++)
    std::swap(img.b[r1 + i], img.b[r2 + i]);
  img.b[r1 + 25] |= 0x80;
  img.b[r2 + 25] |= 0x80;
  memcpy(&img.b[r2 + 33], "PART1.;1", 8);
  memcpy(&img.b[r3 + 33], "PART1.;1", 8);
  bytes_t want = read_host(im.multi + "/part2");
  for (const char *p : {"/part1", "/part3"}) {
    bytes_t b = read_host(im.multi + p);
    want.insert(want.end(), b.begin(), b.end());
  }
  std::string disk = memdisk_put("multi", img.b);
  listing l = list_dir(disk, "/multi");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
  EXPECT_EQ(l.count, 3u);  // ".", "..", "part1"
  for (size_t chunk : {1000u, 2048u, 4097u, 1u << 20}) {
    SCOPED_TRACE(chunk);
    vorn_test::read_result r = read_chunked(file(disk, "/multi/part1"), chunk);
    ASSERT_EQ(r.err, VORN_ERR_NONE) << r.msg;
    EXPECT_TRUE(r.data == want);
  }
  // Seeks land in the right extent.
  vorn_file_t f = vorn_file_open(file(disk, "/multi/part1").c_str(), VORN_FILE_TYPE_CAT);
  ASSERT_NE(f, nullptr) << vorn_errmsg;
  EXPECT_EQ((size_t)vorn_file_size(f), want.size());
  for (size_t pos : {(size_t)0, 2 * B - 3, 2 * B, 5 * B - 1, 5 * B, want.size() - 1}) {
    char buf[10];
    vorn_file_seek(f, pos);
    size_t n = std::min<size_t>(sizeof buf, want.size() - pos);
    ASSERT_EQ(vorn_file_read(f, buf, sizeof buf), (vorn_ssize_t)n) << pos;
    EXPECT_EQ(memcmp(buf, &want[pos], n), 0) << pos;
  }
  (void)vorn_file_close(f);  // the checks above decide
}

// The records of one file may continue in the next block of the directory,
// after the unused end of a block.
TEST(Iso9660Extents, MultiExtentRecordsContinueInTheNextBlock) {
  NEED_IMAGES();
  const images &im = fixture();
  iso_image img(im.plain);
  size_t dir = img.find("/MANY");
  ASSERT_NE(dir, 0u);
  std::vector<size_t> recs = img.records(dir);
  size_t first = 0, second = 0;
  for (size_t i = 0; i + 1 < recs.size(); i++)
    if (recs[i] / B != recs[i + 1] / B) {
      first = recs[i];
      second = recs[i + 1];
      break;
    }
  ASSERT_NE(second, 0u) << "/many should span several blocks";
  ASSERT_EQ(second % B, 0u);
  // Only the first record gets the flag. The second keeps its own identifier and, having no flag,
  // is the end of the joined file.
  img.b[first + 25] |= 0x80;
  // The file is the two entries' contents; the second entry's name is gone.
  auto host_name = [&](size_t rec) {
    // Repeats the driver's folding of plain names so that the records can be found in its listing:
    // the version is cut at ";", letters become lower case and a trailing dot goes.
    std::string id = img.identifier(rec);
    std::string n = id.substr(0, id.find(';'));
    for (auto &ch : n)
      ch = (char)tolower((unsigned char)ch);
    if (!n.empty() && n.back() == '.')
      n.pop_back();
    return n;
  };
  std::string a = host_name(first), b = host_name(second);
  listing plainl = list_dir("hd2", "/many");
  ASSERT_EQ(plainl.entries.count(a), 1u);
  ASSERT_EQ(plainl.entries.count(b), 1u);
  // The ISO names are cut to 8.3; find the host files by content instead.
  bytes_t want = vorn_test::read_vorn_file(file("hd2", "/many/" + a)).data;
  bytes_t second_data = vorn_test::read_vorn_file(file("hd2", "/many/" + b)).data;
  want.insert(want.end(), second_data.begin(), second_data.end());
  std::string disk = memdisk_put("multi-next-block", img.b);
  listing l = list_dir(disk, "/many");
  ASSERT_EQ(l.err, VORN_ERR_NONE) << l.message;
  EXPECT_EQ(l.count, plainl.count - 1);
  EXPECT_EQ(l.entries.count(b), 0u);
  expect_file(file(disk, "/many/" + a), want);
}

// ---- damaged images ----------------------------------------------------------------

// Opens a file and reads its first 64 KiB; the error, if any.
vorn_err_t read_head(const std::string &name) {
  vorn_errno = VORN_ERR_NONE;
  vorn_file_t f = vorn_file_open(name.c_str(), VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS);
  if (!f) {
    vorn_err_t err = vorn_errno;
    vorn_errno = VORN_ERR_NONE;
    return err;
  }
  static char buf[65536];
  vorn_err_t err = vorn_file_read(f, buf, sizeof buf) < 0 ? vorn_errno : VORN_ERR_NONE;
  (void)vorn_file_close(f);  // the checks above decide
  vorn_errno = VORN_ERR_NONE;
  return err;
}

// Lists every directory of the tree and reads the start of every top-level
// file and link; every access must end, in data or in an error. Returns the
// first error.
vorn_err_t sweep(const std::string &disk) {
  vorn_err_t first = VORN_ERR_NONE;
  for (const std::string &d : fixture().man.dirs) {
    listing l = list_dir(disk, d);
    if (l.err && !first)
      first = l.err;
  }
  for (auto &f : fixture().man.files) {
    // Keeps paths whose last slash is the first character, that is files directly in the root.
    // Reading one level is enough here since the loop above lists the directories further down.
    if (f.first.rfind('/') != 0)
      continue;
    vorn_err_t err = read_head(file(disk, f.first));
    if (err && !first)
      first = err;
  }
  for (auto &l : fixture().man.links)
    (void)read_head(file(disk, l.first));
  return first;
}

// One change to an image and the access by which it is judged. The patch gets a fresh copy, so
// cases do not add up, and it may look up offsets in the intact metadata before it writes.
struct damage {
  const char *what;
  std::function<void(iso_image &)> patch;
  const char *path;     // listed when it ends in "/", else read
  vorn_err_t err;       // VORN_ERR_NONE: the access succeeds
  const char *message;  // part of the error message, or null
};

void run_damages(const std::string &image, const std::vector<damage> &cases, const char *tag) {
  const iso_image orig(image);
  int n = 0;
  for (const damage &c : cases) {
    SCOPED_TRACE(c.what);
    iso_image img = orig;
    c.patch(img);
    for (unsigned log : {9u, 11u}) {
      std::string disk =
          memdisk_put(std::string(tag) + "-" + std::to_string(n++), img.b, log);
      std::string path = c.path;
      vorn_err_t err;
      std::string msg;
      if (path.back() == '/') {
        listing l = list_dir(disk, path);
        err = l.err;
        msg = l.message;
      } else {
        vorn_test::read_result r = vorn_test::read_vorn_file(file(disk, path));
        err = r.err;
        msg = r.msg;
      }
      EXPECT_EQ(err, c.err) << msg;
      if (c.message) {
        EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
      }
      (void)sweep(disk);  // it only has to end; damaged images may fail
    }
  }
}

// Writes a "CE" entry at off naming the continuation area (block, offset, len).
void put_ce(iso_image &i, size_t off, size_t area, uint32_t len) {
  i.b[off] = 'C';
  i.b[off + 1] = 'E';
  i.b[off + 2] = 28;
  i.b[off + 3] = 1;
  i.put32(off + 4, (uint32_t)(area / B));
  i.put32(off + 12, (uint32_t)(area % B));
  i.put32(off + 20, len);
}

TEST(Iso9660Damage, VolumeDescriptorsAndRootRecord) {
  NEED_IMAGES();
  // Block 16 holds the primary descriptor, 17 the Joliet one and 18 the terminator. Turning 18
  // into type 1 makes the search run on into blocks that are no descriptors. extent(root()) is the
  // "." record of the root, whose system use area begins with the SP entry; spoiling that entry
  // gives an error of its own, while a bad record length makes the volume unrecognised.
  run_damages(
      fixture().rrj,
      {
          {"descriptor signature flipped", [](iso_image &i) { i.b[16 * B + 1] ^= 0xff; }, "/",
           VORN_ERR_BAD_FS, "not a ISO9660 filesystem"},
          {"only a set terminator", [](iso_image &i) { i.b[16 * B] = 255; }, "/",
           VORN_ERR_BAD_FS, "not a ISO9660 filesystem"},
          {"set without a terminator", [](iso_image &i) { i.b[18 * B] = 1; }, "/",
           VORN_ERR_BAD_FS, "not a ISO9660 filesystem"},
          {"root extent beyond the image", [](iso_image &i) { i.put32(16 * B + 156 + 2, 0x7fffffff); },
           "/", VORN_ERR_BAD_FS, "not a ISO9660 filesystem"},
          {"root record shorter than its system use offset",
           [](iso_image &i) { i.b[i.extent(i.root())] = 20; }, "/", VORN_ERR_BAD_FS,
           "not a ISO9660 filesystem"},
          {"SP entry longer than its area",
           [](iso_image &i) { i.b[i.su_start(i.extent(i.root())) + 2] = 250; }, "/",
           VORN_ERR_BAD_FS, "invalid system use entry"},
          {"root directory size cut to a part of a record",
           [](iso_image &i) { i.put32(16 * B + 156 + 10, 40); }, "/", VORN_ERR_BAD_FS,
           "invalid directory record"},
      },
      "vd");
}

// Continuation areas that lead back to themselves, or anywhere too big.
TEST(Iso9660Regression, ContinuationChainInACircleEndsInAnError) {
  NEED_IMAGES();
  auto long_name_rec = [](iso_image &i) {
    // The search goes by the ISO 9660 identifier, since a name of this length does not fit into
    // the record as one NM entry and find() would not see it whole.
    for (size_t r : i.records(i.root()))
      if (i.identifier(r).rfind("LONG_NAM", 0) == 0)
        return r;
    ADD_FAILURE() << "no long name record";
    return (size_t)0;
  };
  run_damages(
      fixture().rrj,
      {
          {"root's continuation area names itself",
           [](iso_image &i) {
             size_t area = i.continuation(i.extent(i.root()));
             // The area now starts with a CE entry that names the area itself, with a length of 28
             // that covers just this entry. Following it leads back to the same bytes without end,
             // so the driver has to count the areas and give up.
             put_ce(i, area, area, 28);
           },
           "/", VORN_ERR_BAD_FS, "too many continuation areas"},
          {"a name's continuation area names itself",
           [&](iso_image &i) {
             size_t area = i.continuation(long_name_rec(i));
             put_ce(i, area, area, 28);
           },
           "/", VORN_ERR_BAD_FS, "too many continuation areas"},
          {"two continuation areas name each other",
           [&](iso_image &i) {
             size_t a = i.continuation(i.extent(i.root()));
             size_t b = i.continuation(long_name_rec(i));
             // Neither area names itself, so comparing an area with the one before it would not
             // notice the circle; a count of the areas does.
             put_ce(i, a, b, 28);
             put_ce(i, b, a, 28);
           },
           "/", VORN_ERR_BAD_FS, "too many continuation areas"},
          {"continuation of four gigabytes",
           [&](iso_image &i) {
             size_t ce = i.su_entry(long_name_rec(i), "CE");
             // Only the length changes and the place stays valid, so the driver has to refuse the
             // size itself before it sets memory aside for it.
             i.put32(ce + 20, 0xffffffff);
           },
           "/", VORN_ERR_BAD_FS, "invalid continuation area"},
          {"continuation beyond the image",
           [&](iso_image &i) {
             size_t ce = i.su_entry(long_name_rec(i), "CE");
             // Here the length is believable and the place is not. The read fails, and that disk
             // error is passed on as it is, unlike the errors for contents that make no sense.
             i.put32(ce + 4, 0x7fffffff);
           },
           "/", VORN_ERR_OUT_OF_RANGE, nullptr},
          {"continuation entry shorter than its fields",
           [&](iso_image &i) { i.b[i.su_entry(long_name_rec(i), "CE") + 2] = 12; }, "/",
           VORN_ERR_BAD_FS, "invalid system use entry"},
      },
      "ce");
}

// System use entries and link components whose lengths run past what holds them.
TEST(Iso9660Regression, EntryAndLinkLengthsAreChecked) {
  NEED_IMAGES();
  auto rec_of = [](iso_image &i, const char *path) { return i.find(path); };
  // A bad length in one entry makes the listing of the whole directory fail and does not just drop
  // the file. A length of zero is different, as it counts as the regular end of the area:
  // link-relative then has no target left, and opening it fails by type.
  run_damages(
      fixture().rrj,
      {
          {"NM entry longer than its record",
           [&](iso_image &i) { i.b[i.su_entry(rec_of(i, "/hello.txt"), "NM") + 2] = 200; },
           "/", VORN_ERR_BAD_FS, "invalid system use entry"},
          {"entry shorter than its header",
           [&](iso_image &i) { i.b[i.su_entry(rec_of(i, "/hello.txt"), "NM") + 2] = 2; }, "/",
           VORN_ERR_BAD_FS, "invalid system use entry"},
          {"SL component longer than its entry",
           [&](iso_image &i) { i.b[i.su_entry(rec_of(i, "/link-absolute"), "SL") + 6] = 200; },
           "/", VORN_ERR_BAD_FS, "invalid symbolic link component"},
          {"SL component header cut off by the entry's end",
           [&](iso_image &i) {
             size_t sl = i.su_entry(rec_of(i, "/link-absolute"), "SL");
             i.b[sl + 2] = 5 + 2 + 6 + 1;  // root, "boot", one byte of the next
           },
           "/", VORN_ERR_BAD_FS, "invalid symbolic link component"},
          {"NM entry without its flags byte is ignored",
           [&](iso_image &i) {
             size_t nm = i.su_entry(rec_of(i, "/hello.txt"), "NM");
             // With a length of 4 the entry ends before its flags. The ST entry written behind it
             // ends the area there, so the leftover letters of the old name are not read as
             // further entries. The file then goes by its ISO 9660 name.
             i.b[nm + 2] = 4;
             memcpy(&i.b[nm + 4], "ST\x04\x01", 4);
           },
           "/HELLO.TXT", VORN_ERR_NONE, nullptr},
          {"PX entry of a fifo leaves the type to the record",
           [&](iso_image &i) {
             size_t px = i.su_entry(rec_of(i, "/hello.txt"), "PX");
             // The mode starts at offset 4 with its low byte first, so this is the high byte: a
             // regular file with mode 0644 has 0x81 there, and 0x11 makes the type a fifo. The
             // type in the directory record then decides, and the file can still be read.
             i.b[px + 5] = 0x11;
           },
           "/hello.txt", VORN_ERR_NONE, nullptr},
          {"entry of length zero ends the area",
           [&](iso_image &i) { i.b[i.su_entry(rec_of(i, "/link-relative"), "SL") + 2] = 0; },
           "/link-relative", VORN_ERR_BAD_FILE_TYPE, "not a regular file"},
      },
      "entry");
}

TEST(Iso9660Damage, DirectoryRecords) {
  NEED_IMAGES();
  // HELLO.TXT;1 needs 33 + 11 = 44 bytes, so a length of 36 cuts into the name. Damage to one
  // directory must leave the others usable: with the size of /sizes set to almost four gigabytes,
  // /boot/config.cfg still opens. The flag for a further extent is an error on the last record of
  // a directory and ignored on a link.
  run_damages(
      fixture().rrj,
      {
          {"record shorter than its name",
           [](iso_image &i) { i.b[i.find("/hello.txt")] = 36; }, "/", VORN_ERR_BAD_FS,
           "invalid directory record"},
          {"record running past its block",
           [](iso_image &i) {
             std::vector<size_t> r = i.records(i.find("/many"));
             size_t last = 0;
             // The length of a record is one byte, so the record must start close enough to the
             // end of its block for that byte to reach past it.
             for (size_t k = 0; k + 1 < r.size() && !last; k++)
               if (r[k] / B != r[k + 1] / B && r[k] % B + 255 > B)
                 last = r[k];
             ASSERT_NE(last, 0u);
             // Makes the record end two bytes into the next block: starting at 1900 within its
             // block it gets 2048 - 1900 + 2 = 150 and ends at 2050.
             i.b[last] = (uint8_t)(B - last % B + 2);
           },
           "/many/", VORN_ERR_BAD_FS, "invalid directory record"},
          {"last record announces another extent",
           [](iso_image &i) { i.b[i.find("/boot/loader-files/notes.txt") + 25] |= 0x80; },
           "/boot/loader-files/", VORN_ERR_BAD_FS, "invalid directory record"},
          {"link record announces another extent",
           [](iso_image &i) { i.b[i.find("/link-relative") + 25] |= 0x80; }, "/link-relative",
           VORN_ERR_NONE, nullptr},
          {"directory extent points to itself",
           [](iso_image &i) {
             size_t g = i.find("/boot/loader-files");
             size_t boot = i.find("/boot");
             // Copies extent and size, so loader-files now has the contents of /boot, itself
             // included. A path may go round this circle as often as it has components; it ends
             // because the path does.
             memcpy(&i.b[g + 2], &i.b[boot + 2], 16);
           },
           "/boot/loader-files/loader-files/loader-files/config.cfg", VORN_ERR_NONE, nullptr},
          {"directory extent points to the root",
           [](iso_image &i) { memcpy(&i.b[i.find("/boot") + 2], &i.b[i.root() + 2], 16); },
           "/boot/boot/boot/hello.txt", VORN_ERR_NONE, nullptr},
          {"directory of four gigabytes",
           [](iso_image &i) { i.put32(i.find("/sizes") + 10, 0xfffff800); }, "/boot/config.cfg",
           VORN_ERR_NONE, nullptr},
          {"file extent beyond the image",
           [](iso_image &i) { i.put32(i.find("/big.bin") + 2, 0xfffff000); }, "/big.bin",
           VORN_ERR_OUT_OF_RANGE, nullptr},
      },
      "rec");
}

TEST(Iso9660Damage, TruncatedImages) {
  NEED_IMAGES();
  const bytes_t whole = read_host(fixture().rrj);
  const iso_image img(fixture().rrj);
  const size_t big = img.extent(img.find("/big.bin"));
  // The lengths cut the image in the middle of the first descriptor, after two descriptors without
  // their terminator, after the terminator but before the directories, and inside big.bin. In the
  // last case 1000 of its 1536 blocks remain, so the root can be listed while the file cannot be
  // read whole.
  struct {
    size_t len;
    vorn_err_t root;  // listing "/"
  } cases[] = {
      {0, VORN_ERR_BAD_FS},
      {16 * B + 100, VORN_ERR_BAD_FS},
      {18 * B, VORN_ERR_BAD_FS},
      {19 * B, VORN_ERR_BAD_FS},
      {big + 1000 * B, VORN_ERR_NONE},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.len);
    bytes_t b(whole.begin(), whole.begin() + c.len);
    std::string disk = memdisk_put("cut-" + std::to_string(n++), b);
    EXPECT_EQ(list_dir(disk, "/").err, c.root);
    vorn_test::read_result r = vorn_test::read_vorn_file(file(disk, "/big.bin"));
    EXPECT_NE(r.err, VORN_ERR_NONE);
    // sweep reads only 64 KiB of big.bin, which the longest cut still contains, so there the error
    // has to come from something stored further back.
    EXPECT_NE(sweep(disk), VORN_ERR_NONE);
  }
}

// Bytes flipped all over the metadata: every access ends, in data or an error.
TEST(Iso9660Damage, FlippedMetadataBytes) {
  NEED_IMAGES();
  for (const std::string &image : {fixture().rrj, fixture().joliet}) {
    const iso_image orig(image);
    // Descriptors, directories and continuation areas come before the file data.
    const size_t meta_end = orig.extent(orig.find("/big.bin", 16));
    uint32_t x = 12345;
    for (int round = 0; round < 80; round++) {
      iso_image img = orig;
      for (int k = 0; k < 24; k++) {
        x = x * 1103515245u + 12345u;
        size_t at = 16 * B + (x >> 4) % (meta_end - 16 * B);
        x = x * 1103515245u + 12345u;
        img.b[at] ^= (uint8_t)(1 + (x >> 24) % 255);
      }
      (void)sweep(memdisk_put("flip", img.b));  // it only has to end; damaged images may fail
    }
  }
}

}  // namespace
