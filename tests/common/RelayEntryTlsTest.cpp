#include <gtest/gtest.h>

#include "common/RelayEntryTls.h"

namespace tarnwix {
namespace {

const std::string Pin = "oucO5je3ITkPXZFYGGsWLIV+I7VBnkD8/d3ZMF0Bj9o=";

TEST(RelayEntryTls, TheFieldReadsBackAndNeverWeakensAnEntry) {
    struct Case {
        std::string value;
        TRelayTls expected;
    } cases[] = {
        {"", {false, ""}},                  // no field: a plain relay
        {"TLS", {true, ""}},                // trust store and name
        {"TLS:" + Pin, {true, Pin}},        // pinned
        {"TLS:", {true, ":"}},              // a pin that holds nothing matches no key
        {"TLS:garbage", {true, "garbage"}}, // kept as given; it matches no key either
        {"QUIC", {true, ""}},               // a wish this reader does not know still means TLS
        {"tls:" + Pin, {true, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(DecodeRelayTls(c.value), c.expected);
    }
    for (const TRelayTls& tls : {TRelayTls{true, ""}, TRelayTls{true, Pin}})
        EXPECT_EQ(DecodeRelayTls(EncodeRelayTls(tls)), tls);
    EXPECT_EQ(EncodeRelayTls(TRelayTls{false, Pin}), "");
}

TEST(RelayEntryTls, APinIsTheBase64OfThirtyTwoBytes) {
    EXPECT_TRUE(IsKeyPinText(Pin));
    for (const std::string& bad : {std::string(), Pin.substr(1), Pin.substr(0, 43) + "A", "!" + Pin.substr(1),
                                  std::string(44, '=')})
        EXPECT_FALSE(IsKeyPinText(bad)) << bad;
    EXPECT_EQ(KeyPinOf(nullptr), "");
}

}  // namespace
}  // namespace tarnwix
