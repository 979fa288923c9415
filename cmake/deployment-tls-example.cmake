# An example deployment whose relays speak TLS: load it at configure time with
#   cmake -C cmake/deployment-tls-example.cmake -S . -B build-tls ...
# Every built-in relay entry then carries the TLS field with the pin below.
# Make the relays' certificate and key once and put the printed pin here:
#   tarnwix-relay cert create --cert /etc/tarnwix/relay.crt --key /etc/tarnwix/relay.key --name relay.example.org
# and give them to each relay's TLS listener ([[relay.tls]] in its configuration).
set(TARNWIX_RELAY_A_HOST "relay-a.example.org" CACHE STRING "")
set(TARNWIX_RELAY_B_HOST "relay-b.example.org" CACHE STRING "")
set(TARNWIX_RELAY_C_HOST "relay-c.example.org" CACHE STRING "")
set(TARNWIX_RELAY_D_HOST "relay-d.example.org" CACHE STRING "")
set(TARNWIX_SITE_HOST "www.example.org" CACHE STRING "")
set(TARNWIX_SITE_ADDRESS "https://www.example.org" CACHE STRING "")
set(TARNWIX_FORUM_ADDRESS "https://www.example.org/forum" CACHE STRING "")
set(TARNWIX_DEFAULT_RELAY_HOST "www.example.org" CACHE STRING "")
set(TARNWIX_RELAY_TLS ON CACHE BOOL "")
# The pin of the relays' key (44 characters of Base64), required here: relay A
# is the entry server's page on port 80, which comes over plain HTTP and so
# cannot vouch for the name of the relay it names; the client trusts that
# relay only by its key. Configuring stops until the pin is filled in.
set(TARNWIX_RELAY_PIN "" CACHE STRING "")
