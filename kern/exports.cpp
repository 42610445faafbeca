// SPDX-License-Identifier: GPL-3.0-or-later
// The kernel's exported symbols: every name a module may resolve against the
// kernel, with its address and whether it is a function. Data symbols (the
// registries, the hooks modules fill in, the error slot) are marked with 0.
// Nothing else in the kernel is reachable from modules; helpers they share are
// inline in the headers.

#include <kern/kern.h>
#include <vorn/acpi.h>
#include <vorn/command.h>
#include <vorn/device.h>
#include <vorn/disk.h>
#include <vorn/dl.h>
#include <vorn/efi/disk.h>
#include <vorn/efi/efi.h>
#include <vorn/env.h>
#include <vorn/err.h>
#include <vorn/file.h>
#include <vorn/kernel.h>
#include <vorn/list.h>
#include <vorn/misc.h>
#include <vorn/mm.h>
#include <vorn/parser.h>
#include <vorn/partition.h>
#include <vorn/pci.h>
#include <vorn/term.h>
#include <vorn/time.h>

#ifdef VORN_UNIT_TEST
// Unit-test programs have no firmware entry (the test harness brings the
// machine up itself); the entry's names resolve to the main driver it calls.
#define VORN_ENTRY_ADDR(name) ((void *)&vorn_main)
#else
// The firmware entry and its alias (kern/x86_64/startup.S).
extern "C" char _start[], start[];
// In this build the two entry names are declared as char arrays, so the bare name already decays
// to the address of the label and needs no "&", unlike the other rows of the table. The char type
// only gives the label an address to take; nothing here reads through it. The unit-test variant
// above drops its argument and yields the address of vorn_main, which is why _start and start need
// no declaration there. The name strings in the table are separate literals, so both builds
// register the same two names and only the addresses behind them differ.
#define VORN_ENTRY_ADDR(name) ((void *)name)
#endif

// In the order of the list the module interface is documented by.
const struct vorn_kernel_export vorn_kernel_exports[] = {
    {"_start", VORN_ENTRY_ADDR(_start), 1},
    {"start", VORN_ENTRY_ADDR(start), 1},
    {"efi_wrap_0", (void *)&efi_wrap_0, 1},
    {"efi_wrap_1", (void *)&efi_wrap_1, 1},
    {"efi_wrap_2", (void *)&efi_wrap_2, 1},
    {"efi_wrap_3", (void *)&efi_wrap_3, 1},
    {"efi_wrap_4", (void *)&efi_wrap_4, 1},
    {"efi_wrap_5", (void *)&efi_wrap_5, 1},
    {"efi_wrap_6", (void *)&efi_wrap_6, 1},
    {"efi_wrap_7", (void *)&efi_wrap_7, 1},
    {"efi_wrap_10", (void *)&efi_wrap_10, 1},
    {"memcmp", (void *)&memcmp, 1},
    {"memcpy", (void *)&memcpy, 1},
    {"memmove", (void *)&memmove, 1},
    {"memset", (void *)&memset, 1},
    {"vorn_acpi_find_fadt", (void *)&vorn_acpi_find_fadt, 1},
    {"vorn_backtrace", (void *)&vorn_backtrace, 1},
    {"vorn_byte_checksum", (void *)&vorn_byte_checksum, 1},
    {"vorn_command_list", (void *)&vorn_command_list, 0},
    {"vorn_current_context", (void *)&vorn_current_context, 0},
    {"vorn_debug_backtrace", (void *)&vorn_debug_backtrace, 1},
    {"vorn_debug_enabled", (void *)&vorn_debug_enabled, 1},
    {"vorn_device_close", (void *)&vorn_device_close, 1},
    {"vorn_device_iterate", (void *)&vorn_device_iterate, 1},
    {"vorn_device_open", (void *)&vorn_device_open, 1},
    {"vorn_disk_cache_table", (void *)&vorn_disk_cache_table, 0},
    {"vorn_disk_close", (void *)&vorn_disk_close, 1},
    {"vorn_disk_dev_list", (void *)&vorn_disk_dev_list, 0},
    {"vorn_disk_dev_register", (void *)&vorn_disk_dev_register, 1},
    {"vorn_disk_dev_unregister", (void *)&vorn_disk_dev_unregister, 1},
    {"vorn_disk_firmware_fini", (void *)&vorn_disk_firmware_fini, 0},
    {"vorn_disk_firmware_is_tainted", (void *)&vorn_disk_firmware_is_tainted, 0},
    {"vorn_disk_get_size", (void *)&vorn_disk_get_size, 1},
    {"vorn_disk_open", (void *)&vorn_disk_open, 1},
    {"vorn_disk_read", (void *)&vorn_disk_read, 1},
    {"vorn_disk_write_weak", (void *)&vorn_disk_write_weak, 0},
    {"vorn_divmod64", (void *)&vorn_divmod64, 1},
    {"vorn_dl_head", (void *)&vorn_dl_head, 0},
    {"vorn_dl_load", (void *)&vorn_dl_load, 1},
    {"vorn_dl_load_core_noinit", (void *)&vorn_dl_load_core_noinit, 1},
    {"vorn_dl_ref", (void *)&vorn_dl_ref, 1},
    {"vorn_dl_unload", (void *)&vorn_dl_unload, 1},
    {"vorn_dl_unref", (void *)&vorn_dl_unref, 1},
    {"vorn_dma_free", (void *)&vorn_dma_free, 1},
    {"vorn_dma_get_phys", (void *)&vorn_dma_get_phys, 1},
    {"vorn_dma_get_virt", (void *)&vorn_dma_get_virt, 1},
    {"vorn_efi_allocate_any_pages", (void *)&vorn_efi_allocate_any_pages, 1},
    {"vorn_efi_allocate_fixed", (void *)&vorn_efi_allocate_fixed, 1},
    {"vorn_efi_allocate_pages_max", (void *)&vorn_efi_allocate_pages_max, 1},
    {"vorn_efi_allocate_pages_real", (void *)&vorn_efi_allocate_pages_real, 1},
    {"vorn_efi_compare_device_paths", (void *)&vorn_efi_compare_device_paths, 1},
    {"vorn_efi_duplicate_device_path", (void *)&vorn_efi_duplicate_device_path, 1},
    {"vorn_efi_find_last_device_path", (void *)&vorn_efi_find_last_device_path, 1},
    {"vorn_efi_find_mmap_size", (void *)&vorn_efi_find_mmap_size, 1},
    {"vorn_efi_finish_boot_services", (void *)&vorn_efi_finish_boot_services, 1},
    {"vorn_efi_free_pages", (void *)&vorn_efi_free_pages, 1},
    {"vorn_efi_get_device_path", (void *)&vorn_efi_get_device_path, 1},
    {"vorn_efi_get_filename", (void *)&vorn_efi_get_filename, 1},
    {"vorn_efi_get_loaded_image", (void *)&vorn_efi_get_loaded_image, 1},
    {"vorn_efi_get_memory_map", (void *)&vorn_efi_get_memory_map, 1},
    {"vorn_efi_get_variable", (void *)&vorn_efi_get_variable, 1},
    {"vorn_efi_image_handle", (void *)&vorn_efi_image_handle, 0},
    {"vorn_efi_is_finished", (void *)&vorn_efi_is_finished, 0},
    {"vorn_efi_locate_handle", (void *)&vorn_efi_locate_handle, 1},
    {"vorn_efi_locate_protocol", (void *)&vorn_efi_locate_protocol, 1},
    {"vorn_efi_net_config", (void *)&vorn_efi_net_config, 0},
    {"vorn_efi_open_protocol", (void *)&vorn_efi_open_protocol, 1},
    {"vorn_efi_print_device_path", (void *)&vorn_efi_print_device_path, 1},
    {"vorn_efi_secure_boot", (void *)&vorn_efi_secure_boot, 1},
    {"vorn_efi_set_text_mode", (void *)&vorn_efi_set_text_mode, 1},
    {"vorn_efi_set_variable", (void *)&vorn_efi_set_variable, 1},
    {"vorn_efi_set_virtual_address_map", (void *)&vorn_efi_set_virtual_address_map, 1},
    {"vorn_efi_stall", (void *)&vorn_efi_stall, 1},
    {"vorn_efi_system_table", (void *)&vorn_efi_system_table, 0},
    {"vorn_efidisk_get_device_handle", (void *)&vorn_efidisk_get_device_handle, 1},
    {"vorn_efidisk_get_device_name", (void *)&vorn_efidisk_get_device_name, 1},
    {"vorn_env_export", (void *)&vorn_env_export, 1},
    {"vorn_env_get", (void *)&vorn_env_get, 1},
    {"vorn_env_set", (void *)&vorn_env_set, 1},
    {"vorn_env_unset", (void *)&vorn_env_unset, 1},
    {"vorn_env_update_get_sorted", (void *)&vorn_env_update_get_sorted, 1},
    {"vorn_err_printed_errors", (void *)&vorn_err_printed_errors, 0},
    {"vorn_errmsg", (void *)&vorn_errmsg, 0},
    {"vorn_errno", (void *)&vorn_errno, 0},
    {"vorn_error", (void *)&vorn_error, 1},
    {"vorn_error_pop", (void *)&vorn_error_pop, 1},
    {"vorn_error_push", (void *)&vorn_error_push, 1},
    {"vorn_exit", (void *)&vorn_exit, 1},
    {"vorn_fatal", (void *)&vorn_fatal, 1},
    {"vorn_file_close", (void *)&vorn_file_close, 1},
    {"vorn_file_filters", (void *)&vorn_file_filters, 0},
    {"vorn_file_get_device_name", (void *)&vorn_file_get_device_name, 1},
    {"vorn_file_open", (void *)&vorn_file_open, 1},
    {"vorn_file_progress_hook", (void *)&vorn_file_progress_hook, 0},
    {"vorn_file_read", (void *)&vorn_file_read, 1},
    {"vorn_file_seek", (void *)&vorn_file_seek, 1},
    {"vorn_free", (void *)&vorn_free, 1},
    {"vorn_fs_autoload_hook", (void *)&vorn_fs_autoload_hook, 0},
    {"vorn_fs_list", (void *)&vorn_fs_list, 0},
    {"vorn_fs_probe", (void *)&vorn_fs_probe, 1},
    {"vorn_get_symbol_by_addr", (void *)&vorn_get_symbol_by_addr, 1},
    {"vorn_get_time_ms", (void *)&vorn_get_time_ms, 1},
    {"vorn_getkey", (void *)&vorn_getkey, 1},
    {"vorn_getkey_noblock", (void *)&vorn_getkey_noblock, 1},
    {"vorn_getkeystatus", (void *)&vorn_getkeystatus, 1},
    {"vorn_langcat", (void *)&vorn_langcat, 0},
    {"vorn_isspace", (void *)&vorn_isspace, 1},
    {"vorn_key_is_interrupt", (void *)&vorn_key_is_interrupt, 1},
    {"vorn_list_push", (void *)&vorn_list_push, 1},
    {"vorn_list_remove", (void *)&vorn_list_remove, 1},
    {"vorn_machine_acpi_get_rsdpv1", (void *)&vorn_machine_acpi_get_rsdpv1, 1},
    {"vorn_machine_acpi_get_rsdpv2", (void *)&vorn_machine_acpi_get_rsdpv2, 1},
    {"vorn_machine_fini", (void *)&vorn_machine_fini, 1},
    {"vorn_malloc", (void *)&vorn_malloc, 1},
    {"vorn_memalign", (void *)&vorn_memalign, 1},
    {"vorn_memalign_dma32", (void *)&vorn_memalign_dma32, 1},
    {"vorn_memcmp", (void *)&vorn_memcmp, 1},
    {"vorn_memmove", (void *)&vorn_memmove, 1},
    {"vorn_memset", (void *)&vorn_memset, 1},
    {"vorn_millisleep", (void *)&vorn_millisleep, 1},
    {"vorn_mm_base", (void *)&vorn_mm_base, 0},
    {"vorn_modbase", (void *)&vorn_modbase, 0},
    {"vorn_named_list_find", (void *)&vorn_named_list_find, 1},
    {"vorn_net_open", (void *)&vorn_net_open, 0},
    {"vorn_net_poll_cards_idle", (void *)&vorn_net_poll_cards_idle, 0},
    {"vorn_parser_cmdline_state", (void *)&vorn_parser_cmdline_state, 1},
    {"vorn_parser_split_cmdline", (void *)&vorn_parser_split_cmdline, 1},
    {"vorn_partition_get_name", (void *)&vorn_partition_get_name, 1},
    {"vorn_partition_iterate", (void *)&vorn_partition_iterate, 1},
    {"vorn_partition_map_list", (void *)&vorn_partition_map_list, 0},
    {"vorn_partition_probe", (void *)&vorn_partition_probe, 1},
    {"vorn_pci_find_capability", (void *)&vorn_pci_find_capability, 1},
    {"vorn_pci_iterate", (void *)&vorn_pci_iterate, 1},
    {"vorn_pci_make_address", (void *)&vorn_pci_make_address, 1},
    {"vorn_pmtimer_wait_count_tsc", (void *)&vorn_pmtimer_wait_count_tsc, 1},
    {"vorn_print_error", (void *)&vorn_print_error, 1},
    {"vorn_printf", (void *)&vorn_printf, 1},
    {"vorn_printf_", (void *)&vorn_printf_, 1},
    {"vorn_puts_", (void *)&vorn_puts_, 1},
    {"vorn_qdprintf", (void *)&vorn_qdprintf, 1},
    {"vorn_real_dprintf", (void *)&vorn_real_dprintf, 1},
    {"vorn_realloc", (void *)&vorn_realloc, 1},
    {"vorn_reboot", (void *)&vorn_reboot, 1},
    {"vorn_refresh", (void *)&vorn_refresh, 1},
    {"vorn_register_command_prio", (void *)&vorn_register_command_prio, 1},
    {"vorn_register_variable_hook", (void *)&vorn_register_variable_hook, 1},
    {"vorn_resolve_symbol", (void *)&vorn_resolve_symbol, 1},
    {"vorn_snprintf", (void *)&vorn_snprintf, 1},
    {"vorn_strchr", (void *)&vorn_strchr, 1},
    {"vorn_strchrnul", (void *)&vorn_strchrnul, 1},
    {"vorn_strcmp", (void *)&vorn_strcmp, 1},
    {"vorn_strcpy", (void *)&vorn_strcpy, 1},
    {"vorn_strdup", (void *)&vorn_strdup, 1},
    {"vorn_strlen", (void *)&vorn_strlen, 1},
    {"vorn_strncmp", (void *)&vorn_strncmp, 1},
    {"vorn_strndup", (void *)&vorn_strndup, 1},
    {"vorn_strrchr", (void *)&vorn_strrchr, 1},
    {"vorn_strtoul", (void *)&vorn_strtoul, 1},
    {"vorn_strtoull", (void *)&vorn_strtoull, 1},
    {"vorn_strword", (void *)&vorn_strword, 1},
    {"vorn_term_highlight_color", (void *)&vorn_term_highlight_color, 0},
    {"vorn_term_inputs", (void *)&vorn_term_inputs, 0},
    {"vorn_term_inputs_disabled", (void *)&vorn_term_inputs_disabled, 0},
    {"vorn_term_normal_color", (void *)&vorn_term_normal_color, 0},
    {"vorn_term_outputs", (void *)&vorn_term_outputs, 0},
    {"vorn_term_outputs_disabled", (void *)&vorn_term_outputs_disabled, 0},
    {"vorn_term_poll_usb", (void *)&vorn_term_poll_usb, 0},
    {"vorn_tsc_rate", (void *)&vorn_tsc_rate, 0},
    {"vorn_unregister_command", (void *)&vorn_unregister_command, 1},
    {"vorn_vprintf", (void *)&vorn_vprintf, 1},
    {"vorn_vsnprintf", (void *)&vorn_vsnprintf, 1},
    {"vorn_xasprintf", (void *)&vorn_xasprintf, 1},
    {"vorn_xputs", (void *)&vorn_xputs, 0},
    {"vorn_xvasprintf", (void *)&vorn_xvasprintf, 1},
    {"vorn_zalloc", (void *)&vorn_zalloc, 1},
};
// The size has to be taken here, where the initialiser is visible: kern.h declares the array
// without a bound, so other files cannot work it out and must use this constant. It follows the
// table by itself, so a new row needs no second edit; with three rows it would be 3 and the valid
// indices 0 to 2. The table has no terminating row, so this count is the only mark of its end.
// Both objects are const, which in C++ would keep them local to this file; the extern declarations
// in kern.h are what make them visible elsewhere.
const vorn_size_t vorn_kernel_exports_count = VORN_ARRAY_SIZE(vorn_kernel_exports);

// Registers the table with the module loader, in table order, owned by no module.
void vorn_register_exported_symbols(void) {
  // A kernel name can be resolved through the loader only once its row has been handed over here,
  // so this has to run before a module that refers to kernel symbols is linked. The index has the
  // same unsigned type as the count, so the comparison mixes no signs, and a count of zero would
  // simply register nothing.
  for (vorn_size_t i = 0; i < vorn_kernel_exports_count; i++) {
    // This points into the table and copies nothing. The table and its string literals have static
    // storage, so the name and address passed on below stay valid for as long as the kernel runs,
    // whether or not the loader keeps the pointers. For a data row the address is that of the
    // variable itself, not its current value. With vorn_file_progress_hook, for example, a module
    // gets the location of the hook pointer, stores its own function there, and vorn_file_read
    // picks it up on the next read of a file that has no read hook set.
    const struct vorn_kernel_export *e = &vorn_kernel_exports[i];
    // The flag goes to the loader exactly as the row states it, for example 1 for memcpy and 0 for
    // vorn_errno. The cast to void * in the table has erased the symbol's type, so the compiler
    // cannot compare the flag with what the address really refers to; whoever adds a row has to
    // get it right, and a hook variable counts as data even though it holds a function pointer. A
    // failed registration is treated as fatal because this function returns nothing, so its caller
    // could not learn that a name is missing. Rows before the failing one stay registered, and the
    // message names the row that failed.
    if (vorn_dl_register_symbol(e->name, e->addr, e->isfunc, nullptr) != VORN_ERR_NONE)
      vorn_fatal(N_("cannot register kernel symbol `%s'"), e->name);
  }
}
