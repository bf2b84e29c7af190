# Tests that open thousands of loopback sockets or fill a listen backlog on purpose: run one at a
# time, so that none of them sees another's flood. A test renamed in its source is renamed here too
# (ctest refuses a property of a test it does not have).
foreach(name
    McpEndpointLimitsTest.EndlessHeadsAndBodiesAreRefusedAndClosedOnEveryRoute
    McpEndpointLimitsTest.TooManyHeaderFieldsGet431AndAClose
    McpEndpointLimitsTest.DrippingSocketsHoldNeitherRealCallsNorCommands
    McpEndpointLimitsTest.FloodsPastTheConnectionCapLeaveRealCallsAndTheStoreWorking
    McpEndpointLimitsTest.PipelinedAndBurstingRequestsAreAllAnswered
    McpListenerTest.ABurstOfConnectsWaitsInTheBacklogUntilServed
    McpListenerTest.AtTheConnectionCapTheOldestWaitingConnectionsMakeRoom
    McpListenerTest.ARequestThatTakesTooLongGets408AndAClose)
  set_tests_properties(${name} PROPERTIES RESOURCE_LOCK loopback_socket_floods)
endforeach()
