# Registers a GoogleTest binary with CTest as a few shards rather than one process per test:
# starting a sanitizer-instrumented binary costs more than most of our tests take.
function(mirvak_add_gtest target shards)
  foreach(index RANGE 1 ${shards})
    math(EXPR zero_based "${index} - 1")
    add_test(NAME ${target}.${index} COMMAND ${target})
    set_tests_properties(${target}.${index} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${zero_based}"
      TIMEOUT 900)
  endforeach()
endfunction()
