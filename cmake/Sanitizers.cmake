# Checking builds: -DHV_SANITIZE=address,undefined (or thread) instruments every target of the
# build. A finding ends the program that made it, so a test with one fails. Test runs read the
# options and the leak suppressions from tests/sanitizers/.
set(HV_SANITIZE "" CACHE STRING "Sanitizers of a checking build: address,undefined or thread; empty for none")
# How many times slower a checking build does the same work: waits for long work (a test's data
# rows, moving many bytes) are stretched by it there (tests/support/CheckingBuild.h).
set(HV_CHECKING_SLOWDOWN 1)

if(HV_SANITIZE)
  string(REPLACE "," ";" hv_sanitizers "${HV_SANITIZE}")
  if("thread" IN_LIST hv_sanitizers AND "address" IN_LIST hv_sanitizers)
    message(FATAL_ERROR "HV_SANITIZE: thread cannot be combined with address")
  endif()
  add_compile_options(-fsanitize=${HV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${HV_SANITIZE})
  if("thread" IN_LIST hv_sanitizers)
    set(HV_CHECKING_SLOWDOWN 8)
  else()
    set(HV_CHECKING_SLOWDOWN 4)
  endif()
  add_compile_definitions(HV_SANITIZED=1)
  set(hv_sanitizer_dir ${PROJECT_SOURCE_DIR}/tests/sanitizers)
  # The software GL driver keeps memory in its globals and is unloaded before the leak check, which
  # then reports that memory with no owner to name: loaded from the start, it stays until the end.
  set(hv_gl_driver /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/dri/swrast_dri.so)
  set(hv_gl_preload)
  set(hv_link_order)
  if("address" IN_LIST hv_sanitizers AND EXISTS ${hv_gl_driver})
    set(hv_gl_preload "LD_PRELOAD=${hv_gl_driver}")
    set(hv_link_order ":verify_asan_link_order=0")
  endif()
  # Qt Test ends a test function after five minutes; here the same function runs slower.
  math(EXPR hv_function_timeout_ms "300000 * ${HV_CHECKING_SLOWDOWN}")
  # What every address-checked test runs with; a test may add detect_leaks of its own.
  set(HV_ASAN_OPTIONS "detect_stack_use_after_return=0:strict_init_order=1:abort_on_error=0${hv_link_order}")
  set(HV_SANITIZER_TEST_ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:${HV_ASAN_OPTIONS}"
    ${hv_gl_preload}
    "LSAN_OPTIONS=suppressions=${hv_sanitizer_dir}/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "TSAN_OPTIONS=suppressions=${hv_sanitizer_dir}/tsan.supp:second_deadlock_stack=1:halt_on_error=0:exitcode=66"
    "QTEST_FUNCTION_TIMEOUT=${hv_function_timeout_ms}")
else()
  set(HV_SANITIZER_TEST_ENVIRONMENT)
endif()
