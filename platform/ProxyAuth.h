// How the HTTP client answers a proxy that asks for authentication (407).
//
// With an account the client may answer with any scheme the proxy offers
// (Basic, Digest, NTLM, Negotiate). Negotiate proves the user's Kerberos
// ticket, not the account: a user who typed an account but holds no ticket
// fails it, and the client does not go on to a scheme the account would pass.
// So a 407 after a round that offered Negotiate among other schemes earns one
// more round without Negotiate.
//
// Without an account the ticket is the only credential there is, and
// Negotiate the only scheme that can succeed. The client answers it only when
// it has a user name at all; an empty one stands for the ticket's principal.
// It then sends nothing until the proxy has asked for Negotiate.
#pragma once

#include <curl/curl.h>

#include <string>

namespace tarnwix {

// Sets the easy handle's proxy credentials and schemes. withoutNegotiate
// leaves Negotiate out (the round after a failed one).
void ApplyProxyAuth(CURL* easy, const std::string& user, const std::string& password, bool withoutNegotiate);

// After a transfer that ended in 407: whether one more round without
// Negotiate can succeed (an account is given, and the proxy offered Negotiate
// and some other scheme).
bool WorthARoundWithoutNegotiate(CURL* easy, const std::string& user);

}  // namespace tarnwix
