# What a program costs before it does anything: every shared library it needs is opened,
# mapped and relocated at each start, which for a one-shot tool is most of its run time.
#
# - Symbols are hidden unless a header exports them (the TEE Client and Internal Core APIs),
#   so that calls inside a library are direct and its dynamic symbol table stays small.
# - Every function and object in a section of its own, and sections nothing refers to are
#   left out of the link.
# - A library named on the link line but not used is not recorded as needed.
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
add_compile_options(-ffunction-sections -fdata-sections)
add_link_options(LINKER:--as-needed LINKER:--gc-sections)

# keystow_static_runtime(<target>): the C++ run-time and GCC's support library linked into
# the target, so that it loads neither libstdc++ nor libgcc_s. Only what the target uses is
# linked. Instrumented builds keep the shared run-time their sanitizer runtimes expect.
function(keystow_static_runtime target)
  if(NOT KEYSTOW_SANITIZE AND NOT KEYSTOW_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
