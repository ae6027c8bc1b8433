# Debian's usual hardening for every library and program that ships:
# stack protector, format checks, _FORTIFY_SOURCE=2, full RELRO with immediate
# binding (and PIE programs, the compiler's default on Debian). Applied to the
# shipped targets only; tests and benchmarks are built as before.
#
# _FORTIFY_SOURCE needs optimisation (glibc warns at -O0, and Debian leaves it
# out of unoptimised builds for that reason), so a Debug build goes without
# it. The sanitizer and fuzz builds go without it as well: the sanitizers'
# own checks replace the fortified functions and do not see through them.
# Every target whose objects end up in a shipped file, the static parts
# included (the agent's objects live in brenmoor_agent_parts).
set(BRENMOOR_SHIPPED_TARGETS brenmoor_core Brenmoor Log Corvane Tressa Mirrovan BrenmoorAgent
                             brenmoor_agent_parts)

if(BRENMOOR_SANITIZE OR BRENMOOR_TSAN OR BRENMOOR_FUZZ)
  set(BRENMOOR_HARDEN_FORTIFY OFF)
else()
  set(BRENMOOR_HARDEN_FORTIFY ON)
endif()
set(brenmoor_optimised
    "$<OR:$<CONFIG:Release>,$<CONFIG:RelWithDebInfo>,$<CONFIG:MinSizeRel>>")

foreach(target IN LISTS BRENMOOR_SHIPPED_TARGETS)
  if(NOT TARGET ${target})
    continue()
  endif()
  target_compile_options(${target} PRIVATE
    -fstack-protector-strong -Wformat -Werror=format-security)
  if(BRENMOOR_HARDEN_FORTIFY)
    target_compile_options(${target} PRIVATE
      "$<${brenmoor_optimised}:-U_FORTIFY_SOURCE>" "$<${brenmoor_optimised}:-D_FORTIFY_SOURCE=2>")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endif()
endforeach()

# What the installed files must show; tests/hardening checks them.
if(BRENMOOR_HARDEN_FORTIFY)
  set(BRENMOOR_EXPECT_FORTIFY "${brenmoor_optimised}")
else()
  set(BRENMOOR_EXPECT_FORTIFY 0)
endif()
