# Read by ctest after every test program has listed its tests (see tests/CMakeLists.txt): the
# slots each takes out of the four a core has. A test keeps four (one a core), or three when it
# needs the real node, unless it mostly waits: the figures come from the processor time each
# test used over its wall-clock time in a whole run, one slot under a third, two under half. A
# test that starts several busy wallets at once takes a whole core whatever its label says.
set(test_slots_1
    "^Discovery/HostileRelayFirst\\."
    "^DiscoverOffer/(TakeLoop|ExpiringTake|RefusedReply)\\."
    "^Discover(Meeting|BackOff|Budget|Serve)\\."
    "^ServeHostile\\.")
set(test_slots_2
    "^DiscoverJunk\\."
    "^DiscoverOffer\\."
    "^Regtest(FeeFloor|Outage|PushCeiling|Refund|NodeAnswer|DryRun|OwedEscrow|OnionSwap)\\."
    "^ServeHttp\\.")
set(test_slots_4
    "^ServeRegtest\\.TwoServesSwapThroughTheApiToCompletionUnderLoad$")

# Set once per test: a second set would add a second group of slots, not replace the first.
foreach(test_slot_list IN LISTS test_slot_lists)
  foreach(test_slot_name IN LISTS ${test_slot_list})
    if(test_slot_list MATCHES "_node$")
      set(test_slot_count 3)
    else()
      set(test_slot_count 4)
    endif()
    set(test_slot_found FALSE)
    foreach(test_slot_weight 1 2 4)
      foreach(test_slot_pattern IN LISTS test_slots_${test_slot_weight})
        if(NOT test_slot_found AND test_slot_name MATCHES "${test_slot_pattern}")
          set(test_slot_count ${test_slot_weight})
          set(test_slot_found TRUE)
        endif()
      endforeach()
    endforeach()
    set_tests_properties("${test_slot_name}" PROPERTIES RESOURCE_GROUPS "cpu:${test_slot_count}")
  endforeach()
endforeach()
