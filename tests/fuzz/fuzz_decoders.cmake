# CUE sheet reader and MP3 decoding through libmad.
tsc_add_fuzzer(fuzz_cue SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_cue.cpp ${TSC_ROOT}/analyzer/jobs/cue_sheet.cpp)
pkg_check_modules(FUZZ_MAD IMPORTED_TARGET mad)
if(FUZZ_MAD_FOUND)
  tsc_add_fuzzer(fuzz_mp3 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_mp3.cpp ${TSC_ROOT}/analyzer/decode/mp3_decoder.cpp
                 LIBS PkgConfig::FUZZ_MAD)
endif()
