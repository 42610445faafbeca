// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers shared by the unit tests: scratch folders, shell commands,
// host files, whole-file reads through the boot loader, device names, and
// disks served from memory (for damaged copies of real images) or blank.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/mm.h>

namespace vorn_test {

using bytes_t = std::vector<uint8_t>;

// True when a command is on PATH.
inline bool have_tool(const char *name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// Runs a shell command quietly; true on exit status 0. The command runs as a
// group, so that all of it is quiet and a redirection of its own to a file
// still writes that file.
inline bool sh(const std::string &cmd) {
  return system(("{ " + cmd + "\n} >/dev/null 2>&1").c_str()) == 0;
}

// Standard output of a shell command.
inline std::string sh_output(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    out.append(buf, n);
  pclose(p);
  return out;
}

inline bytes_t read_host(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return bytes_t(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_host(const std::string &path, const bytes_t &b) {
  std::ofstream f(path, std::ios::binary);
  f.write((const char *)b.data(), b.size());
}

// A temporary folder removed when the process ends. Only the process that made
// it removes it: a death test's child that exits through exit() runs the same
// exit handlers, and must not take the folder from the tests still to come.
inline const std::string &scratch_dir() {
  static pid_t owner;
  static std::string *dir = [] {
    char tmpl[] = "/tmp/vorn-test-XXXXXX";
    if (!mkdtemp(tmpl)) {
      perror("scratch_dir: mkdtemp");
      abort();
    }
    std::string *d = new std::string(tmpl);
    owner = getpid();
    atexit([] {
      if (getpid() == owner)
        (void)system(("rm -rf '" + scratch_dir() + "'").c_str());
    });
    return d;
  }();
  return *dir;
}

// True when s ends with tail (error messages carry a location in front).
inline bool ends_with(const std::string &s, const std::string &tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The names of every device, in the order the device layer lists them.
inline std::vector<std::string> device_names() {
  std::vector<std::string> names;
  vorn_device_iterate(
      [](const char *name, void *data) {
        ((std::vector<std::string> *)data)->push_back(name);
        return 0;
      },
      &names);
  return names;
}

// A file as it is stored: no decompression and no signature checks.
inline constexpr vorn_file_type_t raw_file_type = VORN_FILE_TYPE_CAT | VORN_FILE_TYPE_NO_DECOMPRESS;

// The whole content of a file read through the boot loader, or an error code.
struct read_result {
  bool opened = false;  // the open succeeded (an error may still come from a read)
  vorn_err_t err = VORN_ERR_NONE;
  std::string msg;
  uint64_t size = 0;  // the size the open reported
  bytes_t data;
};
// Reads in pieces of chunk bytes, so that tests can make reads cross block and
// cluster boundaries at odd places.
inline read_result read_vorn_file(const std::string &name, vorn_file_type_t type = raw_file_type,
                                  size_t chunk = 65536) {
  read_result r;
  vorn_errno = VORN_ERR_NONE;
  vorn_file_t f = vorn_file_open(name.c_str(), type);
  if (!f) {
    r.err = vorn_errno;
    r.msg = vorn_errmsg;
    vorn_errno = VORN_ERR_NONE;
    return r;
  }
  r.opened = true;
  r.size = vorn_file_size(f);
  std::vector<char> buf(chunk ? chunk : 1);
  for (;;) {
    vorn_ssize_t n = vorn_file_read(f, buf.data(), buf.size());
    if (n < 0) {
      r.err = vorn_errno ? vorn_errno : VORN_ERR_READ_ERROR;
      r.msg = vorn_errmsg;
      break;
    }
    if (n == 0)
      break;
    r.data.insert(r.data.end(), buf.begin(), buf.begin() + n);
  }
  vorn_errno = VORN_ERR_NONE;  // a read's error is kept in r, not passed to the close
  (void)vorn_file_close(f);
  vorn_errno = VORN_ERR_NONE;
  return r;
}

// The registered filesystem of that name, or null.
inline vorn_fs_t fs_named(const char *name) {
  vorn_fs_t fs;
  FOR_FILESYSTEMS(fs) {
    if (strcmp(fs->name, name) == 0)
      return fs;
  }
  return nullptr;
}

// What a driver's directory walk delivered, in its order.
struct dir_listing {
  vorn_err_t err = VORN_ERR_NONE;
  std::string message;
  std::vector<std::pair<std::string, vorn_dirhook_info>> entries;
};
// Lists path on device with fs (null: the filesystem the probe picks). A walk
// that delivers more than limit entries is stopped there (a listing that never
// ends is a failure the caller sees in the count).
inline dir_listing list_directory(vorn_fs_t fs, const std::string &device, const std::string &path,
                                  size_t limit = 200000) {
  struct walk {
    dir_listing *l;
    size_t limit;
  };
  dir_listing l;
  vorn_errno = VORN_ERR_NONE;
  vorn_device_t dev = vorn_device_open(device.c_str());
  if (!dev) {
    l.err = vorn_errno ? vorn_errno : VORN_ERR_UNKNOWN_DEVICE;
    l.message = device + ": " + vorn_errmsg;
    vorn_errno = VORN_ERR_NONE;
    return l;
  }
  if (!fs)
    fs = vorn_fs_probe(dev);
  if (fs) {
    walk w = {&l, limit};
    l.err = fs->fs_dir(
        dev, path.c_str(),
        [](const char *name, const vorn_dirhook_info *info, void *data) {
          walk *w = (walk *)data;
          w->l->entries.emplace_back(name, *info);
          return w->l->entries.size() > w->limit ? 1 : 0;
        },
        &w);
  } else {
    l.err = vorn_errno;
  }
  l.message = l.err ? vorn_errmsg : "";
  vorn_errno = VORN_ERR_NONE;
  (void)vorn_device_close(dev);
  vorn_errno = VORN_ERR_NONE;
  return l;
}

// A name with its kind, as listings are compared with the content tree.
struct named_entry {
  std::string name;
  bool dir;
  bool operator<(const named_entry &o) const { return name < o.name; }
  bool operator==(const named_entry &o) const { return name == o.name && dir == o.dir; }
};
inline std::ostream &operator<<(std::ostream &os, const named_entry &e) {
  return os << e.name << (e.dir ? "/" : "");
}

// Compares the bytes read at each position (reads of up to bufsize bytes)
// with want; empty when all match, else what went wrong first.
inline std::string reads_match(vorn_file_t f, const bytes_t &want,
                               std::initializer_list<uint64_t> positions, size_t bufsize) {
  std::vector<char> buf(bufsize);
  for (uint64_t pos : positions) {
    if (vorn_file_seek(f, pos) == (vorn_off_t)-1)
      return "seek to " + std::to_string(pos) + " failed";
    vorn_ssize_t n = vorn_file_read(f, buf.data(), buf.size());
    uint64_t expect = pos < want.size() ? std::min<uint64_t>(bufsize, want.size() - pos) : 0;
    if (n != (vorn_ssize_t)expect)
      return "at " + std::to_string(pos) + ": read " + std::to_string(n) + " bytes, not " +
             std::to_string(expect) + ": " + vorn_errmsg;
    if (expect && memcmp(buf.data(), want.data() + pos, expect) != 0)
      return "at " + std::to_string(pos) + ": different bytes";
  }
  return "";
}

// Bytes of the kernel heap in use: the regions' sizes less their free blocks.
// The walk reads the allocator's headers, which the sanitizer build keeps
// poisoned.
__attribute__((no_sanitize_address)) inline size_t heap_in_use() {
  size_t used = 0;
  for (vorn_mm_region_t r = vorn_mm_base; r; r = r->next) {
    uint64_t free_cells = 0;
    vorn_mm_header_t first = r->first;
    if (first->magic == VORN_MM_FREE_MAGIC) {
      vorn_mm_header_t p = first;
      do {
        free_cells += p->size;
        p = p->next;
      } while (p && p != first);
    }
    used += (size_t)(r->size - free_cells * VORN_MM_ALIGN);
  }
  return used;
}

// Disks served from memory, named "mem:NAME": register once with
// memdisk_register(), then add images with memdisk_put(). Reads beyond an image
// are a test failure (the disk layer's bounds checks must prevent them).
struct memdisk_image {
  bytes_t bytes;
  unsigned log_sector_size = 9;
  unsigned long id = 0;
  unsigned reads = 0;
};
inline std::map<std::string, memdisk_image> &memdisk_images() {
  static auto *m = new std::map<std::string, memdisk_image>;
  return *m;
}
inline vorn_err_t memdisk_open(const char *name, vorn_disk *disk) {
  if (strncmp(name, "mem:", 4) != 0)
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "not a memory disk");
  auto it = memdisk_images().find(name + 4);
  if (it == memdisk_images().end())
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "no such memory disk");
  disk->total_sectors = it->second.bytes.size() >> it->second.log_sector_size;
  disk->log_sector_size = it->second.log_sector_size;
  disk->id = it->second.id;
  disk->data = &it->second;
  return VORN_ERR_NONE;
}
inline vorn_err_t memdisk_read(vorn_disk *disk, vorn_disk_addr_t sector, vorn_size_t count,
                               char *buf) {
  memdisk_image *img = (memdisk_image *)disk->data;
  uint64_t off = sector << img->log_sector_size, len = (uint64_t)count << img->log_sector_size;
  img->reads++;
  if (off > img->bytes.size() || len > img->bytes.size() - off) {
    fprintf(stderr, "memdisk: read beyond the image (sector %llu, count %zu)\n",
            (unsigned long long)sector, (size_t)count);
    abort();
  }
  memcpy(buf, img->bytes.data() + off, len);
  return VORN_ERR_NONE;
}
inline vorn_disk_dev *memdisk_dev() {
  static vorn_disk_dev dev = {
      .name = "memdisk",
      .id = VORN_DISK_DEVICE_MEMDISK_ID,
      .iterate = nullptr,
      .open = memdisk_open,
      .close = nullptr,
      .read = memdisk_read,
      .write = nullptr,
      .next = nullptr,
  };
  return &dev;
}
inline void memdisk_register() {
  static bool done = false;
  if (!done)
    vorn_disk_dev_register(memdisk_dev());
  done = true;
}
// Stores an image; returns its disk name "mem:NAME". Replacing an image gives
// it a new id, so the disk cache never serves the old bytes.
inline std::string memdisk_put(const std::string &name, bytes_t bytes, unsigned log_sector_size = 9) {
  static unsigned long next_id = 1;
  memdisk_image &img = memdisk_images()[name];
  img.bytes = std::move(bytes);
  img.log_sector_size = log_sector_size;
  img.id = next_id++;
  img.reads = 0;
  return "mem:" + name;
}

// Operations for test disks that hold only zeros, under a filesystem of the
// test's own that never looks at the sectors.
inline void blank_disk_close(vorn_disk *) {}
inline vorn_err_t blank_disk_read(vorn_disk *disk, vorn_disk_addr_t, vorn_size_t count, char *buf) {
  memset(buf, 0, count << disk->log_sector_size);
  return VORN_ERR_NONE;
}
inline int blank_disk_iterate(vorn_disk_dev_iterate_hook_t, void *, vorn_disk_pull_t) { return 0; }


// A test disk (blank sectors) under a filesystem of the test's own that serves
// files from memory: files["/name"] is what "(DISK)/name" opens. Reads of the
// filesystem are recorded, closes counted.
struct memfs_file {
  std::string data;
  std::optional<uint64_t> size;   // what the open reports, when not the data's size
  size_t max_read = 0;            // 0: no limit; otherwise one read returns at most this
  uint64_t fail_at = UINT64_MAX;  // a read starting at or after this offset fails
};
struct memfs_read {
  uint64_t offset;
  size_t len;
  bool operator==(const memfs_read &o) const { return offset == o.offset && len == o.len; }
};
class memfs {
 public:
  // disk_id tells the disk cache this driver's sectors apart from others'.
  memfs(const char *disk_name, const char *fs_name, uint32_t disk_id)
      : disk_(disk_name),
        dev_{disk_name, disk_id, blank_disk_iterate, disk_open, blank_disk_close, blank_disk_read,
             nullptr, nullptr},
        fs_{} {
    fs_.name = fs_name;
    fs_.fs_dir = fs_dir;
    fs_.fs_open = fs_open;
    fs_.fs_read = fs_read;
    fs_.fs_close = fs_close;
  }
  memfs(const memfs &) = delete;
  memfs &operator=(const memfs &) = delete;

  void register_all() {
    instances().push_back(this);
    vorn_disk_dev_register(&dev_);
    vorn_fs_register(&fs_);
  }
  void unregister_all() {
    vorn_fs_unregister(&fs_);
    vorn_disk_dev_unregister(&dev_);
    auto &v = instances();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  // "(DISK)name".
  std::string path(const std::string &name) const { return "(" + disk_ + ")" + name; }
  void put(const std::string &name, const std::string &data) { files[name] = {data}; }
  void put(const std::string &name, const bytes_t &data) {
    files[name] = {std::string(data.begin(), data.end())};
  }
  const vorn_disk_dev *disk_dev() const { return &dev_; }

  std::map<std::string, memfs_file> files;
  std::vector<memfs_read> reads;
  int closes = 0;

 private:
  static std::vector<memfs *> &instances() {
    static auto *v = new std::vector<memfs *>;
    return *v;
  }
  static memfs *of_device(vorn_device_t device) {
    if (!device || !device->disk)
      return nullptr;
    for (memfs *m : instances())
      if (device->disk->dev == &m->dev_)
        return m;
    return nullptr;
  }
  static vorn_err_t disk_open(const char *name, vorn_disk *disk) {
    for (memfs *m : instances())
      if (m->disk_ == name) {
        disk->total_sectors = 64;
        return VORN_ERR_NONE;
      }
    return vorn_error(VORN_ERR_UNKNOWN_DEVICE, "not a test disk");
  }
  static vorn_err_t fs_dir(vorn_device_t device, const char *, vorn_fs_dir_hook_t, void *) {
    if (!of_device(device))
      return vorn_error(VORN_ERR_BAD_FS, "not the test filesystem");
    return VORN_ERR_NONE;
  }
  static vorn_err_t fs_open(vorn_file *file, const char *path) {
    memfs *m = of_device(file->device);
    auto it = m ? m->files.find(path) : std::map<std::string, memfs_file>::iterator();
    if (!m || it == m->files.end())
      return vorn_error(VORN_ERR_FILE_NOT_FOUND, "file `%s' not found", path);
    file->size = it->second.size.value_or(it->second.data.size());
    file->data = &it->second;
    return VORN_ERR_NONE;
  }
  static vorn_ssize_t fs_read(vorn_file *file, char *buf, vorn_size_t len) {
    const memfs_file *f = (const memfs_file *)file->data;
    if (memfs *m = of_device(file->device))
      m->reads.push_back({file->offset, len});
    if (file->offset >= f->fail_at) {
      vorn_set_error(VORN_ERR_READ_ERROR, "test read error");
      return -1;
    }
    if (file->offset >= f->data.size())
      return 0;
    vorn_size_t n = std::min<vorn_size_t>(len, f->data.size() - file->offset);
    if (f->max_read)
      n = std::min<vorn_size_t>(n, f->max_read);
    memcpy(buf, f->data.data() + file->offset, n);
    return (vorn_ssize_t)n;
  }
  static vorn_err_t fs_close(vorn_file *file) {
    if (memfs *m = of_device(file->device))
      m->closes++;
    return VORN_ERR_NONE;
  }

  std::string disk_;
  vorn_disk_dev dev_;
  vorn_fs fs_;
};

}  // namespace vorn_test
