// SPDX-License-Identifier: GPL-3.0-or-later
// The Btrfs commands: btrfs-info, btrfs-mount-subvol, btrfs-list-subvols and
// btrfs-get-default-subvol.
#include <vorn/command.h>
#include <vorn/device.h>
#include <vorn/env.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/mod/optcmd.h>
#include <vorn/cxx/storage.h>

#include "fs/btrfs/btrfs.h"

namespace btrfs {
namespace {

// Opens DEVICE, given with or without parentheses.
vorn_device_t open_device_arg(const char *arg) {
  vorn_size_t len = vorn_strlen(arg);
  if (len >= 2 && arg[0] == '(' && arg[len - 1] == ')') {
    vorn::heap_ptr<char> name(vorn_strndup(arg + 1, len - 2));
    if (!name)
      return nullptr;
    return vorn_device_open(name.get());
  }
  return vorn_device_open(arg);
}

// Mounts DEVICE for a command; "failed to open fs" when it is no Btrfs.
vorn_btrfs_data *mount_arg(const char *arg, vorn::unique_device *dev) {
  dev->reset(open_device_arg(arg));
  if (!*dev)
    return nullptr;
  vorn_btrfs_data *d = mount(dev->get());
  if (!d) {
    vorn_errno = VORN_ERR_NONE;
    vorn_set_error(VORN_ERR_BAD_FS, N_("failed to open fs"));
  }
  return d;
}

vorn_err_t cmd_info(vorn_command_t, int argc, char **argv) {
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("device name required"));
  op_ref ref;
  vorn::unique_device dev;
  mount_deleter d(mount_arg(argv[0], &dev));
  if (!d.p)
    return vorn_errno;
  vorn::heap_ptr<char> label(vorn_strndup(d.p->sb.label, sizeof(d.p->sb.label)));
  vorn::heap_ptr<char> uuid(vorn::format_uuid(d.p->sb.fsid));
  if (!label || !uuid)
    return vorn_errno;
  vorn_printf(_("Label: '%s' "), label.get());
  vorn_printf(_(" uuid: %s\n\tTotal devices %lu FS bytes used %lu\n"), uuid.get(),
              (unsigned long)d.p->sb.num_devices.get(), (unsigned long)d.p->sb.bytes_used.get());
  return VORN_ERR_NONE;
}

// The first item of tree t with this object id and type: *found, and its key
// and bytes (which stay valid while the cursor does).
vorn_err_t first_item(cursor *c, const tree &t, uint64_t objectid, uint8_t type, bool *found,
                      key *k, vorn::bytes *item) {
  bool at;
  VORN_TRY(lower_bound(c, t, key{objectid, type, 0}, &at));
  *k = {0, 0, 0};
  bool more = at;
  if (at)
    VORN_TRY(cursor_item(c, k, item));
  if (!at || k->objectid != objectid || k->type != type) {
    VORN_TRY(cursor_next(c, &more));
    if (more)
      VORN_TRY(cursor_item(c, k, item));
  }
  *found = more && k->objectid == objectid && k->type == type;
  return VORN_ERR_NONE;
}

// The path of directory dir inside tree t, from the tree's root, through the
// inode references; "" for the root itself, else "a/b/" (with the final "/").
char *dir_path(vorn_btrfs_data *d, const tree &t, uint64_t dir) {
  vorn::heap_ptr<char> path(vorn_strdup(""));
  if (!path)
    return nullptr;
  for (unsigned steps = 0; dir != FIRST_FREE_OBJECTID; steps++) {
    if (steps >= MAX_PATH_DEPTH) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("directory nesting too deep"));
      return nullptr;
    }
    cursor c(d, 0);
    key k;
    vorn::bytes item;
    bool found;
    if (first_item(&c, t, dir, KEY_INODE_REF, &found, &k, &item))
      return nullptr;
    if (!found) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("inode reference of %lu not found"), dir);
      return nullptr;
    }
    const inode_ref *r = item.at<inode_ref>(0);
    if (!r || !item.has(sizeof(inode_ref), r->name_len)) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("invalid inode reference"));
      return nullptr;
    }
    vorn::heap_ptr<char> name(
        vorn_strndup((const char *)item.data() + sizeof(inode_ref), r->name_len));
    if (!name)
      return nullptr;
    char *n = vorn_xasprintf("%s/%s", name.get(), path.get());
    if (!n)
      return nullptr;
    path.reset(n);
    if (k.offset == dir) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("directory is its own parent"));
      return nullptr;
    }
    dir = k.offset;
  }
  return path.release();
}

// Output of the subvolume commands: printed, or gathered for -o.
struct subvol_out {
  int format;  // 0 full, 1 path only, 2 id only
  bool collect;
  char *text = nullptr;
  ~subvol_out() { vorn_free(text); }
  vorn_err_t add(const char *line) {
    if (!collect) {
      vorn_printf("%s\n", line);
      return VORN_ERR_NONE;
    }
    char *n = text ? vorn_xasprintf("%s\n%s", text, line) : vorn_strdup(line);
    if (!n)
      return vorn_errno;
    vorn_free(text);
    text = n;
    return VORN_ERR_NONE;
  }
};

enum { OPT_OUTPUT, OPT_PATH_ONLY, OPT_ID_ONLY };

const struct vorn_arg_option subvol_options[] = {
    {"output", 'o', 0, N_("Output to a variable instead of the console."), N_("VARNAME"),
     ARG_TYPE_STRING},
    {"path-only", 'p', 0, N_("Show only the path of the subvolume."), nullptr, ARG_TYPE_NONE},
    {"id-only", 'n', 0, N_("Show only the id of the subvolume."), nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

int output_format(vorn_optcmd_context_t ctxt) {
  if (ctxt->state[OPT_PATH_ONLY].set)
    return 1;
  if (ctxt->state[OPT_ID_ONLY].set)
    return 2;
  return 0;
}

struct list_state {
  vorn_btrfs_data *data;
  subvol_out *out;
  unsigned listed;
};

// Lists the subvolumes below parent (whose path, "" or "a/b/", is prefix).
vorn_err_t list_children(list_state *st, uint64_t parent, const char *prefix, unsigned depth) {
  if (depth >= MAX_SUBVOL_DEPTH)
    return vorn_error(VORN_ERR_BAD_FS, N_("subvolume nesting too deep"));
  vorn_btrfs_data *d = st->data;
  tree parent_tree;
  bool found;
  VORN_TRY(subvol_tree(d, parent, &parent_tree, &found));
  if (!found)
    return vorn_error(VORN_ERR_BAD_FS, N_("can't find fs root for subvol %lu"), parent);
  cursor c(d, 0);
  bool at;
  VORN_TRY(lower_bound(&c, root_tree(d), key{parent, KEY_ROOT_REF, 0}, &at));
  for (;;) {
    if (at) {
      key k;
      vorn::bytes item;
      VORN_TRY(cursor_item(&c, &k, &item));
      if (k.objectid > parent || (k.objectid == parent && k.type > KEY_ROOT_REF))
        break;
      if (k.objectid == parent && k.type == KEY_ROOT_REF) {
        if (++st->listed > MAX_SUBVOLS_LISTED)
          return vorn_error(VORN_ERR_BAD_FS, N_("too many subvolumes"));
        const root_ref *r = item.at<root_ref>(0);
        if (!r || !item.has(sizeof(root_ref), r->name_len))
          return vorn_error(VORN_ERR_BAD_FS, N_("invalid root reference"));
        vorn::heap_ptr<char> dpath(dir_path(d, parent_tree, r->dirid));
        if (!dpath)
          return vorn_errno;
        vorn::heap_ptr<char> name(
            vorn_strndup((const char *)item.data() + sizeof(root_ref), r->name_len));
        if (!name)
          return vorn_errno;
        vorn::heap_ptr<char> path(vorn_xasprintf("%s%s%s", prefix, dpath.get(), name.get()));
        if (!path)
          return vorn_errno;
        vorn::heap_ptr<char> line(
            st->out->format == 1   ? vorn_xasprintf("%s", path.get())
            : st->out->format == 2 ? vorn_xasprintf("ID %lu", (unsigned long)k.offset)
                                   : vorn_xasprintf("ID %lu path %s", (unsigned long)k.offset,
                                                    path.get()));
        if (!line)
          return vorn_errno;
        VORN_TRY(st->out->add(line.get()));
        vorn::heap_ptr<char> child_prefix(vorn_xasprintf("%s/", path.get()));
        if (!child_prefix)
          return vorn_errno;
        // The cursor keeps its place while the child's subvolumes are listed.
        VORN_TRY(list_children(st, k.offset, child_prefix.get(), depth + 1));
      }
    }
    VORN_TRY(cursor_next(&c, &at));
    if (!at)
      break;
  }
  return VORN_ERR_NONE;
}

vorn_err_t finish_output(vorn_optcmd_context_t ctxt, subvol_out &out) {
  if (!out.collect)
    return VORN_ERR_NONE;
  return vorn_env_set(ctxt->state[OPT_OUTPUT].arg, out.text ? out.text : "");
}

vorn_err_t cmd_list_subvols(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("device name required"));
  op_ref ref;
  vorn::unique_device dev;
  mount_deleter d(mount_arg(argv[0], &dev));
  if (!d.p)
    return vorn_errno;
  subvol_out out;
  out.format = output_format(ctxt);
  out.collect = ctxt->state[OPT_OUTPUT].set;
  list_state st = {d.p, &out, 0};
  VORN_TRY(list_children(&st, FS_TREE_ID, "", 0));
  return finish_output(ctxt, out);
}

// The path of subvolume id from the top level, through the root back references.
char *subvol_path(vorn_btrfs_data *d, uint64_t id) {
  vorn::heap_ptr<char> path(vorn_strdup(""));
  if (!path)
    return nullptr;
  for (unsigned steps = 0; id != FS_TREE_ID; steps++) {
    if (steps >= MAX_SUBVOL_DEPTH) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("subvolume nesting too deep"));
      return nullptr;
    }
    cursor c(d, 0);
    key k;
    vorn::bytes item;
    bool found;
    if (first_item(&c, root_tree(d), id, KEY_ROOT_BACKREF, &found, &k, &item))
      return nullptr;
    if (!found) {
      vorn_set_error(VORN_ERR_FILE_NOT_FOUND, N_("can't find root backrefs"));
      return nullptr;
    }
    const root_ref *r = item.at<root_ref>(0);
    if (!r || !item.has(sizeof(root_ref), r->name_len)) {
      vorn_set_error(VORN_ERR_BAD_FS, N_("invalid root reference"));
      return nullptr;
    }
    tree parent_tree;
    if (subvol_tree(d, k.offset, &parent_tree, &found))
      return nullptr;
    if (!found) {
      vorn_set_error(VORN_ERR_FILE_NOT_FOUND, N_("can't find root backrefs"));
      return nullptr;
    }
    vorn::heap_ptr<char> dpath(dir_path(d, parent_tree, r->dirid));
    if (!dpath)
      return nullptr;
    vorn::heap_ptr<char> name(
        vorn_strndup((const char *)item.data() + sizeof(root_ref), r->name_len));
    if (!name)
      return nullptr;
    char *n = vorn_xasprintf("%s%s%s%s", dpath.get(), name.get(), *path ? "/" : "", path.get());
    if (!n)
      return nullptr;
    path.reset(n);
    id = k.offset;
  }
  return path.release();
}

vorn_err_t cmd_get_default(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("device name required"));
  op_ref ref;
  vorn::unique_device dev;
  mount_deleter d(mount_arg(argv[0], &dev));
  if (!d.p)
    return vorn_errno;
  entry e;
  bool found;
  VORN_TRY(lookup_entry(d.p, root_tree(d.p), d.p->sb.root_dir_objectid, "default", 7, &e, &found));
  if (!found)
    return vorn_error(VORN_ERR_FILE_NOT_FOUND, N_("file not found"));
  uint64_t id = e.location.objectid;
  vorn::heap_ptr<char> path(subvol_path(d.p, id));
  if (!path)
    return vorn_errno;
  subvol_out out;
  out.format = output_format(ctxt);
  out.collect = ctxt->state[OPT_OUTPUT].set;
  vorn::heap_ptr<char> line(out.format == 1   ? vorn_xasprintf("/%s", path.get())
                            : out.format == 2 ? vorn_xasprintf("%lu", (unsigned long)id)
                                              : vorn_xasprintf("%lu /%s", (unsigned long)id,
                                                               path.get()));
  if (!line)
    return vorn_errno;
  VORN_TRY(out.add(line.get()));
  return finish_output(ctxt, out);
}

vorn_err_t cmd_mount_subvol(vorn_command_t, int argc, char **argv) {
  if (argc < 3)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("required <dev> <dir> and <subvol>"));
  op_ref ref;
  vorn::unique_device dev;
  mount_deleter d(mount_arg(argv[0], &dev));
  if (!d.p)
    return vorn_errno;
  VORN_TRY(select_root(d.p));
  vorn::heap_ptr<char> dir(normalize_path(argv[1]));
  if (!dir)
    return vorn_errno;
  fs_pos pos;
  uint8_t type;
  VORN_TRY(resolve(d.p, dev.get(), dir.get(), &pos, &type));
  if (type != FT_DIR)
    return vorn_error(VORN_ERR_BAD_FILE_TYPE, N_("not a directory"));
  fs_pos sub;
  VORN_TRY(find_subvol(d.p, argv[2], &sub));
  vorn::heap_ptr<char> name(device_name(dev.get()));
  if (!name)
    return vorn_errno;
  for (mount_point *m = mount_points; m; m = m->next)
    if (vorn_strcmp(m->device, name.get()) == 0 && vorn_strcmp(m->dir, dir.get()) == 0) {
      m->subvol = sub.t.id;
      return VORN_ERR_NONE;
    }
  mount_point *m = (mount_point *)vorn_malloc(sizeof(mount_point));
  if (!m)
    return vorn_errno;
  m->device = name.release();
  m->dir = dir.release();
  m->subvol = sub.t.id;
  m->next = mount_points;
  mount_points = m;
  return VORN_ERR_NONE;
}

vorn_command_t cmd_info_rec, cmd_mount_rec;
vorn_optcmd_t cmd_list_rec, cmd_default_rec;

}  // namespace

void register_commands() {
  cmd_info_rec = vorn_register_command("btrfs-info", cmd_info, N_("DEVICE"),
                                       N_("Print BtrFS info about DEVICE."));
  cmd_mount_rec = vorn_register_command("btrfs-mount-subvol", cmd_mount_subvol,
                                        N_("DEVICE DIRECTORY SUBVOL"),
                                        N_("Set btrfs DEVICE the DIRECTORY a mountpoint of SUBVOL."));
  cmd_list_rec = vorn_register_optcmd("btrfs-list-subvols", cmd_list_subvols, 0,
                                      N_("[-p|-n] [-o var] DEVICE"),
                                      N_("Print list of BtrFS subvolumes on DEVICE."),
                                      subvol_options);
  cmd_default_rec = vorn_register_optcmd("btrfs-get-default-subvol", cmd_get_default, 0,
                                         N_("[-p|-n] [-o var] DEVICE"),
                                         N_("Print default BtrFS subvolume on DEVICE."),
                                         subvol_options);
}

void unregister_commands() {
  vorn_unregister_optcmd(cmd_default_rec);
  vorn_unregister_optcmd(cmd_list_rec);
  vorn_unregister_command(cmd_mount_rec);
  vorn_unregister_command(cmd_info_rec);
}

}  // namespace btrfs
