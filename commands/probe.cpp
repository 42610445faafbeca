// SPDX-License-Identifier: GPL-3.0-or-later
// The `probe` command ("probe"): reports one property of a device (its disk
// driver, partition map, filesystem, filesystem UUID or label), printed or
// stored in a variable.
#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/module.h>
#include <vorn/mod/optcmd.h>
#include <vorn/partition.h>
#include <vorn/cxx/storage.h>

namespace {

// Turns a device name into one text answer. The handler opens the device, picks the property asked
// for and passes a heap string to a shared helper that prints or stores it. Driver and partition
// map are answered from the open device alone; the other answers need a filesystem probe first.
// The parsed option state is indexed by the enum, so its order must match the rows of this table.
const struct vorn_arg_option options[] = {
    {"set", 's', 0, N_("Set a variable to return value."), N_("VARNAME"), ARG_TYPE_STRING},
    {"driver", 'd', 0, N_("Determine driver."), nullptr, ARG_TYPE_NONE},
    {"partmap", 'p', 0, N_("Determine partition map type."), nullptr, ARG_TYPE_NONE},
    {"fs", 'f', 0, N_("Determine filesystem type."), nullptr, ARG_TYPE_NONE},
    {"fs-uuid", 'u', 0, N_("Determine filesystem UUID."), nullptr, ARG_TYPE_NONE},
    {"label", 'l', 0, N_("Determine filesystem label."), nullptr, ARG_TYPE_NONE},
    {nullptr, 0, 0, nullptr, nullptr, 0},
};

enum { OPT_SET, OPT_DRIVER, OPT_PARTMAP, OPT_FS, OPT_FS_UUID, OPT_LABEL };

// The application protocol of a network device name: the part before the
// first comma, with "pxe" and "pxe:SERVER" meaning TFTP.
char *net_protocol(const char *name) {
  if (vorn_strcmp(name, "pxe") == 0 || vorn_strncmp(name, "pxe:", 4) == 0)
    return vorn_strdup("tftp");
  // With "http,server" the comma is at offset 4, so "http" is copied; a name without a comma is
  // copied whole.
  const char *comma = vorn_strchr(name, ',');
  return comma ? vorn_strndup(name, (vorn_size_t)(comma - name)) : vorn_strdup(name);
}

// Stores or prints the answer; takes ownership of value.
vorn_err_t report(vorn_arg_list *state, char *value) {
  // Callers pass the result of an allocation unchecked: null ends here as vorn_errno, and any
  // other value is freed on every return path.
  vorn::heap_ptr<char> owned(value);
  if (!owned)
    return vorn_errno;
  if (state[OPT_SET].set)
    return vorn_env_set(state[OPT_SET].arg, owned.get());
  vorn_printf("%s", owned.get());
  return VORN_ERR_NONE;
}

vorn_err_t cmd_probe(vorn_optcmd_context_t ctxt, int argc, char **argv) {
  vorn_arg_list *state = ctxt->state;
  if (argc < 1)
    return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("device name required"));

  const char *arg = argv[0];
  vorn_size_t len = vorn_strlen(arg);
  // One enclosing pair of parentheses is stripped: "(hd0,1)" has length 7, so 5 characters from
  // index 1 give "hd0,1". A bare "hd0,1" is copied as it is.
  vorn::heap_ptr<char> name(len >= 2 && arg[0] == '(' && arg[len - 1] == ')'
                                ? vorn_strndup(arg + 1, len - 2)
                                : vorn_strdup(arg));
  if (!name)
    return vorn_errno;
  vorn::unique_device dev(vorn_device_open(name.get()));
  if (!dev)
    return vorn_errno;

  // The options are tested in a fixed order and the first one set wins, so --driver with --label
  // reports only the driver.
  if (state[OPT_DRIVER].set) {
    if (dev->net)
      return report(state, net_protocol(name.get()));
    if (dev->disk)
      return report(state, vorn_strdup(dev->disk->dev->name));
    return report(state, vorn_strdup("none"));
  }
  if (state[OPT_PARTMAP].set) {
    vorn_partition_t part = dev->disk ? dev->disk->partition : nullptr;
    // A network device, a disk opened without a partition and a partition with no map all give
    // "none". The literal is duplicated because report frees what it gets.
    return report(state, vorn_strdup(part && part->partmap ? part->partmap->name : "none"));
  }

  // From here on a failed probe ends the command, even when no option was given.
  vorn_fs_t fs = vorn_fs_probe(dev.get());
  if (!fs)
    return vorn_errno;
  if (state[OPT_FS].set)
    return report(state, vorn_strdup(fs->name));
  if (state[OPT_FS_UUID].set) {
    // Staying null covers both a filesystem without the callback and a callback that succeeds but
    // yields nothing.
    char *uuid = nullptr;
    if (fs->fs_uuid) {
      vorn_err_t err = fs->fs_uuid(dev.get(), &uuid);
      if (err) {
        // report is not reached on this path, so a partly delivered string must be freed here.
        vorn_free(uuid);
        return err;
      }
    }
    if (!uuid)
      return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET, N_("%s does not support UUIDs"), fs->name);
    return report(state, uuid);
  }
  if (state[OPT_LABEL].set) {
    char *label = nullptr;
    if (fs->fs_label) {
      vorn_err_t err = fs->fs_label(dev.get(), &label);
      if (err) {
        vorn_free(label);
        return err;
      }
    }
    if (!label)
      return vorn_error(VORN_ERR_NOT_IMPLEMENTED_YET,
                        N_("filesystem `%s' does not support labels"), fs->name);
    return report(state, label);
  }
  return vorn_error(VORN_ERR_BAD_ARGUMENT, N_("unrecognised target"));
}

vorn_optcmd_t cmd;

}  // namespace

VORN_MOD_INIT(probe) {
  cmd = vorn_register_optcmd("probe", cmd_probe, 0, N_("DEVICE"), N_("Retrieve device info."),
                             options);
}

VORN_MOD_FINI(probe) {
  // The handle is null if registration failed, and then there is nothing to remove.
  if (cmd)
    vorn_unregister_optcmd(cmd);
  cmd = nullptr;
}
