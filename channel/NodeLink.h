// What a node needs of the channel that carries it. The client channel gives
// it to every node it creates; the node's own tests give a recording one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwix {

class INodeLink {
public:
    virtual ~INodeLink() = default;

    // The channel runs (a node of a stopped channel is not connected).
    virtual bool Active() const = 0;

    // How a node about to open sends its data: windowed (counted against the
    // relay's grants) and after how many taken bytes it grants the relay more.
    struct TFlowTerms {
        bool windowed = false;
        std::uint32_t grantStep = 0;
    };
    virtual TFlowTerms StartFlow(std::uint8_t id, std::uint8_t kind) = 0;

    // Posts the node's data as frames of at most the frame size, or its close
    // frame for empty data: the data bytes posted, -1 when the channel does
    // not run.
    virtual int PostNodeData(std::uint8_t id, std::string_view data) = 0;
    // Posts a control frame (its payload, the leading 0 included): 0, or -1
    // when the channel does not run.
    virtual int PostControl(std::string_view payload) = 0;

    // Hands the node's next frame over into frame (what frame held is kept for
    // reuse): its length; 0 on time-out (timeout ms, -1 no limit); -1 when the
    // channel has stopped. A reconnect is made when the connection is lost.
    virtual int NextFrame(std::uint8_t id, std::string& frame, int timeout) = 0;
    // The next frame already read for the node, without waiting.
    virtual bool TakeFrame(std::uint8_t id, std::string& frame) = 0;
    // Frame buffers that the node has used, back for the channel's next
    // frames (each is left empty, without memory).
    virtual void ReturnBuffers(std::string* buffers, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) buffers[i] = std::string();
    }

    // The node's data went out: it counts against the node's credit.
    virtual void Spend(std::uint8_t id, std::size_t bytes) = 0;
    // The reply that the node's owner sends its local client once the relay
    // accepts the open request, built from the relay's bound address: while
    // it is armed, the channel's reader sends it to the client's socket
    // itself as soon as the acceptance arrives, so the client hears it
    // without waiting for the owner's thread to wake. Disarming tells how
    // many of its bytes the reader sent (0 when it did not); once it returns,
    // the reader sends nothing more, and when it sent anything the relay's
    // answer is queued for the node at once after.
    using TOpenReplyBuilder = std::function<std::string(const std::string& host, int port)>;
    virtual void ArmOpenReply(std::uint8_t id, int socket, TOpenReplyBuilder build) {
        (void)id, (void)socket, (void)build;
    }
    virtual std::size_t DisarmOpenReply(std::uint8_t id) {
        (void)id;
        return 0;
    }
    // The node is released: its id is free again.
    virtual void Release(std::uint8_t id) = 0;
};

}  // namespace tarnwix
