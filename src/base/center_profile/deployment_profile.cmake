# The field-pilot build's profile from the deployment file: the origins,
# TLS pins and public keys of whoever runs the central platform, which never
# lie in the repository. zivora_deployment_profile(<file> <out>) checks every
# member and writes <out>, the source of the build's `PROFILE`; anything
# missing or malformed stops with a message naming the member.
#
# As a script: cmake -D DEPLOYMENT=<file> -D OUT=<out> -P deployment_profile.cmake
#
# The file is one JSON object with exactly these members:
#   commercialOrigin, authorityOrigin  "https://" and a host (the same origin:
#                                      the field service shares the
#                                      authority's origin and pin)
#   platformOrigin                     "https://" and a host other than theirs
#   tlsSpkiSha256DER,
#   platformTlsSpkiSha256DER           64 lower-case hex digits
#   commercialPublicKeys               {"<16 hex digits>": "<base64 of 32 bytes>"}
#   authorityPublicKey                 {"alg": "Ed25519", "key_id": "tx-<24 hex>",
#                                       "public_key": "<base64url of 32 bytes>"}

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# The last character of 32 bytes in base64 carries 4 bits and two zero bits.
set(_zivora_b64_last "[AEIMQUYcgkosw048]")
set(_zivora_host_label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")

function(_zivora_deployment_refuse file message)
  message(FATAL_ERROR "ZIVORA_DEPLOYMENT ${file}: ${message}")
endfunction()

# Sets <out> to the text of member <name> of <json>; refuses a missing member
# or one that is not a string.
function(_zivora_deployment_text file json name out)
  string(JSON type ERROR_VARIABLE error TYPE "${json}" ${name})
  if(error)
    _zivora_deployment_refuse(${file} "${name} is missing")
  endif()
  if(NOT type STREQUAL "STRING")
    _zivora_deployment_refuse(${file} "${name} must be a text")
  endif()
  string(JSON value GET "${json}" ${name})
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Sets <out> to the host of origin member <name>.
function(_zivora_deployment_origin file json name out)
  _zivora_deployment_text(${file} "${json}" ${name} origin)
  if(NOT origin MATCHES "^https://(${_zivora_host_label}(\\.${_zivora_host_label})*)$")
    _zivora_deployment_refuse(${file}
      "${name} must be \"https://\" and a lower-case host name, without port, path or anything else (got \"${origin}\")")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(_zivora_deployment_pin file json name)
  _zivora_deployment_text(${file} "${json}" ${name} pin)
  string(LENGTH "${pin}" length)
  if(NOT length EQUAL 64 OR NOT pin MATCHES "^[0-9a-f]+$")
    _zivora_deployment_refuse(${file}
      "${name} must be 64 lower-case hexadecimal digits (SHA-256 of the server's DER SubjectPublicKeyInfo)")
  endif()
endfunction()

# Refuses member <name> of <json> unless it is an object of <count> members.
function(_zivora_deployment_object file json name count message)
  string(JSON type ERROR_VARIABLE error TYPE "${json}" ${name})
  if(error)
    _zivora_deployment_refuse(${file} "${name} is missing")
  endif()
  string(JSON length ERROR_VARIABLE error LENGTH "${json}" ${name})
  if(NOT type STREQUAL "OBJECT" OR NOT length EQUAL ${count})
    _zivora_deployment_refuse(${file} "${message}")
  endif()
endfunction()

function(zivora_deployment_profile file out)
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    _zivora_deployment_refuse(${file} "no such file")
  endif()
  file(READ "${file}" json)
  string(JSON type ERROR_VARIABLE error TYPE "${json}")
  if(error OR NOT type STREQUAL "OBJECT")
    _zivora_deployment_refuse(${file} "not a JSON object")
  endif()

  set(members commercialOrigin authorityOrigin platformOrigin platformTlsSpkiSha256DER
              commercialPublicKeys authorityPublicKey tlsSpkiSha256DER)
  string(JSON count LENGTH "${json}")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(index RANGE ${last})
      string(JSON name MEMBER "${json}" ${index})
      if(NOT name IN_LIST members)
        _zivora_deployment_refuse(${file} "unknown member \"${name}\"")
      endif()
    endforeach()
  endif()

  _zivora_deployment_origin(${file} "${json}" commercialOrigin commercial_host)
  _zivora_deployment_origin(${file} "${json}" authorityOrigin authority_host)
  _zivora_deployment_origin(${file} "${json}" platformOrigin platform_host)
  string(JSON commercial_origin GET "${json}" commercialOrigin)
  string(JSON authority_origin GET "${json}" authorityOrigin)
  string(JSON platform_origin GET "${json}" platformOrigin)
  if(NOT commercial_origin STREQUAL authority_origin)
    _zivora_deployment_refuse(${file}
      "commercialOrigin must equal authorityOrigin: the field service shares the authority's origin and its pin")
  endif()
  if(platform_host STREQUAL authority_host)
    _zivora_deployment_refuse(${file} "platformOrigin must be on another host than authorityOrigin")
  endif()
  _zivora_deployment_pin(${file} "${json}" tlsSpkiSha256DER)
  _zivora_deployment_pin(${file} "${json}" platformTlsSpkiSha256DER)
  string(JSON tls_pin GET "${json}" tlsSpkiSha256DER)
  string(JSON platform_pin GET "${json}" platformTlsSpkiSha256DER)

  _zivora_deployment_object(${file} "${json}" commercialPublicKeys 1
    "commercialPublicKeys must be an object with one key id (16 lower-case hex digits) to one public key")
  string(JSON commercial_key_id MEMBER "${json}" commercialPublicKeys 0)
  string(LENGTH "${commercial_key_id}" length)
  if(NOT length EQUAL 16 OR NOT commercial_key_id MATCHES "^[0-9a-f]+$")
    _zivora_deployment_refuse(${file}
      "the key id of commercialPublicKeys must be 16 lower-case hex digits (got \"${commercial_key_id}\")")
  endif()
  string(JSON commercial_key_json GET "${json}" commercialPublicKeys)
  _zivora_deployment_text(${file} "${commercial_key_json}" ${commercial_key_id} commercial_key)
  string(LENGTH "${commercial_key}" length)
  if(NOT length EQUAL 44 OR NOT commercial_key MATCHES "^[A-Za-z0-9+/]+${_zivora_b64_last}=$")
    _zivora_deployment_refuse(${file}
      "commercialPublicKeys.${commercial_key_id} must be standard base64 with padding (44 characters) of a 32-byte Ed25519 key")
  endif()

  _zivora_deployment_object(${file} "${json}" authorityPublicKey 3
    "authorityPublicKey must be an object of exactly alg, key_id and public_key")
  string(JSON authority_key_json GET "${json}" authorityPublicKey)
  _zivora_deployment_text(${file} "${authority_key_json}" alg alg)
  _zivora_deployment_text(${file} "${authority_key_json}" key_id key_id)
  _zivora_deployment_text(${file} "${authority_key_json}" public_key public_key)
  if(NOT alg STREQUAL "Ed25519")
    _zivora_deployment_refuse(${file} "authorityPublicKey.alg must be \"Ed25519\"")
  endif()
  string(LENGTH "${key_id}" length)
  if(NOT length EQUAL 27 OR NOT key_id MATCHES "^tx-[0-9a-f]+$")
    _zivora_deployment_refuse(${file}
      "authorityPublicKey.key_id must be \"tx-\" and 24 lower-case hex digits (got \"${key_id}\")")
  endif()
  string(LENGTH "${public_key}" length)
  if(NOT length EQUAL 43 OR NOT public_key MATCHES "^[A-Za-z0-9_-]+${_zivora_b64_last}$")
    _zivora_deployment_refuse(${file}
      "authorityPublicKey.public_key must be base64url without padding (43 characters) of a 32-byte Ed25519 key")
  endif()

  # Every value above is limited to characters that need no escaping in a
  # C++ string literal.
  get_filename_component(name "${file}" NAME)
  file(WRITE "${out}.new"
"// Generated from the deployment file ${name} when the build was configured
// (ZIVORA_DEPLOYMENT): the field-pilot build's profile. Edit that file, not
// this one.
#include \"base/center_profile/center_profile.h\"
#include \"base/center_profile/field_pilot_profile.h\"

namespace zivora::center_profile {

const json::Value& PROFILE() {
  static const json::Value profile = field_pilot_profile(
      kFieldPilotProfileId,
      json::Value{
          {\"commercialOrigin\", \"${commercial_origin}\"},
          {\"authorityOrigin\", \"${authority_origin}\"},
          {\"platformOrigin\", \"${platform_origin}\"},
          {\"platformTlsSpkiSha256DER\", \"${platform_pin}\"},
          {\"commercialPublicKeys\",
           json::Value::object({{\"${commercial_key_id}\", \"${commercial_key}\"}})},
          {\"authorityPublicKey\",
           json::Value::object({{\"alg\", \"Ed25519\"},
                                {\"key_id\", \"${key_id}\"},
                                {\"public_key\", \"${public_key}\"}})},
          {\"tlsSpkiSha256DER\", \"${tls_pin}\"}});
  return profile;
}

bool has_profile() { return !PROFILE().empty(); }

}  // namespace zivora::center_profile
")
  # Unchanged values leave the source untouched, so nothing rebuilds.
  configure_file("${out}.new" "${out}" COPYONLY)
  file(REMOVE "${out}.new")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEPLOYMENT OR NOT OUT)
    message(FATAL_ERROR "usage: cmake -D DEPLOYMENT=<file> -D OUT=<out> -P deployment_profile.cmake")
  endif()
  zivora_deployment_profile("${DEPLOYMENT}" "${OUT}")
endif()
