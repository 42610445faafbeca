// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's export table: exactly the documented names, data marked as such,
// and every one resolvable once registered.

#include <gtest/gtest.h>
#include <kern/kern.h>
#include <vorn/dl.h>

#include <set>
#include <string>
#include <vector>

#include "unit/harness.h"

namespace {

// The module interface as documented; "*" marks data symbols.
const char *const documented[] = {
    "_start",
    "start",
    "efi_wrap_0",
    "efi_wrap_1",
    "efi_wrap_2",
    "efi_wrap_3",
    "efi_wrap_4",
    "efi_wrap_5",
    "efi_wrap_6",
    "efi_wrap_7",
    "efi_wrap_10",
    "memcmp",
    "memcpy",
    "memmove",
    "memset",
    "vorn_acpi_find_fadt",
    "vorn_backtrace",
    "vorn_byte_checksum",
    "vorn_command_list*",
    "vorn_current_context*",
    "vorn_debug_backtrace",
    "vorn_debug_enabled",
    "vorn_device_close",
    "vorn_device_iterate",
    "vorn_device_open",
    "vorn_disk_cache_table*",
    "vorn_disk_close",
    "vorn_disk_dev_list*",
    "vorn_disk_dev_register",
    "vorn_disk_dev_unregister",
    "vorn_disk_firmware_fini*",
    "vorn_disk_firmware_is_tainted*",
    "vorn_disk_get_size",
    "vorn_disk_open",
    "vorn_disk_read",
    "vorn_disk_write_weak*",
    "vorn_divmod64",
    "vorn_dl_head*",
    "vorn_dl_load",
    "vorn_dl_load_core_noinit",
    "vorn_dl_ref",
    "vorn_dl_unload",
    "vorn_dl_unref",
    "vorn_dma_free",
    "vorn_dma_get_phys",
    "vorn_dma_get_virt",
    "vorn_efi_allocate_any_pages",
    "vorn_efi_allocate_fixed",
    "vorn_efi_allocate_pages_max",
    "vorn_efi_allocate_pages_real",
    "vorn_efi_compare_device_paths",
    "vorn_efi_duplicate_device_path",
    "vorn_efi_find_last_device_path",
    "vorn_efi_find_mmap_size",
    "vorn_efi_finish_boot_services",
    "vorn_efi_free_pages",
    "vorn_efi_get_device_path",
    "vorn_efi_get_filename",
    "vorn_efi_get_loaded_image",
    "vorn_efi_get_memory_map",
    "vorn_efi_get_variable",
    "vorn_efi_image_handle*",
    "vorn_efi_is_finished*",
    "vorn_efi_locate_handle",
    "vorn_efi_locate_protocol",
    "vorn_efi_net_config*",
    "vorn_efi_open_protocol",
    "vorn_efi_print_device_path",
    "vorn_efi_secure_boot",
    "vorn_efi_set_text_mode",
    "vorn_efi_set_variable",
    "vorn_efi_set_virtual_address_map",
    "vorn_efi_stall",
    "vorn_efi_system_table*",
    "vorn_efidisk_get_device_handle",
    "vorn_efidisk_get_device_name",
    "vorn_env_export",
    "vorn_env_get",
    "vorn_env_set",
    "vorn_env_unset",
    "vorn_env_update_get_sorted",
    "vorn_err_printed_errors*",
    "vorn_errmsg*",
    "vorn_errno*",
    "vorn_error",
    "vorn_error_pop",
    "vorn_error_push",
    "vorn_exit",
    "vorn_fatal",
    "vorn_file_close",
    "vorn_file_filters*",
    "vorn_file_get_device_name",
    "vorn_file_open",
    "vorn_file_progress_hook*",
    "vorn_file_read",
    "vorn_file_seek",
    "vorn_free",
    "vorn_fs_autoload_hook*",
    "vorn_fs_list*",
    "vorn_fs_probe",
    "vorn_get_symbol_by_addr",
    "vorn_get_time_ms",
    "vorn_getkey",
    "vorn_getkey_noblock",
    "vorn_getkeystatus",
    "vorn_langcat*",
    "vorn_isspace",
    "vorn_key_is_interrupt",
    "vorn_list_push",
    "vorn_list_remove",
    "vorn_machine_acpi_get_rsdpv1",
    "vorn_machine_acpi_get_rsdpv2",
    "vorn_machine_fini",
    "vorn_malloc",
    "vorn_memalign",
    "vorn_memalign_dma32",
    "vorn_memcmp",
    "vorn_memmove",
    "vorn_memset",
    "vorn_millisleep",
    "vorn_mm_base*",
    "vorn_modbase*",
    "vorn_named_list_find",
    "vorn_net_open*",
    "vorn_net_poll_cards_idle*",
    "vorn_parser_cmdline_state",
    "vorn_parser_split_cmdline",
    "vorn_partition_get_name",
    "vorn_partition_iterate",
    "vorn_partition_map_list*",
    "vorn_partition_probe",
    "vorn_pci_find_capability",
    "vorn_pci_iterate",
    "vorn_pci_make_address",
    "vorn_pmtimer_wait_count_tsc",
    "vorn_print_error",
    "vorn_printf",
    "vorn_printf_",
    "vorn_puts_",
    "vorn_qdprintf",
    "vorn_real_dprintf",
    "vorn_realloc",
    "vorn_reboot",
    "vorn_refresh",
    "vorn_register_command_prio",
    "vorn_register_variable_hook",
    "vorn_resolve_symbol",
    "vorn_snprintf",
    "vorn_strchr",
    "vorn_strchrnul",
    "vorn_strcmp",
    "vorn_strcpy",
    "vorn_strdup",
    "vorn_strlen",
    "vorn_strncmp",
    "vorn_strndup",
    "vorn_strrchr",
    "vorn_strtoul",
    "vorn_strtoull",
    "vorn_strword",
    "vorn_term_highlight_color*",
    "vorn_term_inputs*",
    "vorn_term_inputs_disabled*",
    "vorn_term_normal_color*",
    "vorn_term_outputs*",
    "vorn_term_outputs_disabled*",
    "vorn_term_poll_usb*",
    "vorn_tsc_rate*",
    "vorn_unregister_command",
    "vorn_vprintf",
    "vorn_vsnprintf",
    "vorn_xasprintf",
    "vorn_xputs*",
    "vorn_xvasprintf",
    "vorn_zalloc",
};

class ExportsTest : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so both tests share one booted
  // machine. They read the table and look up symbols but change neither, and so do not depend on
  // their order.
  static void SetUpTestSuite() {
    vorn_test::machine_options options;
    // Both tests look at the kernel's own table and at symbol lookup, so nothing here needs the
    // modules to be initialised.
    options.init_all_modules = false;
    vorn_test::boot(options);
  }
};

TEST_F(ExportsTest, TableHoldsExactlyTheDocumentedNames) {
  // The literal count guards the list itself: adding or dropping an export means changing the
  // table, the list and this number together. ASSERT ends the test here, before a long comparison
  // that could not succeed anyway.
  ASSERT_EQ(sizeof(documented) / sizeof(documented[0]), 175u);
  std::vector<std::string> table;
  // Each entry becomes one string, with "*" added when it is not a function: data named vorn_errno
  // reads "vorn_errno*". A symbol that changes its kind therefore fails the comparison even though
  // its name stays the same.
  for (vorn_size_t i = 0; i < vorn_kernel_exports_count; i++)
    table.push_back(std::string(vorn_kernel_exports[i].name) +
                    (vorn_kernel_exports[i].isfunc ? "" : "*"));
  // Vectors compare element by element, so the order counts as well as the names. It is the
  // table's own order and not an alphabetical one: vorn_langcat comes before vorn_isspace. A new
  // export has to go in the same place in both.
  EXPECT_EQ(table, std::vector<std::string>(std::begin(documented), std::end(documented)));
  // The comparison above would still pass if a name stood twice in both lists. A set drops
  // repeats, so equal sizes mean that each string occurs once.
  EXPECT_EQ(std::set<std::string>(table.begin(), table.end()).size(), table.size());
}

TEST_F(ExportsTest, EveryNameResolvesToItsAddress) {
  // The machine's start-up registered the table.
  for (vorn_size_t i = 0; i < vorn_kernel_exports_count; i++) {
    const vorn_kernel_export &e = vorn_kernel_exports[i];
    // The trace adds the symbol's name to a failure in this round, which would otherwise show two
    // bare addresses.
    SCOPED_TRACE(e.name);
    // This check has to stand beside the next one: an unknown name resolves to null, so an entry
    // with a null address would compare equal to a failed lookup and pass unnoticed.
    EXPECT_NE(e.addr, nullptr);
    EXPECT_EQ(vorn_resolve_symbol(e.name), e.addr);
  }
  // Names outside the table must not resolve. This shows that the lookup really goes by what was
  // registered and does not reach other functions of the kernel.
  EXPECT_EQ(vorn_resolve_symbol("vorn_main"), nullptr);
  EXPECT_EQ(vorn_resolve_symbol("vorn_machine_init"), nullptr);
}

}  // namespace
