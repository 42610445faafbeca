// SPDX-License-Identifier: GPL-3.0-or-later
// Unified kernel images as Boot Loader Specification entries (type 2): a PE
// image in "/EFI/Linux/" ending in ".efi" that carries kernel, initrd and
// command line in sections of its own, and os-release text in ".osrel". The
// image becomes one entry of the blsentries list: its title and version come
// from ".osrel" (and the kernel version from ".uname"), its id is the file
// name, and its entry starts it with chainloader.
//
// Only the PE headers, the section table and the two small sections are read,
// never the whole image; every offset and size from the file is checked
// against the file's size before it is used. An image that is not a PE file,
// has no ".osrel" or has one that does not fit is skipped with a debug
// message.
#include <vorn/cxx/cpp.h>
#include <vorn/cxx/storage.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/menu.h>

extern "C" {
// The type-2 entry of the PE image in memory (size bytes) at path (its id is
// the name without directory), or null (debug message) when the image has no
// usable ".osrel" or memory runs out.
VORN_API struct vorn_bls_entry *vorn_bls_uki_parse(const void *image, vorn_size_t size,
                                                   const char *path);
// The same, read from the file at path (headers and sections only).
VORN_API struct vorn_bls_entry *vorn_bls_uki_read(const char *path);
// The image path of a type-2 entry, or null for a snippet.
VORN_API const char *vorn_bls_uki_path(const struct vorn_bls_entry *entry);
VORN_API void vorn_bls_entry_free(struct vorn_bls_entry *entry);
}

namespace {

// The key of a type-2 entry's image path. It holds a blank, which a snippet's
// key never does (its keys end at the first blank), so no snippet can pass
// for an image.
constexpr char path_key[] = "uki image";

// The loader of Windows refuses images with more sections than this; a
// larger count is damage, not an image.
constexpr uint32_t max_sections = 96;
// os-release text is a few hundred bytes; a kernel version a few dozen.
constexpr uint32_t max_osrel_size = 64 * 1024;
constexpr uint32_t max_uname_size = 256;
// The file type chainloader opens the image with.
constexpr vorn_file_type_t file_type_efi_image = 9;

struct dos_header {
  uint8_t magic[2];  // "MZ"
  uint8_t unused[0x3a];
  vorn::le32 pe_offset;
};
struct coff_header {
  uint8_t signature[4];  // "PE\0\0"
  vorn::le16 machine;
  vorn::le16 section_count;
  vorn::le32 timestamp;
  vorn::le32 symbol_table;
  vorn::le32 symbol_count;
  vorn::le16 optional_header_size;
  vorn::le16 characteristics;
};
struct section_header {
  char name[8];
  vorn::le32 virtual_size;
  vorn::le32 virtual_address;
  vorn::le32 raw_size;
  vorn::le32 raw_offset;
  vorn::le32 relocations;
  vorn::le32 line_numbers;
  vorn::le16 relocation_count;
  vorn::le16 line_number_count;
  vorn::le32 characteristics;
};
static_assert(sizeof(dos_header) == 64 && sizeof(coff_header) == 24 &&
                  sizeof(section_header) == 40,
              "PE header layout");

// Where the image's bytes come from: a file or memory. read() fills exactly
// len bytes at off, or fails.
struct source {
  uint64_t size;
  bool (*read)(void *ctx, uint64_t off, void *buf, vorn_size_t len);
  void *ctx;
  // Reads [off, off + len), checked against the size first.
  bool get(uint64_t off, void *buf, vorn_size_t len) const {
    return vorn::range_ok(off, len, size) && read(ctx, off, buf, len);
  }
};

bool read_memory(void *ctx, uint64_t off, void *buf, vorn_size_t len) {
  vorn_memmove(buf, (const uint8_t *)ctx + off, len);
  return true;
}

bool read_file(void *ctx, uint64_t off, void *buf, vorn_size_t len) {
  auto f = (vorn_file_t)ctx;
  if (vorn_file_seek(f, (vorn_off_t)off) == (vorn_off_t)-1)
    return false;
  vorn_size_t done = 0;
  while (done < len) {
    vorn_ssize_t n = vorn_file_read(f, (uint8_t *)buf + done, len - done);
    if (n <= 0)
      return false;
    done += (vorn_size_t)n;
  }
  return true;
}

bool name_is(const section_header &s, const char *want) {
  char padded[8] = {};
  vorn_memmove(padded, want, vorn_strlen(want));
  return vorn_memcmp(s.name, padded, 8) == 0;
}

// The bytes of a section's contents: the smaller of its virtual and raw
// sizes (the raw data is padded to the file alignment; a virtual size of 0
// means the raw size holds).
uint32_t content_size(const section_header &s) {
  uint32_t v = s.virtual_size, r = s.raw_size;
  return v && v < r ? v : r;
}

// The contents of a section as text (heap, NUL-terminated), or null with
// *why set when it lies outside the file or is larger than max.
char *read_section(const source &src, const section_header &s, uint32_t max, const char **why) {
  uint32_t size = content_size(s);
  if (size > max) {
    *why = "section too large";
    return nullptr;
  }
  if (!vorn::range_ok(s.raw_offset, size, src.size)) {
    *why = "section past the end of the file";
    return nullptr;
  }
  vorn::heap_ptr<char> text((char *)vorn_malloc((vorn_size_t)size + 1));
  if (!text) {
    *why = "out of memory";
    return nullptr;
  }
  if (!src.get(s.raw_offset, text.get(), size)) {
    *why = "read error";
    return nullptr;
  }
  text[size] = '\0';  // a NUL inside (the padding) ends the text there
  return text.release();
}

// ---- os-release ----

// The assignments of os-release text that make the entry.
struct os_release {
  vorn::heap_ptr<char> pretty_name, name, version_id, image_version;
};

bool is_key_char(char c) { return vorn_isalpha(c) || vorn_isdigit(c) || c == '_'; }

// The value of one assignment, from p up to the end of its line: single
// quotes keep their text as it is, double quotes and plain text take the
// character after a backslash as itself. Null when a quote is left open or
// memory runs out; *end is where the line ends.
char *parse_value(const char *p, const char **end) {
  const char *eol = p;
  while (*eol && *eol != '\n')
    eol++;
  *end = eol;
  // At most the line's length: every step takes at least one byte.
  vorn::heap_ptr<char> out((char *)vorn_malloc((vorn_size_t)(eol - p) + 1));
  if (!out)
    return nullptr;
  vorn_size_t n = 0;
  char quote = 0;
  while (p < eol) {
    char c = *p++;
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        out[n++] = c;
    } else if (c == '\\') {
      if (p < eol)
        out[n++] = *p++;
    } else if (quote == '"' && c == '"') {
      quote = 0;
    } else if (!quote && (c == '"' || c == '\'')) {
      quote = c;
    } else {
      out[n++] = c;
    }
  }
  if (quote)
    return nullptr;
  // Blanks after an unquoted value are not part of it.
  while (n && (out[n - 1] == ' ' || out[n - 1] == '\t' || out[n - 1] == '\r'))
    n--;
  out[n] = '\0';
  return out.release();
}

// KEY=VALUE lines; comments, blank lines and lines that are no assignment
// are skipped; the last assignment of a key holds, as in the shell.
void parse_os_release(const char *text, os_release *os) {
  const char *p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
      p++;
    const char *key = p;
    while (is_key_char(*p))
      p++;
    vorn_size_t klen = (vorn_size_t)(p - key);
    if (!klen || *p != '=') {
      while (*p && *p != '\n')
        p++;
      continue;
    }
    const char *end;
    vorn::heap_ptr<char> value(parse_value(p + 1, &end));
    p = end;
    if (!value)
      continue;
    auto is = [&](const char *k) {
      return vorn_strlen(k) == klen && vorn_memcmp(key, k, klen) == 0;
    };
    if (is("PRETTY_NAME"))
      os->pretty_name = static_cast<vorn::heap_ptr<char> &&>(value);
    else if (is("NAME"))
      os->name = static_cast<vorn::heap_ptr<char> &&>(value);
    else if (is("VERSION_ID"))
      os->version_id = static_cast<vorn::heap_ptr<char> &&>(value);
    else if (is("IMAGE_VERSION"))
      os->image_version = static_cast<vorn::heap_ptr<char> &&>(value);
  }
}

bool present(const vorn::heap_ptr<char> &s) { return s && *s.get(); }

// The kernel version of ".uname": its text up to the first blank or line end.
char *uname_version(const char *text) {
  vorn_size_t n = 0;
  while (text[n] && !vorn_isspace(text[n]))
    n++;
  return n ? vorn_strndup(text, n) : nullptr;
}

// ---- The entry ----

vorn_bls_entry *make_entry(const char *path, char *title, char *version) {
  vorn::heap_ptr<char> t(title), v(version);
  const char *base = vorn_strrchr(path, '/');
  base = base ? base + 1 : path;
  vorn_bls_entry *e = (vorn_bls_entry *)vorn_zalloc(sizeof(vorn_bls_entry));
  if (!e)
    return nullptr;
  e->id = vorn_strdup(base);
  e->keyvals = vorn::zalloc_array<vorn_bls_keyval>(3);
  char *p = vorn_strdup(path);
  if (!e->id || !e->keyvals || !p || !t) {
    vorn_free(p);
    vorn_bls_entry_free(e);
    return nullptr;
  }
  auto put = [e](const char *key, char *val) {
    char *k = vorn_strdup(key);
    if (!k) {
      vorn_free(val);
      return false;
    }
    e->keyvals[e->nkeyvals++] = {k, val};
    return true;
  };
  bool ok = put(path_key, p) && put("title", t.release());
  if (ok && v)
    ok = put("version", v.release());
  if (!ok) {
    vorn_bls_entry_free(e);
    return nullptr;
  }
  return e;
}

vorn_bls_entry *parse(const source &src, const char *path) {
  auto skip = [path](const char *why) -> vorn_bls_entry * {
    vorn_dprintf("blsentries", "skipping image %s: %s\n", path, why);
    return nullptr;
  };
  dos_header dos;
  if (!src.get(0, &dos, sizeof(dos)) || dos.magic[0] != 'M' || dos.magic[1] != 'Z')
    return skip("not a PE image");
  coff_header coff;
  uint64_t pe_off = dos.pe_offset;
  if (!src.get(pe_off, &coff, sizeof(coff)) || vorn_memcmp(coff.signature, "PE\0\0", 4) != 0)
    return skip("no PE header");
  uint32_t count = coff.section_count;
  if (count == 0 || count > max_sections)
    return skip("bad section count");
  uint64_t table_off = pe_off + sizeof(coff) + coff.optional_header_size;
  vorn_size_t table_size = count * sizeof(section_header);  // at most 96 * 40
  vorn::heap_ptr<uint8_t> table((uint8_t *)vorn_malloc(table_size));
  if (!table)
    return skip("out of memory");
  if (!src.get(table_off, table.get(), table_size))
    return skip("section table past the end of the file");
  vorn::record_array<section_header> sections;
  if (!vorn::array_of(vorn::bytes(table.get(), table_size), 0, count, &sections))
    return skip("bad section table");

  const section_header *osrel = nullptr, *uname = nullptr;
  for (const section_header &s : sections) {
    if (!osrel && name_is(s, ".osrel"))
      osrel = &s;
    else if (!uname && name_is(s, ".uname"))
      uname = &s;
  }
  if (!osrel)
    return skip("no .osrel section");
  const char *why = nullptr;
  vorn::heap_ptr<char> text(read_section(src, *osrel, max_osrel_size, &why));
  if (!text)
    return skip(why);
  os_release os;
  parse_os_release(text.get(), &os);

  // A ".uname" that cannot be read only loses the kernel version.
  vorn::heap_ptr<char> kver;
  if (uname) {
    vorn::heap_ptr<char> u(read_section(src, *uname, max_uname_size, &why));
    if (u)
      kver.reset(uname_version(u.get()));
    else
      vorn_dprintf("blsentries", "image %s: .uname ignored: %s\n", path, why);
  }

  char *title;
  if (present(os.pretty_name))
    title = os.pretty_name.release();
  else if (present(os.name) && present(os.version_id))
    title = vorn_xasprintf("%s %s", os.name.get(), os.version_id.get());
  else if (present(os.name))
    title = os.name.release();
  else {
    const char *base = vorn_strrchr(path, '/');
    title = vorn_strdup(base ? base + 1 : path);
  }
  char *version = nullptr;
  if (kver)
    version = kver.release();
  else if (present(os.image_version))
    version = os.image_version.release();
  else if (present(os.version_id))
    version = os.version_id.release();
  vorn_bls_entry *e = make_entry(path, title, version);
  if (!e)
    return skip("out of memory");
  vorn_dprintf("blsentries", "image %s: title \"%s\" version \"%s\"\n", path, title,
               version ? version : "");
  return e;
}

}  // namespace

struct vorn_bls_entry *vorn_bls_uki_parse(const void *image, vorn_size_t size, const char *path) {
  source src{size, read_memory, const_cast<void *>(image)};
  return parse(src, path);
}

struct vorn_bls_entry *vorn_bls_uki_read(const char *path) {
  vorn::unique_file f(
      vorn_file_open(path, file_type_efi_image | VORN_FILE_TYPE_NO_DECOMPRESS));
  if (!f) {
    vorn_dprintf("blsentries", "skipping image %s: cannot open it\n", path);
    return nullptr;
  }
  source src{vorn_file_size(f.get()), read_file, f.get()};
  return parse(src, path);
}

const char *vorn_bls_uki_path(const struct vorn_bls_entry *entry) {
  for (int i = 0; i < entry->nkeyvals; i++)
    if (vorn_strcmp(entry->keyvals[i].key, path_key) == 0)
      return entry->keyvals[i].val;
  return nullptr;
}
