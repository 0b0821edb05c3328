# Run by CTest after a test program's tests are discovered (see
# tests/CMakeLists.txt): NYX_LABEL_TESTS names the list variable discovery
# set. Gives every unit test the label `unit` and, by name:
#   timing  a real-time check (it proves a time-out fires on the real clock):
#           runs alone (RUN_SERIAL), so no load beside it decides its result;
#           scripts/test.sh runs these in a pass of their own after the rest.
#   heavy   many connections or much data: at most one at a time (RESOURCE_LOCK),
#           beside the light tests, with ten minutes before CTest ends it
#           (a sanitizer build on a loaded machine takes minutes for them).
# A name containing `_Timing` or `_Heavy` (in its suite or its case) takes the
# label by itself; the lists below name existing tests by regular expression.
set(nyx_timing_tests
  "^platform\\.TEvent\\.WaitForTimesOut$"
  "^platform\\.System\\.TicksRandomAndSecureRandom$"
  "^framework\\.StackHandlerTest\\.ConnectTimeout$"
  "^framework\\.IOHandlerTest\\.ReadTimeouts$"
  "^framework\\.IOHandlerTest\\.ReadLnTimeoutHoldsWhileBytesTrickleIn$"
  "^framework\\.TIdInterceptThrottler\\.BitsPerSecSetsBothDirectionsAndSleeps$"
  "^framework\\.TClientFixture\\.ReadsWithATimeOut$"
  "^framework\\.TnyxFw_IO_Engine\\.AListenerOutOfDescriptorsBacksOff$"
  "^http\\.HTTPClient\\.MultipartWithoutItsTerminatorWaitsForTheReadTimeOut$"
  "^http\\.HTTPSession\\.ACleanerEndsIdleSessionsAndAllAtItsEnd$"
  "^http\\.THTTPServerFixture\\.TheCleanerWaitsForTheRequestsThatHoldASession$"
  "^websocket\\.Types/WSServerEngine\\.ASilentSocketIsDroppedAfterTheHandshakeTime/"
  "^toolkit\\.TnyxFw_IO_Engine_OpenSSL\\.HandshakeTimeOutClosesSilentAndHalfwayConnections$"
  "^websocket\\.ClientComponent\\.WatchDogStopsAfterItsAttempts$"
  "^websocket\\.WSServer\\.HeartBeatPingsAndDropsASilentPeer$"
  "^websocket\\..*ClientComponentTest\\.WatchDogReconnectsAfterTheServerCameBack/"
)
set(nyx_heavy_tests
  "^framework\\.TIdTCPServerHold\\."
  "^framework\\.TnyxFw_IO_Engine\\.ServesManyClientsFromItsOwnThreadsAndReleasesEverything$"
  "^framework\\.TIdTCPServerLimits\\.MaxConnectionsHoldsUnderABurst$"
  "^framework\\.OutboundTest\\.AQueueThatStandsStillPastItsStallTimeOutFails$"
  "^framework\\.OutboundTest\\.DetachSendsWhatWaitsThenRefusesWrites$"
  "^framework\\.OutboundTest\\.APeerThatResetsFailsTheQueue$"
  "^websocket\\.WSServer\\.ClientThatNeverReadsDoesNotStallABroadcast$"
  "^websocket\\.WSServerGroupsLoopback\\."
  "^toolkit\\.LogFileBaseTest\\.WritersOfOneFileNeverMixInsideALine$"
)

foreach(nyx_test IN LISTS ${NYX_LABEL_TESTS})
  set(nyx_labels unit)
  set(nyx_timing FALSE)
  set(nyx_heavy FALSE)
  if(nyx_test MATCHES "_Timing")
    set(nyx_timing TRUE)
  endif()
  if(nyx_test MATCHES "_Heavy")
    set(nyx_heavy TRUE)
  endif()
  foreach(nyx_pattern IN LISTS nyx_timing_tests)
    if(nyx_test MATCHES "${nyx_pattern}")
      set(nyx_timing TRUE)
    endif()
  endforeach()
  foreach(nyx_pattern IN LISTS nyx_heavy_tests)
    if(nyx_test MATCHES "${nyx_pattern}")
      set(nyx_heavy TRUE)
    endif()
  endforeach()
  if(nyx_timing)
    list(APPEND nyx_labels timing)
    set_tests_properties("${nyx_test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
  if(nyx_heavy)
    list(APPEND nyx_labels heavy)
    set_tests_properties("${nyx_test}" PROPERTIES RESOURCE_LOCK heavy TIMEOUT 600)
  endif()
  if(nyx_timing OR nyx_heavy)
    set_tests_properties("${nyx_test}" PROPERTIES LABELS "${nyx_labels}")
  endif()
endforeach()
