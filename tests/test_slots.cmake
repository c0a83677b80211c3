# Read by ctest after every test program has listed its tests (see tests/CMakeLists.txt): the
# slots each test takes out of the four a core has. A test takes four (one a core) unless it is
# named here. The discovery tests that mostly wait on their relays take one (they used under a
# third of a core over a whole run) or two (under half). A real-node test keeps its core however
# much it waits: its wallets must keep up with blocks mined on a clock, and with less of a core
# a busy machine left one a step behind what it checks. The scans that must read thousands of
# relay events within one pass take eight, two cores to themselves: beside other tests a pass ran
# out of time and named a relay. A test added later takes four until it is measured.
set(test_slots_1
    "^DiscoverBackOff\\.ARelayThatDropsRightAfterItOpensIsBackedOffAndNamed( |$)"
    "^DiscoverBudget\\.TheFirstPassBoundsTheOpeningOfTheRelays( |$)"
    "^DiscoverJunk\\.AFallbackLimitAtTheTakesSecondIsNamedNeverBelieved( |$)"
    "^DiscoverMeeting\\.MakerAndTakerMeetAndTheTicketDialsTheMakersOnion( |$)"
    "^DiscoverMeeting/StrangerBesideEveryKey\\.MakerAndTakerMeet/QuietRelaysAt500msEachWay( |$)"
    "^DiscoverMeeting/StrangerBesideEveryKey\\.MakerAndTakerMeet/OneFreeEventOf64KiBAKey( |$)"
    "^DiscoverOffer/ExpiringTake\\.IsRefusedAndTheMakerMeetsTheGenuineTakeAfterIt/ExpiredOnArrival( |$)"
    "^DiscoverOffer/ExpiringTake\\.IsRefusedAndTheMakerMeetsTheGenuineTakeAfterIt/ExpiringBeforeItsReplyCouldReachTheRelays( |$)"
    "^DiscoverOffer/ExpiringTake\\.IsRefusedAndTheMakerMeetsTheGenuineTakeAfterIt/ExpiringBetweenAcceptanceAndReply( |$)"
    "^DiscoverOffer/ExpiringTake\\.IsRefusedAndTheMakerMeetsTheGenuineTakeAfterIt/ExpiringBetweenAcceptanceAndReplyBeforeAGenuineTakeOfTheSamePass( |$)"
    "^DiscoverOffer/ExpiringTake\\.IsRefusedAndTheMakerMeetsTheGenuineTakeAfterIt/ExpiringDuringTheScan( |$)"
    "^DiscoverOffer/ExpiringTake\\.IsRefusedAndTheMakerMeetsTheGenuineTakeAfterIt/WithAWindowTooShortForATaker( |$)"
    "^DiscoverOffer/RefusedReply\\.EndsThatRendezvousOnlyAndTheMakerMeetsTheNextTake/OneRelayRefusesItSoTheQuorumIsMissed( |$)"
    "^DiscoverOffer/TakeLoop\\.KeepsTheDeadlineAndBoundsTheOnionsOfOnePass/MeetsTheGenuineTakeBehindThem( |$)"
    "^DiscoverOffer/TakeLoop\\.KeepsTheDeadlineAndBoundsTheOnionsOfOnePass/StopsAtItsDeadline( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/CapsSubscriptionsAtTwenty( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/CutsEveryMessageMidFrame( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/DripsItsUpgrade( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/FloodsPingsAndNeverReads( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/Silent( |$)")
set(test_slots_2
    "^DiscoverJunk\\.JunkAtTheTakesSecondDoesNotHideItFromTheMaker( |$)"
    "^DiscoverJunk/JunkAtTheOffersSecond\\.NeverReadsAsAnEmptyAnswer/OnRelaysThatCutEveryAnswerAt99( |$)"
    "^DiscoverJunk/JunkFlood\\.WithoutProofOfWorkHidesNeitherTheTakeNorTheOffer/CutAt50NewestFirst( |$)"
    "^DiscoverOffer\\.JunkTakesAreCountedInOneLinePerPass( |$)"
    "^DiscoverOffer/RefusedReply\\.EndsThatRendezvousOnlyAndTheMakerMeetsTheNextTake/EveryRelayRefusesIt( |$)"
    "^DiscoverScan\\.AFloodOnOneRelayDoesNotStarveTheOfferTheOthersCarry( |$)"
    "^DiscoverScan\\.EachPassSaysPerRelayHowManyTextsItCouldNotRead( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/ClosesEverySubscriptionForAuth( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/PingsAndDropsSilentClients( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/ServesForgedCopiesListedFirst( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/ServesForgedCopiesListedLast( |$)")
set(test_slots_8
    "^DiscoverScan/ServedBesideTheOffer\\."
    "^DiscoverOffer/ServedBesideTheTake\\."
    "^DiscoverMeeting\\.FreeTextsBesideEveryKeyLeaveTheMeetingToItsOwnTime( |$)"
    "^DiscoverMeeting/StrangerBesideEveryKey\\.MakerAndTakerMeet/ThousandFreeTextsAKeyAt250msEachWay( |$)"
    "^DiscoverMeeting/StrangerBesideEveryKey\\.MakerAndTakerMeet/FourThousandFiveHundredFreeTextsAKeyAt500msEachWay( |$)")

# Set once per test: a second set would add a second group of slots, not replace the first.
foreach(test_slot_list IN LISTS test_slot_lists)
  foreach(test_slot_name IN LISTS ${test_slot_list})
    set(test_slot_count 4)
    foreach(test_slot_weight 1 2 8)
      foreach(test_slot_pattern IN LISTS test_slots_${test_slot_weight})
        if(test_slot_name MATCHES "${test_slot_pattern}")
          set(test_slot_count ${test_slot_weight})
        endif()
      endforeach()
    endforeach()
    set_tests_properties("${test_slot_name}" PROPERTIES RESOURCE_GROUPS "cpu:${test_slot_count}")
  endforeach()
endforeach()
