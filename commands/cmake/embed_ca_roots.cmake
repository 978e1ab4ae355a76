cmake_minimum_required(VERSION 3.25)

# Writes OUTPUT, a C++ source holding the trusted root certificates as one PEM text.
# Inputs: BUNDLE (a PEM file), or MOZILLA_DIR (one certificate per .crt file) with CONF listing "!name" lines
# for roots deselected on this machine.

set(pem "")
set(count 0)
if(BUNDLE)
  file(READ ${BUNDLE} pem)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" found "${pem}")
  list(LENGTH found count)
else()
  set(deselected "")
  if(CONF AND EXISTS ${CONF})
    file(STRINGS ${CONF} conf_lines REGEX "^!")
    foreach(line ${conf_lines})
      string(SUBSTRING "${line}" 1 -1 name)
      get_filename_component(name "${name}" NAME)
      list(APPEND deselected "${name}")
    endforeach()
  endif()
  file(GLOB certs ${MOZILLA_DIR}/*.crt)
  list(SORT certs)
  foreach(cert ${certs})
    get_filename_component(name ${cert} NAME)
    if(name IN_LIST deselected)
      continue()
    endif()
    file(READ ${cert} one)
    string(APPEND pem "${one}")
    if(NOT one MATCHES "\n$")
      string(APPEND pem "\n")
    endif()
    math(EXPR count "${count} + 1")
  endforeach()
endif()

if(count EQUAL 0)
  message(FATAL_ERROR "No root certificates found to embed")
endif()
if(pem MATCHES "\\)pem\"")
  message(FATAL_ERROR "The certificate text contains the raw-string delimiter")
endif()

file(WRITE ${OUTPUT}.tmp
"// Generated at build time from the trusted root certificates (${count} of them); not to be edited.
#include \"ca_roots.hpp\"

namespace mireo::commands {

const std::string_view kCaRootsPem = R\"pem(${pem})pem\";
const int kCaRootsCount = ${count};

}  // namespace mireo::commands
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
