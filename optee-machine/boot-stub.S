/*
 * The first code the QEMU machine runs (-machine virt,secure=on -bios bios.bin), in place
 * of a boot ROM and TF-A: QEMU maps bios.bin (this stub, then OP-TEE's tee-raw.bin) at 0
 * in secure flash and starts CPU 0 here, in secure SVC mode with the MMU off.
 *
 * The stub copies OP-TEE to the address it was linked for and enters it as a 32-bit
 * loader hands over to OP-TEE: r0 = 0 (no pager), r1 = 0, r2 = the device tree QEMU
 * put at the bottom of RAM, lr = where the normal world starts. OP-TEE adds its nodes to
 * that device tree, sets itself up as secure monitor and TEE, and returns to lr in
 * non-secure SVC mode with r2 still pointing at the device tree: there, QEMU's loader has
 * put the Linux zImage (boot() in optee-machine/boot.sh, -device loader).
 *
 * Only one CPU is started: the others wait here for good (run with -smp 1).
 */
#ifndef TEE_LOAD_ADDR
#define TEE_LOAD_ADDR 0x0e100000 /* tee.elf's entry (the build passes it) */
#endif
#ifndef DTB_ADDR
#define DTB_ADDR 0x40000000 /* QEMU's device tree, at the start of RAM */
#endif
#ifndef NS_ENTRY
#define NS_ENTRY 0x48400000 /* the zImage; it relocates itself */
#endif

	.arm
	.syntax unified
	.text
	.globl _start
_start:
	mrc	p15, 0, r0, c0, c0, 5	/* MPIDR */
	ands	r0, r0, #0xff
	bne	secondary
	ldr	r0, =tee_image		/* the stub runs where it is linked: at 0 */
	ldr	r1, =TEE_LOAD_ADDR
	ldr	r2, =tee_image_end
copy:	ldr	r3, [r0], #4
	str	r3, [r1], #4
	cmp	r0, r2
	blo	copy
	dsb
	isb
	mov	r0, #0
	mov	r1, #0
	ldr	r2, =DTB_ADDR
	mov	r3, #0
	ldr	lr, =NS_ENTRY
	ldr	r4, =TEE_LOAD_ADDR
	bx	r4
secondary:
	wfi
	b	secondary
	.ltorg

	.balign 16
tee_image:
	.incbin TEE_BIN
	.balign 4
tee_image_end:
