// SPDX-License-Identifier: GPL-3.0-or-later
// The firmware entry. The firmware calls it with the Microsoft x64 convention:
// image handle in %rcx, system table in %rdx. Both are kept for the whole run,
// the stack is aligned for the C++ code, and the main driver never returns.
// The hosted runner enters through the same code under its own name.

	.text
	.globl	_start
	.globl	start
	.globl	vorn_hosted_entry
	.type	_start, @function
	.type	start, @function
	.type	vorn_hosted_entry, @function
_start:
start:
vorn_hosted_entry:
	movq	%rcx, vorn_efi_image_handle(%rip)
	movq	%rdx, vorn_efi_system_table(%rip)
	andq	$-16, %rsp
	// A null frame pointer ends backtraces here.
	xorl	%ebp, %ebp
	call	vorn_main
1:	jmp	1b
	.size	_start, . - _start
	.size	start, . - start
	.size	vorn_hosted_entry, . - vorn_hosted_entry

	.section .note.GNU-stack,"",@progbits
