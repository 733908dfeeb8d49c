# TLS tests. The certificate set is made once per run by the tls_certs fixture.
add_test(NAME tls_make_certs
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tls_make_certs.sh ${CMAKE_BINARY_DIR}/tls-certs)
set_tests_properties(tls_make_certs PROPERTIES FIXTURES_SETUP tls_certs TIMEOUT 120)

set(TLS_TEST_HELPERS ${CMAKE_SOURCE_DIR}/tests/helpers/TlsCerts.cpp ${CMAKE_SOURCE_DIR}/tests/helpers/TlsPeer.cpp)

mvks_add_test(tls_layer_test SOURCES tls_layer_test.cpp ${TLS_TEST_HELPERS} CORE TIMEOUT 300)
set_tests_properties(tls_layer_test PROPERTIES FIXTURES_REQUIRED tls_certs)

mvks_add_test(tls_file_checks_test SOURCES tls_file_checks_test.cpp ${TLS_TEST_HELPERS})
set_tests_properties(tls_file_checks_test PROPERTIES FIXTURES_REQUIRED tls_certs)

mvks_add_test(tls_thread_state_test SOURCES tls_thread_state_test.cpp ${TLS_TEST_HELPERS})
set_tests_properties(tls_thread_state_test PROPERTIES FIXTURES_REQUIRED tls_certs)

# Through the exports: the DLL against itself and against openssl peers, and the stress run.
set(TLS_DLL_HELPERS ${TLS_TEST_HELPERS} ${CMAKE_SOURCE_DIR}/tests/helpers/TlsDll.cpp)
mvks_add_test(tls_connection_test SOURCES tls_connection_test.cpp ${TLS_DLL_HELPERS} TIMEOUT 300)
set_tests_properties(tls_connection_test PROPERTIES FIXTURES_REQUIRED tls_certs)

mvks_add_test(tls_stress_test SOURCES tls_stress_test.cpp ${TLS_DLL_HELPERS}
              ${CMAKE_SOURCE_DIR}/tests/helpers/StreamCheck.cpp TIMEOUT 400)
set_tests_properties(tls_stress_test PROPERTIES FIXTURES_REQUIRED tls_certs)

# Contexts shared between sessions, record buffers that follow the traffic, and what KsCleanUp frees.
mvks_add_test(tls_shared_state_test SOURCES tls_shared_state_test.cpp ${TLS_DLL_HELPERS} TIMEOUT 300)
set_tests_properties(tls_shared_state_test PROPERTIES FIXTURES_REQUIRED tls_certs)

# The key log on request, read by tshark from a tcpdump capture on loopback
# (Debian's tshark and tcpdump, installed by the bootstrap). Sets
# "SslKeyLogFile" in HKLM, which every process of the prefix reads at KsInit.
add_test(NAME tls_keylog_test
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tls_keylog.sh ${WINE_PROGRAM} $<TARGET_FILE:ksnc> ${CMAKE_BINARY_DIR}/tls-certs)
set_tests_properties(tls_keylog_test PROPERTIES TIMEOUT 180 ENVIRONMENT "${MVKSAPI_TEST_ENV}"
                     WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin FIXTURES_REQUIRED tls_certs
                     RESOURCE_LOCK registry RUN_SERIAL TRUE)
# What turns the key log on, under a key of the test's own (HKCU), and the key file's descriptor.
mvks_add_test(tls_keylog_settings_test SOURCES tls_keylog_settings_test.cpp CORE TIMEOUT 60)
target_include_directories(tls_keylog_settings_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
# The host-name cases with names of their own (a hosts file in a mount namespace).
add_test(NAME tls_hosts_test COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tls_hosts.sh $<TARGET_FILE:tls_layer_test>)
set_tests_properties(tls_hosts_test PROPERTIES FIXTURES_REQUIRED tls_certs SKIP_RETURN_CODE 77 TIMEOUT 120
    ENVIRONMENT "${MVKSAPI_TEST_ENV}" WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    FAIL_REGULAR_EXPRESSION "wine: Unhandled |Unhandled (exception|page fault)|SKIPPED")
