# The counter TA's sources, for the OP-TEE TA dev kit (see Makefile).
global-incdirs-y += .
global-incdirs-y += include
srcs-y += counter_ta.c

# The TA is written in ISO C11 (the dev kit defaults to gnu11); it already warns with
# -Wall -Wextra and more, named here so that no dev kit can leave them out.
cflags-y += -std=c11 -Wall -Wextra
