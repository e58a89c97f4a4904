# The throwaway signer of the tests and the example drives (scripts/make-test-signer), made by the
# openssl command into the build tree at build time: keys are never committed. Targets that use
# its files depend on upman_test_signer; UPMAN_TEST_SIGNER_DIR names the folder.
find_program(UPMAN_OPENSSL openssl REQUIRED)
set(UPMAN_TEST_SIGNER_DIR ${CMAKE_BINARY_DIR}/test-signer)
add_custom_command(
  OUTPUT ${UPMAN_TEST_SIGNER_DIR}/root-ca.pem
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/make-test-signer ${UPMAN_TEST_SIGNER_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/make-test-signer
  COMMENT "Making the test signer with openssl"
  VERBATIM)
add_custom_target(upman_test_signer ALL DEPENDS ${UPMAN_TEST_SIGNER_DIR}/root-ca.pem)
