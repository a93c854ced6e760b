# The sealing TA's sources, for the OP-TEE TA dev kit (see Makefile).
global-incdirs-y += .
global-incdirs-y += include
srcs-y += sealing_ta.c
srcs-y += sealing_state.c
srcs-y += sealing_blob.c
srcs-y += sealing_gcm.c
srcs-y += sealing_tag_shift.c
srcs-y += sealing_selftest.c

# The TA is written in ISO C11 (the dev kit defaults to gnu11); it already warns with
# -Wall -Wextra and more, named here so that no dev kit can leave them out.
cflags-y += -std=c11 -Wall -Wextra

# CFG_SEALING_REQUIRE_RPMB=y (on make's command line or in the environment): the counters and
# the watermark live in replay-protected storage or the TA refuses to start; it never keeps
# them in REE FS. Choose it for every device whose OP-TEE has RPMB (ta/README.md, Storage).
ifeq ($(CFG_SEALING_REQUIRE_RPMB),y)
cppflags-y += -DCFG_SEALING_REQUIRE_RPMB=1
endif
