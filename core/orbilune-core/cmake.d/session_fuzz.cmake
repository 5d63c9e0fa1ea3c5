# The session's handling of decrypted records (reassembly, media parsing,
# control and input decoding, the protocol state machine) behind a fixed
# transport. Built from the socket-free sources alone.
orbilune_add_fuzzer(NAME core_fuzz_session
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/session_fuzz.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/session/records.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/session/session_core.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/handshake/noise.cpp
  LIBS orbilune_proto orbilune_base OpenSSL::Crypto fmt::fmt)
if(TARGET core_fuzz_session)
  target_include_directories(core_fuzz_session PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src ${ASIO_INCLUDE_DIR})
  target_compile_definitions(core_fuzz_session PRIVATE ASIO_NO_DEPRECATED)
endif()
