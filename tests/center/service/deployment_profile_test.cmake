# The field-pilot build's deployment file: the generator (SCRIPT) makes the
# profile's source from the sample (SAMPLE) and refuses malformed copies of it,
# naming the member, without writing anything. Files go to WORK.
# cmake -D SCRIPT=<deployment_profile.cmake> -D SAMPLE=<json> -D WORK=<dir> -P <this>
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(READ ${SAMPLE} sample)
set(out ${WORK}/center_profile.cpp)
set(failures 0)

function(generate deployment result_var output_var)
  file(REMOVE ${out})
  execute_process(COMMAND ${CMAKE_COMMAND} -D DEPLOYMENT=${deployment} -D OUT=${out} -P ${SCRIPT}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_var} ${result} PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

function(fail message)
  message(SEND_ERROR "${message}")
endfunction()

# The sample: every value lands in the source, with the fixed record's helper.
generate(${SAMPLE} result output)
if(NOT result EQUAL 0)
  fail("the sample was refused:\n${output}")
else()
  file(READ ${out} source)
  foreach(path commercialOrigin authorityOrigin platformOrigin platformTlsSpkiSha256DER
               tlsSpkiSha256DER "authorityPublicKey;key_id" "authorityPublicKey;public_key")
    string(JSON value GET "${sample}" ${path})
    string(FIND "${source}" "\"${value}\"" at)
    if(at EQUAL -1)
      fail("${path} \"${value}\" is not in the generated source")
    endif()
  endforeach()
  string(JSON key_id MEMBER "${sample}" commercialPublicKeys 0)
  string(JSON key GET "${sample}" commercialPublicKeys ${key_id})
  string(FIND "${source}" "{\"${key_id}\", \"${key}\"}" at)
  if(at EQUAL -1)
    fail("commercialPublicKeys is not in the generated source")
  endif()
  foreach(expected "field_pilot_profile(" "kFieldPilotProfileId" "bool has_profile()")
    string(FIND "${source}" "${expected}" at)
    if(at EQUAL -1)
      fail("the generated source lacks ${expected}")
    endif()
  endforeach()
endif()

# refused(<expected part of the message> SET <path...> <json value>
#                                       | REMOVE <path...> | TEXT <file text> | MISSING)
set(case 0)
function(refused expected operation)
  math(EXPR number "${case} + 1")
  set(case ${number} PARENT_SCOPE)
  set(deployment ${WORK}/case-${number}.json)
  if(operation STREQUAL "MISSING")
    file(REMOVE ${deployment})
  elseif(operation STREQUAL "TEXT")
    file(WRITE ${deployment} "${ARGN}")
  else()
    string(JSON changed ${operation} "${sample}" ${ARGN})
    file(WRITE ${deployment} "${changed}")
  endif()
  generate(${deployment} result output)
  string(REPLACE "\n" " " flat "${output}")
  string(REGEX REPLACE " +" " " flat "${flat}")
  string(FIND "${flat}" "${expected}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    fail("case ${number} (${operation} ${ARGN}): expected a refusal with \"${expected}\", got status ${result}:\n${output}")
  endif()
  if(EXISTS ${out})
    fail("case ${number} (${operation} ${ARGN}): a refused file still wrote the source")
  endif()
endfunction()

refused("not a JSON object" TEXT "{\"authorityOrigin\": ")
refused("not a JSON object" TEXT "[]")
refused("unknown member \"tlsCaFile\"" SET tlsCaFile [["central-ca.pem"]])
refused("platformOrigin is missing" REMOVE platformOrigin)
refused("authorityPublicKey is missing" REMOVE authorityPublicKey)
refused("tlsSpkiSha256DER must be a text" SET tlsSpkiSha256DER 12)
refused("authorityOrigin must be \"https://\" and a lower-case host" SET authorityOrigin [["http://central.ejemplo.test"]])
refused("commercialOrigin must be \"https://\"" SET commercialOrigin [["https://central.ejemplo.test:8443"]])
refused("platformOrigin must be \"https://\"" SET platformOrigin [["https://cuentas.ejemplo.test/"]])
refused("platformOrigin must be \"https://\"" SET platformOrigin [["https://yo@cuentas.ejemplo.test"]])
refused("authorityOrigin must be \"https://\"" SET authorityOrigin [["https://Central.ejemplo.test"]])
refused("authorityOrigin must be \"https://\"" SET authorityOrigin [["https://central..test"]])
refused("commercialOrigin must equal authorityOrigin" SET commercialOrigin [["https://campo.ejemplo.test"]])
refused("platformOrigin must be on another host" SET platformOrigin [["https://central.ejemplo.test"]])
refused("tlsSpkiSha256DER must be 64 lower-case" SET tlsSpkiSha256DER
        [["733788A189F410FB878E53A3D1E3E160AFE9F58E84A836274BED44D47B18D184"]])
refused("platformTlsSpkiSha256DER must be 64 lower-case" SET platformTlsSpkiSha256DER
        [["8e35bde91c4509ed107142945721e98181a708da43c472ef9d3d2d50077df1b"]])
refused("commercialPublicKeys must be an object with one key id" SET commercialPublicKeys [[{}]])
refused("commercialPublicKeys must be an object with one key id" SET commercialPublicKeys
        [[{"a56145270ce6b3be": "pTDNdT+hS4eBfBDAONRWhFm5ZTlHkOWVfOY0EaKBT68=",
           "b56145270ce6b3be": "pTDNdT+hS4eBfBDAONRWhFm5ZTlHkOWVfOY0EaKBT68="}]])
refused("key id of commercialPublicKeys must be 16" SET commercialPublicKeys
        [[{"A56145270CE6B3BE": "pTDNdT+hS4eBfBDAONRWhFm5ZTlHkOWVfOY0EaKBT68="}]])
refused("key id of commercialPublicKeys must be 16" SET commercialPublicKeys
        [[{"a56145270ce6b3b": "pTDNdT+hS4eBfBDAONRWhFm5ZTlHkOWVfOY0EaKBT68="}]])
refused("must be standard base64 with padding" SET commercialPublicKeys
        [[{"a56145270ce6b3be": "pTDNdT-hS4eBfBDAONRWhFm5ZTlHkOWVfOY0EaKBT68="}]])
refused("must be standard base64 with padding" SET commercialPublicKeys
        [[{"a56145270ce6b3be": "pTDNdT+hS4eBfBDAONRWhFm5ZTlHkOWVfOY0EaKBT68"}]])
# 44 characters, but the last one carries bits that 32 bytes do not have.
refused("must be standard base64 with padding" SET commercialPublicKeys
        [[{"a56145270ce6b3be": "pTDNdT+hS4eBfBDAONRWhFm5ZTlHkOWVfOY0EaKBT69="}]])
refused("authorityPublicKey must be an object of exactly" SET authorityPublicKey
        [[{"alg": "Ed25519", "key_id": "tx-5c77d7fd8f51ed0c2a913e46"}]])
refused("authorityPublicKey must be an object of exactly" SET authorityPublicKey
        [["tx-5c77d7fd8f51ed0c2a913e46"]])
refused("authorityPublicKey.alg must be \"Ed25519\"" SET authorityPublicKey alg [["EdDSA"]])
refused("authorityPublicKey.key_id must be \"tx-\"" SET authorityPublicKey key_id
        [["tx-5c77d7fd8f51ed0c2a913e4"]])
refused("authorityPublicKey.key_id must be \"tx-\"" SET authorityPublicKey key_id
        [["tk-5c77d7fd8f51ed0c2a913e46"]])
refused("authorityPublicKey.public_key must be base64url" SET authorityPublicKey public_key
        [["zDRs6KE0j_Lg3A1-GkvlkwXncgm73Cv6f0QUvfiZbHE="]])
refused("authorityPublicKey.public_key must be base64url" SET authorityPublicKey public_key
        [["zDRs6KE0j/Lg3A1+GkvlkwXncgm73Cv6f0QUvfiZbHE"]])
refused("no such file" MISSING)
