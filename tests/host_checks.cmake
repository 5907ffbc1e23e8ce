# Checks on the driver code as source: nothing it includes, directly or through project headers,
# is a hosted header. The second test runs the same check over a fixture that does, and passes only
# when the check refuses it.
add_test(NAME driver_code_uses_no_hosted_header
         COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR} -DGENERATED_ROOT=${CMAKE_BINARY_DIR}/generated
                 -P ${CMAKE_SOURCE_DIR}/tests/checks/check_freestanding.cmake)
add_test(NAME hosted_header_check_refuses_hosted_include
         COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_SOURCE_DIR}/tests/checks/hosted_include_fixture
                 -DINCLUDE_ROOT=${CMAKE_SOURCE_DIR} -P ${CMAKE_SOURCE_DIR}/tests/checks/check_freestanding.cmake)
set_tests_properties(hosted_header_check_refuses_hosted_include PROPERTIES
                     PASS_REGULAR_EXPRESSION "hosted header <vector>.*hosted header <")

# The fault sweep's equal check (tools/reliability.py): which stores count as the same.
find_program(ZQ_PYTHON3 python3)
if(ZQ_PYTHON3)
  add_test(NAME reliability_equal_check
           COMMAND ${ZQ_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/tools/reliability_checks_test.py)
endif()
