// A UDP association's client datagrams on their way to the relay: the SOCKS
// UDP header read, the target published, the node message made.
#include <gtest/gtest.h>

#include "TestSockets.h"
#include "common/ECodeException.h"
#include "common/TObject.h"
#include "proxy/ClientDatagram.h"
#include "proxy/TargetPublisher.h"

namespace tarnwix {
namespace {

using namespace test;

struct TReporter : TObject {
    // The name an error carries in brackets; the last test looks for it in the error text.
    std::string ClassName() const override { return "TUdpAssocNode"; }
};

const std::string kData = "twelve bytes";

TEST(ClientDatagram, BecomesTheNodeMessageAndPublishesItsTarget) {
    TReporter reporter;
    TTargetPublisher publisher;
    // The datagram's header is ten bytes: two reserved, fragment number 0, address type 1, the
    // address, the port high byte first. The message starts with 0x0A, the length of its fields:
    // 1, 4 and the address make 6 bytes, 2, 2 and the port make 4. The port now travels low byte
    // first.
    EXPECT_EQ(RelayMessageOfClientDatagram(reporter, publisher, B({0, 0, 0, 1, 10, 0, 0, 5, 0, 0x35}) + kData),
              B({0x0A, 1, 4, 10, 0, 0, 5, 2, 2, 0x35, 0}) + kData);
    EXPECT_EQ(publisher.Read().host, "10.0.0.5");
    EXPECT_EQ(publisher.Read().port, 53);

    EXPECT_EQ(RelayMessageOfClientDatagram(
                  reporter, publisher, B({0, 0, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 0, 0x35}) + kData),
              B({17, 1, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g', 2, 2, 0x35, 0}) + kData);
    EXPECT_EQ(publisher.Read().host, "example.org");
}

TEST(ClientDatagram, OneWhoseTargetWouldNotFitTheRelaysHeaderIsDropped) {
    TReporter reporter;
    TTargetPublisher publisher;
    // The fields would take 2 + 250 bytes for the name and 4 for the port, 256 in all, one more
    // than their length byte can hold. The result is empty, with no exception.
    EXPECT_EQ(RelayMessageOfClientDatagram(reporter, publisher,
                                           B({0, 0, 0, 3, 250}) + std::string(250, 'n') + B({0, 53}) + kData),
              "");
}

TEST(ClientDatagram, AnUnreadableHeaderOrAFragmentRaisesInvalidData) {
    TReporter reporter;
    TTargetPublisher publisher;
    // In turn: an address cut short, address type 4, a name shorter than its length byte says, and
    // fragment number 1.
    for (const std::string& bad : {B({0, 0, 0, 1, 10, 0, 0}), B({0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0}),
                                   B({0, 0, 0, 3, 50, 'a', 'b', 0, 53}), B({0, 0, 1, 1, 10, 0, 0, 5, 0, 53, 'x'})}) {
        try {
            RelayMessageOfClientDatagram(reporter, publisher, bad);
            ADD_FAILURE() << "no error for a datagram of " << bad.size() << " bytes";
        } catch (const ECodeException& e) {
            EXPECT_EQ(e.Code(), -996);
            EXPECT_NE(std::string(e.what()).find("[TUdpAssocNode]"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace tarnwix
