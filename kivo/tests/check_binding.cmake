# kivo imports exactly one function of keyloom, bound when the program loads:
# against a library without that function the loader refuses to start it.
foreach(var KIVO STAND_IN_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(COMMAND nm -D --undefined-only ${KIVO}
                OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${KIVO}")
endif()
string(REGEX MATCHALL "RSA_[A-Za-z]+" imports "${undefined}")
if(NOT imports STREQUAL "RSA_BatchGenerateDevices")
  message(FATAL_ERROR "kivo must import only RSA_BatchGenerateDevices, imports: ${imports}")
endif()

execute_process(COMMAND readelf -d ${KIVO} OUTPUT_VARIABLE dynamic)
if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*libkeyloom\\.so\\.1")
  message(FATAL_ERROR "kivo does not need libkeyloom.so.1:\n${dynamic}")
endif()
if(NOT dynamic MATCHES "BIND_NOW" AND NOT dynamic MATCHES "Flags:[^\n]*NOW")
  message(FATAL_ERROR "kivo is not linked for immediate binding:\n${dynamic}")
endif()
# LD_LIBRARY_PATH comes before RUNPATH but after RPATH.
if(dynamic MATCHES "\\(RPATH\\)")
  message(FATAL_ERROR "kivo carries RPATH, which would hide the stand-in library")
endif()

# Should the loader accept the stand-in, the dialog would open on the
# offscreen platform and wait for input; the timeout turns that into a failure.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${STAND_IN_DIR} QT_QPA_PLATFORM=offscreen ${KIVO}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
if(NOT rc EQUAL 127)
  message(FATAL_ERROR "expected the loader to refuse kivo (exit 127), got: ${rc}\n${out}${err}")
endif()
if(NOT err MATCHES "undefined symbol: RSA_BatchGenerateDevices")
  message(FATAL_ERROR "refused for another reason:\n${err}")
endif()
if(NOT out STREQUAL "")
  message(FATAL_ERROR "kivo ran before the loader refused it:\n${out}")
endif()
