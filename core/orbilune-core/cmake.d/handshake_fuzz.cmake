# The handshake responder's message processing, fed frames from fuzz bytes.
# Built from the socket-free sources alone, so the fuzz toolchain needs no
# coroutine support from asio.
orbilune_add_fuzzer(NAME core_fuzz_handshake
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/handshake_fuzz.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/handshake/noise.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/handshake/responder.cpp
  LIBS orbilune_proto orbilune_base OpenSSL::Crypto)
if(TARGET core_fuzz_handshake)
  target_include_directories(core_fuzz_handshake PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()
