# Read by ctest once the discovered tests are declared. The tests below hold gigabytes at once under
# AddressSanitizer (their peak resident memory there, measured, in GB rounded up). Each asks for that
# many "memory_gb" slots, and the test run gives its AddressSanitizer stage a budget of them
# (scripts/test.sh, --resource-spec-file), so that they never all start together and exhaust the
# machine's memory: ctest starts the longest tests first, and these are among the longest. A run
# without a resource file (a plain ctest) ignores the requests.
set(qrv_memory_heavy
  GpuOps.LargeActivationsSpanTwoRanges 5
  PromptToolsSegvolDevice.AutoGpuAndNoDriver 4
  SegvolGpu.ForwardMatchesTheCpuEncoder 4
  SegvolGpu.DevPassOnTheGpu 4
  GpuUNet.FullSizeTileWithTwentyFiveClasses 3
  DecodingGpu.HeadMemoryAndEncodingMatchTheHost 3
  EncoderGpu.LevelsMatchTheHost 3
  EncoderStandin.DevCommandPrintsEachLevel 3
  Medsam2CommandGpu.PreviewsOnTheGpu 3
  Medsam2SliceCommand.WritesLogitsAndPrintsScores 3)
while(qrv_memory_heavy)
  list(POP_FRONT qrv_memory_heavy qrv_test qrv_gb)
  set_tests_properties(${qrv_test} PROPERTIES RESOURCE_GROUPS "memory_gb:${qrv_gb}")
endwhile()
