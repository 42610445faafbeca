/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The firmware kernel's layout: linked at 0 with the first page left for the
   PE headers that vorn-mkimage writes. The image tool makes the executable
   sections the PE section .text and everything allocated after them the PE
   section .data (with .bss last, so that it costs no room in the file), and
   turns the absolute relocations into base relocations. */
ENTRY(_start)
SECTIONS
{
  . = 0x1000;
  .text : { *(.text .text.*) }
  . = ALIGN(0x1000);
  .data : {
    *(.rodata .rodata.*)
    *(.data .data.*)
    *(.got .got.plt)
  }
  /* Tables of the position-independent link. Nothing reads them at run time;
     the image tool takes the R_X86_64_RELATIVE entries of .rela.dyn as base
     relocations too, which covers words the linker made itself (GOT slots). */
  .rela.dyn : { *(.rela.dyn) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .dynamic : { *(.dynamic) }
  .bss : { *(.bss .bss.*) *(COMMON) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame) *(.interp) }
}
