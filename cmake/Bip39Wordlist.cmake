# Embeds the BIP-39 English word list from Debian's python3-mnemonic, refusing any file whose
# SHA-256 differs from the published one.
set(QUORVANE_BIP39_SHA256 "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda")
if(NOT EXISTS "${QUORVANE_BIP39_WORDLIST}")
  message(FATAL_ERROR "BIP-39 word list not found at ${QUORVANE_BIP39_WORDLIST} (install python3-mnemonic)")
endif()
file(SHA256 "${QUORVANE_BIP39_WORDLIST}" _bip39_hash)
if(NOT _bip39_hash STREQUAL QUORVANE_BIP39_SHA256)
  message(FATAL_ERROR "BIP-39 word list ${QUORVANE_BIP39_WORDLIST} has SHA-256 ${_bip39_hash}, expected ${QUORVANE_BIP39_SHA256}")
endif()
file(STRINGS "${QUORVANE_BIP39_WORDLIST}" _bip39_words)
list(LENGTH _bip39_words _bip39_count)
if(NOT _bip39_count EQUAL 2048)
  message(FATAL_ERROR "BIP-39 word list has ${_bip39_count} words, expected 2048")
endif()
set(_bip39_body "")
foreach(w ${_bip39_words})
  string(APPEND _bip39_body "    \"${w}\",\n")
endforeach()
set(_bip39_out "${CMAKE_BINARY_DIR}/generated/bip39_english.cpp")
file(CONFIGURE OUTPUT "${_bip39_out}" CONTENT
"// Generated at configure time from the BIP-39 English word list. Do not edit.
#include <array>
#include <string_view>

namespace quorvane::crypto::bip39 {
extern const std::array<std::string_view, 2048> kEnglishWords;
const std::array<std::string_view, 2048> kEnglishWords = {
${_bip39_body}};
}  // namespace quorvane::crypto::bip39
" @ONLY)
set(QUORVANE_GENERATED_SOURCES ${QUORVANE_GENERATED_SOURCES} "${_bip39_out}")
