# Read by ctest after every test program has listed its tests (see tests/CMakeLists.txt): the
# slots each test takes out of the four a core has. A test takes four (one a core) unless it is
# named here. Those that mostly wait take one (they used under a third of a core over a whole run)
# or two (under half), except where a test times something: a test that waits a bounded time for
# an answer keeps its core. The scans that must read thousands of relay events within one pass
# take eight, two cores to themselves: beside other tests a pass ran out of time and named a
# relay. A test added later takes four until it is measured.
set(test_slots_1
    "^DiscoverBackOff\\.ARelayThatDropsRightAfterItOpensIsBackedOffAndNamed( |$)"
    "^DiscoverBudget\\.TheFirstPassBoundsTheOpeningOfTheRelays( |$)"
    "^DiscoverJunk\\.AFallbackLimitAtTheTakesSecondIsNamedNeverBelieved( |$)"
    "^DiscoverMeeting\\.MakerAndTakerMeetAndTheTicketDialsTheMakersOnion( |$)"
    "^DiscoverOffer/ExpiringTake\\.IsRefusedAndTheMakerMeetsTheGenuineTakeAfterIt/ExpiredOnArrival( |$)"
    "^DiscoverOffer/ExpiringTake\\.IsRefusedAndTheMakerMeetsTheGenuineTakeAfterIt/ExpiringBeforeItsReplyCouldReachTheRelays( |$)"
    "^DiscoverOffer/ExpiringTake\\.IsRefusedAndTheMakerMeetsTheGenuineTakeAfterIt/ExpiringBetweenAcceptanceAndReply( |$)"
    "^DiscoverOffer/ExpiringTake\\.IsRefusedAndTheMakerMeetsTheGenuineTakeAfterIt/ExpiringBetweenAcceptanceAndReplyBeforeAGenuineTakeOfTheSamePass( |$)"
    "^DiscoverOffer/ExpiringTake\\.IsRefusedAndTheMakerMeetsTheGenuineTakeAfterIt/ExpiringDuringTheScan( |$)"
    "^DiscoverOffer/ExpiringTake\\.IsRefusedAndTheMakerMeetsTheGenuineTakeAfterIt/WithAWindowTooShortForATaker( |$)"
    "^DiscoverOffer/RefusedReply\\.EndsThatRendezvousOnlyAndTheMakerMeetsTheNextTake/OneRelayRefusesItSoTheQuorumIsMissed( |$)"
    "^DiscoverOffer/TakeLoop\\.KeepsTheDeadlineAndBoundsTheOnionsOfOnePass/MeetsTheGenuineTakeBehindThem( |$)"
    "^DiscoverOffer/TakeLoop\\.KeepsTheDeadlineAndBoundsTheOnionsOfOnePass/StopsAtItsDeadline( |$)"
    "^DiscoverServe\\.ATakerWhoNeverDialsIsChargedATakeAndVanish( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/CapsSubscriptionsAtTwenty( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/CutsEveryMessageMidFrame( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/DripsItsUpgrade( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/FloodsPingsAndNeverReads( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/Silent( |$)"
    "^RegtestFeeFloor\\.AFloorAboveTheSwapsFeesEndsInBothRefundsPushedFromTheReserve( |$)"
    "^RegtestFeeFloor\\.AHolderPastItsDeadlineOnlyRefundsWhenTheFloorFalls( |$)"
    "^RegtestFeeFloor\\.ALiveLoopsRefundPushRisesEachBlockUntilABlockTakesIt( |$)"
    "^RegtestFeeFloor\\.ARefundAtAGivenFeerateEndsTheSwapAsARefundNotACompletion( |$)"
    "^RegtestNodeAnswer\\.TheLoopsAskTheChainAgainWhenTheNodeComesBack( |$)"
    "^RegtestNodeFaults\\.ANodeWithoutItsTransactionIndexIsRefusedByName( |$)"
    "^RegtestOnionSwap\\.MakeOnionAndTakeOverFakeTorsEndInCompletion( |$)"
    "^RegtestOutage\\.ALiveSwapReportsTheNodeGoingAndComingOnceAndTheBackstopOnChange( |$)"
    "^RegtestPushCeiling\\.ASmallSwapsRefundPushNeverPaysMoreThanTheRefundBringsBack( |$)"
    "^RegtestRefund\\.KilledPartnerSurvivorRefundsAndRecoverBringsTheKilledRefundHome( |$)"
    "^RegtestRefund\\.RoleRefusedSwapRefundsBothSidesByScriptPath( |$)"
    "^ServeRegtest\\.ASwapLeftOutAtANodeDownStartTakesItsSlotOnceTheNodeAnswers( |$)"
    "^ServeRegtest\\.AnExposedSwapOutlivesTheAcceptThreadAndIsDrivenToItsEnd( |$)"
    "^ServeRegtest\\.KilledMidSwapAndRestartedDrivesTheSwapToItsEnd( |$)")
set(test_slots_2
    "^Children/RegtestChildLeftTheChain\\.TheCoinsItSpentAreHeldAgainAndItsChangeNoLongerCounts/OneCoinOneBlockDeep( |$)"
    "^Children/RegtestChildLeftTheChain\\.TheCoinsItSpentAreHeldAgainAndItsChangeNoLongerCounts/ReserveSpentElsewhere( |$)"
    "^DiscoverJunk\\.JunkAtTheTakesSecondDoesNotHideItFromTheMaker( |$)"
    "^DiscoverJunk/JunkAtTheOffersSecond\\.NeverReadsAsAnEmptyAnswer/OnRelaysThatCutEveryAnswerAt99( |$)"
    "^DiscoverJunk/JunkFlood\\.WithoutProofOfWorkHidesNeitherTheTakeNorTheOffer/CutAt50NewestFirst( |$)"
    "^DiscoverOffer\\.JunkTakesAreCountedInOneLinePerPass( |$)"
    "^DiscoverOffer/RefusedReply\\.EndsThatRendezvousOnlyAndTheMakerMeetsTheNextTake/EveryRelayRefusesIt( |$)"
    "^DiscoverScan\\.AFloodOnOneRelayDoesNotStarveTheOfferTheOthersCarry( |$)"
    "^DiscoverScan\\.EachPassSaysPerRelayHowManyTextsItCouldNotRead( |$)"
    "^DiscoverServe\\.ASettlingTakeDialsTheRendezvousAndHandsOverToTheSwap( |$)"
    "^DiscoverServe\\.TheDiscoveredTicketCarriesSwapTakeIntoTheHandshake( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/ClosesEverySubscriptionForAuth( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/PingsAndDropsSilentClients( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/ServesForgedCopiesListedFirst( |$)"
    "^Discovery/HostileRelayFirst\\.TheScanFindsTheOfferAndMakerAndTakerMeet/ServesForgedCopiesListedLast( |$)"
    "^RegtestAnchorPush\\.UnderTheCeilingTheChildIsPaidFromTheFewestCoinsAndItsRateOnlyRises( |$)"
    "^RegtestDryRun\\.RecoverDryRunLeavesTheDataDirectoryByteForByte( |$)"
    "^RegtestFeeFloor\\.ARevealedCompletionASpikeDroppedIsPushedAndNoOwedEscrowIsRefunded( |$)"
    "^RegtestLedgerFollows\\.AWatchRegistersTheCoinItsSwapPaidWhenItSeesTheExitConfirmed( |$)"
    "^RegtestLostSetup\\.ALostBroadcastAnswerIsGuardedAndRefunded( |$)"
    "^RegtestLostSetup\\.WatchWaitsForTheNodeToGuardASwapKnownOnlyFromItsSidecar( |$)"
    "^RegtestNodeAnswer\\.ANodeThatAnswersOnlyWithErrorsOrNamesNoChainHasNotAnswered( |$)"
    "^RegtestNodeOutage\\.ASwapDoesNotStartWhileTheNodeIsUnreachable( |$)"
    "^RegtestOnboard\\.TheSplitPaysTheNodesFloorForItsSizeAndARefusedOneIsRebuilt( |$)"
    "^RegtestOwedEscrow\\.AnEscrowWhosePartnerCanNeverConfirmIsRefundedAtMaturity/XMaker( |$)"
    "^RegtestOwedEscrow\\.AnEscrowWhosePartnerCanNeverConfirmIsRefundedAtMaturity/XTaker( |$)"
    "^RegtestOwedEscrowAlternative\\.ThePartnerCouldCompleteInsteadOfSpendingItsUnitBack( |$)"
    "^RegtestOwedUnit\\.APartnerThatDoubleSpendsItsSetupInTheMempoolGetsOurSpendBackAtOnce( |$)"
    "^RegtestOwedUnit\\.TheLearnersWatchSpendsNothingBackWhileTheHoldersSetupCanConfirm( |$)"
    "^RegtestPresignedSetup\\.OnceTheSecretIsOutOurSetupGoesOutBesideTheirs/BothOut( |$)"
    "^RegtestRefund\\.WatchOnARestoredBackupFiresAndBumpsTheDeadWalletsRefund( |$)"
    "^RegtestReorg\\.ACompletionBlockedWhileTheirsTookOurEscrowFailsEachCommand( |$)"
    "^RegtestReorg\\.ACompletionLeftOutUntilTheirRefundConfirmedEndsTheSwapAsLostInEachCommand( |$)"
    "^RegtestReorg\\.ACompletionWaitsUntilItsSendersOwnEscrowIsBack( |$)"
    "^RegtestReorg\\.ALearnerWhoseClaimTookTheHoldersEscrowNeverRefundsTheEscrowItOwes( |$)"
    "^RegtestReorg\\.AWatchGuardsUntilTheExitIsSettledDeepAndSendsWhatAReorganisationTookOut( |$)"
    "^RegtestReorg\\.AWatchSendsItsCompletionAgainWhileTheReorganisationLeftItOut( |$)"
    "^RegtestReorg\\.OurEscrowSweptWhileTheirSetupCanNeverReturnEndsTheSwapAsLost( |$)"
    "^RegtestReorg\\.OurWaitingCompletionIsPushedBeforeTheirRefundMatures( |$)"
    "^RegtestReorg\\.RunningSwapLoopsSendTheirSetupsAgainAfterAReorganisation( |$)"
    "^RegtestReorg\\.ThePartnersEscrowRefundedWhileWeWereAwayLeavesUsOurUnit( |$)"
    "^RegtestReorg\\.TheSpendBackOutbidsAnyChildUpToTheUnitAndTheLedgerCountsTheLastOne( |$)"
    "^RegtestReorg\\.WhenTheirSetupCanNeverReturnOurUnitIsSpentBackAndTheSwapEnds( |$)")
set(test_slots_8
    "^DiscoverScan/ServedBesideTheOffer\\."
    "^DiscoverOffer/ServedBesideTheTake\\."
    "^DiscoverMeeting\\.FreeTextsBesideEveryKeyLeaveTheMeetingToItsOwnTime( |$)")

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
