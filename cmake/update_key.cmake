# The update key that a build carries: the public half of the key that signs
# update manifests, 44 base64 characters, or empty (no update is accepted).
# Only a build with the tests carries the test key (its private half is
# tests/support/update_test.key, there for anyone to sign with); every other
# build, whatever its type, takes only a key of its own.
set(TOLVEXAN_TEST_UPDATE_KEY "em4VmDkBTERZijeejXIHLb8rmUH1XtbJ3MXpztnpYgE=")

# tolvexan_update_key(OUT TESTS KEY): KEY is the key asked for (empty: none),
# TESTS whether the build has the tests; stops the configuration on a key
# that such a build may not carry.
function(tolvexan_update_key out tests key)
  set(chosen "${key}")
  if(NOT tests)
    if(key STREQUAL TOLVEXAN_TEST_UPDATE_KEY)
      message(FATAL_ERROR "only a build with the tests can carry the test update key: give TOLVEXAN_UPDATE_KEY the real one")
    endif()
  elseif(key STREQUAL "")
    set(chosen "${TOLVEXAN_TEST_UPDATE_KEY}")
  endif()
  if(NOT chosen STREQUAL "" AND NOT chosen MATCHES "^[A-Za-z0-9+/]+=?=?$")
    message(FATAL_ERROR "TOLVEXAN_UPDATE_KEY must be base64, not '${key}'")
  endif()
  set(${out} "${chosen}" PARENT_SCOPE)
endfunction()
