# The deployment settings: the built-in relay addresses, their display names,
# the service web site and the forum. The defaults describe the loopback
# deployment that tarnwix-relay serves with its built-in configuration, so a
# fresh build works on one machine. A provider overrides them at configure time.
set(TARNWIX_RELAY_A_HOST "127.0.0.5" CACHE STRING "Forwarding relay A host")
set(TARNWIX_RELAY_A_PORT "80"        CACHE STRING "Forwarding relay A port")
set(TARNWIX_RELAY_B_HOST "127.0.0.2" CACHE STRING "Relay B host")
set(TARNWIX_RELAY_C_HOST "127.0.0.3" CACHE STRING "Relay C host")
set(TARNWIX_RELAY_D_HOST "127.0.0.4" CACHE STRING "Relay D host")
set(TARNWIX_RELAY_PORT   "443"       CACHE STRING "Port of relays B, C and D")
set(TARNWIX_RELAY_B_NAME "Relay B"   CACHE STRING "Display name of relay B")
set(TARNWIX_RELAY_C_NAME "Relay C"   CACHE STRING "Display name of relay C")
set(TARNWIX_RELAY_D_NAME "Relay D"   CACHE STRING "Display name of relay D")
set(TARNWIX_SITE_HOST    "localhost" CACHE STRING "Service web site host (entry server)")
set(TARNWIX_SITE_ADDRESS "http://localhost" CACHE STRING "Service web site address")
set(TARNWIX_FORUM_ADDRESS "http://localhost/forum" CACHE STRING "Forum address")
set(TARNWIX_DEFAULT_RELAY_HOST "localhost" CACHE STRING "Default relay host (the entry server)")
# Whether the built-in relays speak TLS (every entry of the built-in list then
# says so), and the pin of their key ("tarnwix-relay cert create" prints it);
# without a pin the relays' certificates must be trusted by the system and
# name their hosts. The loopback deployment stays plain, so that it works
# without certificates; cmake/deployment-tls-example.cmake shows a TLS one.
option(TARNWIX_RELAY_TLS "Built-in relays speak TLS" OFF)
set(TARNWIX_RELAY_PIN "" CACHE STRING "Key pin of the built-in relays (empty: system trust and host names)")
# Relay A on port 80 is the entry server's page, which comes over plain HTTP:
# it can send the client elsewhere but cannot vouch for a relay's name, so the
# relays it names are checked against relay A's own name (conn/RelayTrust.h).
# A TLS deployment whose relay A is such a page therefore pins its relays' key.
if(TARNWIX_RELAY_TLS AND TARNWIX_RELAY_A_PORT EQUAL 80 AND TARNWIX_RELAY_PIN STREQUAL "")
  message(FATAL_ERROR "TARNWIX_RELAY_TLS: relay A (${TARNWIX_RELAY_A_HOST}:80) names its relays over plain "
    "HTTP, which cannot make their names trusted: set TARNWIX_RELAY_PIN to the relays' key pin "
    "(tarnwix-relay cert create prints it), or put relay A on port 443 (TARNWIX_RELAY_A_PORT)")
endif()
if(TARNWIX_RELAY_TLS)
  set(TARNWIX_RELAY_TLS_VALUE "true")
else()
  set(TARNWIX_RELAY_TLS_VALUE "false")
endif()

# The one generated header that carries them into the code.
configure_file(${CMAKE_CURRENT_LIST_DIR}/Deployment.h.in
  ${PROJECT_BINARY_DIR}/generated/Deployment.h @ONLY)
