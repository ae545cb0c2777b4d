# Passwords and session tokens: VerifyToken and CreateToken beside a bare HMAC, and bcrypt's Hash
# and Verify beside a bare crypt_rn loop at the same cost.
if(TARGET tallywise_jwt AND TARGET tallywise_bcrypt)
  add_executable(identity_bench ${CMAKE_CURRENT_LIST_DIR}/identity_bench.cpp)
  target_link_libraries(identity_bench PRIVATE tallywise_jwt tallywise_bcrypt crypt OpenSSL::Crypto
                        benchmark::benchmark)
endif()
