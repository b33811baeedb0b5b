# Configures the project for one's own account service (naming only it, the coordinator's pin and
# an update service of its own) and checks the addresses of the generated header: the ones left
# empty follow the account service. Run by ctest:
#   cmake -DSOURCE=... -DBUILD=... -DGENERATOR=... -P own_service_test.cmake
set(pin "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef")
execute_process(
  COMMAND ${CMAKE_COMMAND} --fresh -G "${GENERATOR}" -S ${SOURCE} -B ${BUILD} -DPELLMORA_TESTS=OFF
          -DPELLMORA_ACCOUNT_URL=https://id.example.net:8443 -DPELLMORA_COORDINATOR_PIN=${pin}
          -DPELLMORA_UPDATE_URL=https://updates.example.net
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configure step failed (${status}):\n${err}")
endif()
file(READ ${BUILD}/generated/internal/shared/services/services.h header)
foreach(line
    "kAccountURL = \"https://id.example.net:8443\""
    "kCoordinator = \"id.example.net:40001\""
    "kCoordinatorPin = \"${pin}\""
    "kAccountWebsite = \"https://id.example.net:8443\""
    "kUpdateURL = \"https://updates.example.net\""
    "kUpdateWebsite = \"https://id.example.net:8443\""
    "kLobbyHost = \"lobby-v2-cdn.klei.com\""
    "kWhatIsMyIPHost = \"api.ipify.org\"")
  string(FIND "${header}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "services.h lacks ${line}:\n${header}")
  endif()
endforeach()
