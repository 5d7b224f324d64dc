# cmake -DSOURCE=DIR -DTESTS=ON|OFF -DKEY=TEXT -P update_key_choice.cmake:
# prints "key=<the key a build so configured carries>", or stops as that
# configuration would.
include(${SOURCE}/cmake/update_key.cmake)
tolvexan_update_key(chosen "${TESTS}" "${KEY}")
message("key=${chosen}")
